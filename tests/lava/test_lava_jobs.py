# SPDX-License-Identifier: MIT
"""The LAVA jobs: every one passes LAVA's own job schema and names no file of this
machine; every qemu job, run by LAVA's own dispatcher (lava-run from Debian's packages),
records exactly the cases that the set-up's transcript of the boot tests calls for, also
on a device whose dictionary sets the board, CPU, memory and extra options; a job whose
image never starts fails there. The monitors, applied the way LAVA's monitors apply one,
also judge consoles no real run shows: a failing status, a status-like load option."""
import concurrent.futures
import pathlib
import re
import subprocess
import sys
import tarfile

import pytest
import yaml
from lava_common.schemas import validate

REPO = pathlib.Path(__file__).resolve().parents[2]
from fwtools.lava import lava_local
from fwtools.media import esp_image
import record_consoles
from fwtools.lava import lava_job
from fwtools.runner import setups
from fwtools.runner.paths import edk2_kernel

TRANSCRIPTS = REPO / "tests" / "boot" / "transcripts"
BASE = "https://lab.example.org/fwreport/"
# The jobs' marks as the recorded consoles show them.
MARKS = lava_job.Marks(record_consoles.MARKER)
WITH_JOBS = [setup for setup in setups.SET_UPS if not setup.no_lava_job]
WITHOUT_JOBS = {setup.name for setup in setups.SET_UPS if setup.no_lava_job}
ALL_JOBS = [(name, job) for setup in WITH_JOBS
            for signed in ((False, True) if setup.name == "ms-keys" else (False,))
            for name, job in lava_job.jobs(setup, BASE, signed).items()]


# What LAVA's connection searches: the last 4000 characters read since its last match
# (pexpect's searchwindowsize, as lava_dispatcher.shell.ShellCommand sets it).
SEARCH_WINDOW = 4000


def monitor_reads(monitor, console, read):
    """What LAVA's monitor makes of `console` arriving `read` characters at a time. As
    pexpect does, after each read it searches the text that came since its last match
    (at most its last SEARCH_WINDOW characters, as a string of its own, so that nothing
    before it can be looked back at), first for `start`, then again and again for `end`
    and `pattern`: the earliest match wins (`end` on a tie) and it and all before it are
    consumed. Each match of the pattern is a case, its result mapped through fixupdict,
    its id lowercased with runs of non-word characters turned into '_'. Returns
    [(case, result)], or None when the monitor never saw its end."""
    start = re.compile(monitor["start"], re.DOTALL)
    end, pattern = re.compile(monitor["end"], re.DOTALL), re.compile(monitor["pattern"], re.DOTALL)
    buffer, started, cases = "", False, []
    for at in range(0, len(console), read):
        buffer = (buffer + console[at:at + read])[-SEARCH_WINDOW:]
        while True:
            if not started:
                found = start.search(buffer)
                if not found:
                    break
                started, buffer = True, buffer[found.end():]
                continue
            found_end, found = end.search(buffer), pattern.search(buffer)
            if found_end and (not found or found_end.start() <= found.start()):
                return cases
            if not found:
                break
            result = monitor["fixupdict"].get(found["result"], found["result"])
            assert result in ("pass", "fail", "skip", "unknown"), found.group()
            cases.append((re.sub(r"\W+", "_", found["test_case_id"].strip().lower()), result))
            buffer = buffer[found.end():]
    assert started, "the monitor's start text is not on the console"
    return None


def monitor_cases(monitor, console):
    """What LAVA's monitor makes of `console` (see monitor_reads), the same whether the
    console arrives one character at a time or in reads as large as the search window:
    a pattern that matched early on part of a line, or only once text after it came,
    would tell the two apart."""
    cases = monitor_reads(monitor, console, 1)
    assert monitor_reads(monitor, console, SEARCH_WINDOW) == cases
    return cases


@pytest.mark.parametrize("name, job", ALL_JOBS,
                         ids=[f"{name}-{index}" for index, (name, _) in enumerate(ALL_JOBS)])
def test_every_job_passes_lavas_schema_and_names_no_local_file(name, job):
    validate(job, strict=True)
    text = repr(job)
    assert "/usr/" not in text and str(REPO) not in text
    urls = re.findall(r"'url': '([^']*)'", text)
    assert urls and all(url.startswith(BASE) for url in urls)


def test_the_board_job_types_the_commands_the_qemu_job_runs():
    """The Raspberry Pi 3's board job cannot run under QEMU (its U-Boot has USB network
    drivers only); its bootefi lines are those its qemu job's boot script runs in the
    dispatcher, but for the load."""
    setup = setups.BY_NAME["rpi3-bootefi"]
    commands = lava_job.jobs(setup, BASE, marks=MARKS)["rpi3-bootefi-board"]["actions"][1][
        "boot"]["commands"]
    script = lava_job.boot_script(setup, MARKS).splitlines()
    assert commands[-3:-1] == ["tftp $kernel_addr_r {KERNEL}", script[1]]
    assert commands[-1] == "echo Starting kernel: bootefi; " + script[2]


# The set-ups whose firmware is EDK2, which has no driver for an e1000 NIC on Arm.
EDK2_JOBS = ("edk2", "edk2-dt", "edk2-kernel", "disk", "usb", "secure-boot", "ms-keys")


def test_an_edk2_job_gives_its_firmware_a_nic_it_cannot_boot_from(tmp_path):
    """With the device type's virtio NIC, EDK2 tries network boot for minutes first."""
    checked = set()
    for name, job in ALL_JOBS:
        if job["device_type"] != "qemu" or name not in EDK2_JOBS:
            continue
        device = yaml.safe_load(lava_local.render_device(
            job, lava_local.QEMU_DICTIONARY, tmp_path / name).read_text())
        options = device["actions"]["boot"]["methods"]["qemu"]["parameters"]["options"]
        nics = [option for option in options if option.startswith("-net nic")]
        assert nics and all(",model=e1000," in nic for nic in nics), (name, options)
        assert "model unset or e1000" in job["metadata"]["device-dictionary"], name
        checked.add(name)
    assert checked == set(EDK2_JOBS)


def test_every_qemu_jobs_device_type_card_is_on_a_restricted_network(tmp_path):
    """LAVA's qemu device type always adds a card on QEMU's user network: restricted, what
    a firmware does with it (U-Boot's standard boot ends with DHCP) stays inside QEMU."""
    checked = []
    for name, job in ALL_JOBS:
        if job["device_type"] != "qemu":
            continue
        device = yaml.safe_load(lava_local.render_device(
            job, lava_local.QEMU_DICTIONARY, tmp_path / name).read_text())
        options = device["actions"]["boot"]["methods"]["qemu"]["parameters"]["options"]
        (nic,) = [option for option in options if option.startswith("-net nic")]
        assert nic.endswith(" -net user,restrict=on"), (name, nic)
        checked.append(name)
    assert "uboot-disk" in checked and "edk2" in checked


def test_a_job_with_a_network_card_of_its_own_leaves_the_device_types_card_unused(tmp_path):
    """The device type's card is on a network as restricted as the job's own, and of a
    model the firmware has no driver for: U-Boot for QEMU's virt board boots from the first
    card it drives, and a device-type card of a model it drives (the e1000 that EDK2's jobs
    ask for) came before the job's own."""
    checked = []
    for name, job in ALL_JOBS:
        if job["device_type"] != "qemu" or not lava_job.brings_a_nic(setups.BY_NAME[name]):
            continue
        device = yaml.safe_load(lava_local.render_device(
            job, lava_local.QEMU_DICTIONARY, tmp_path / name).read_text())
        options = device["actions"]["boot"]["methods"]["qemu"]["parameters"]["options"]
        (nic,) = [option for option in options if option.startswith("-net nic")]
        spare = {"uboot": "rtl8139", "edk2": "e1000"}[setups.BY_NAME[name].family]
        assert nic.startswith(f"-net nic,model={spare},") and nic.endswith(
            " -net user,restrict=on"), (name, nic)
        (images,) = [action["deploy"]["images"] for action in job["actions"]
                     if "deploy" in action]
        netdevs = [arg for image in images.values()
                   for arg in image["image_arg"].split() if arg.startswith("user,")]
        assert netdevs and all(",restrict=on" in arg for arg in netdevs), (name, netdevs)
        checked.append(name)
    assert "uboot-tftp" in checked and "pxe" in checked


def test_every_board_job_renders_against_its_device_type(tmp_path):
    """A board job cannot run here: its device type's template, rendered as a server
    renders it with the job's context, offers the job's deploy and boot methods."""
    boards = [(name, job) for name, job in ALL_JOBS if job["device_type"] != "qemu"]
    assert boards
    for name, job in boards:
        dictionary = f"{{% extends '{job['device_type']}.jinja2' %}}\n"
        device = yaml.safe_load(lava_local.render_device(job, dictionary, tmp_path / name)
                                .read_text())
        for action in job["actions"]:
            if "deploy" in action:
                assert action["deploy"]["to"] in device["actions"]["deploy"]["methods"], name
            if "boot" in action:
                method = action["boot"]["method"]
                assert method in device["actions"]["boot"]["methods"], name
                commands = action["boot"].get("commands", [])
                assert any(command.startswith("dhcp") or " dhcp" in command
                           for command in commands), (name, commands)


def test_set_ups_without_a_job_say_why():
    assert WITHOUT_JOBS
    for name in WITHOUT_JOBS:
        with pytest.raises(lava_job.NoJob, match=f"^{name}: "):
            lava_job.job(setups.BY_NAME[name], BASE)


# Console text as each firmware shows it around the image, measured with the qemu
# device type's command line (EDK2's disk is then Pci(0x2,0x0): the NIC comes first).
EDK2_BANNER = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
DISK_STARTS = ('BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)\r\n'
               'BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x2,0x0)\r\n')
SETUP_MENU = ('BdsDxe: loading Boot0000 "UiApp" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/'
              'FvFile(462CAA21-7614-4503-836E-8AB6F4662331)\r\n'
              'BdsDxe: starting Boot0000 "UiApp" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/'
              'FvFile(462CAA21-7614-4503-836E-8AB6F4662331)\r\n')
NETWORK = (">>Start PXE over IPv4.\r\n  PXE-E16: No valid offer received.\r\n"
           'BdsDxe: failed to load Boot0002 "UEFI PXEv4 (MAC:525400123458)" from PciRoot(0x0)/'
           "Pci(0x1,0x0)/MAC(525400123458,0x1)/IPv4(0.0.0.0): Not Found\r\n")
UBOOT_AFTER = "EFI LOAD FAILED: continuing...\r\n\r\nDevice 0: unknown device\r\nNot retrying...\r\n=> "


def edk2_console(lines, status):
    """The boot manager's console for a transcript: its failure line where the runner
    quoted it in the status line, else the setup menu that follows a success."""
    failure = re.fullmatch(r"Exit status: .* \(from the boot manager: (BdsDxe: .*)\)", status)
    if failure:
        started = DISK_STARTS if "failed to start" in failure[1] else ""
        return (EDK2_BANNER + started + "".join(line + "\r\n" for line in lines)
                + failure[1] + "\r\n" + NETWORK)
    assert status == "Exit status: EFI_SUCCESS (the boot manager reported no failure)"
    return EDK2_BANNER + DISK_STARTS + "".join(line + "\r\n" for line in lines) + SETUP_MENU


PXE_OPTION = ('"UEFI PXEv4 (MAC:525400123456)" from PciRoot(0x0)/Pci(0x2,0x0)/'
              'MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)')
PXE_STARTS = f"BdsDxe: loading Boot0001 {PXE_OPTION}\r\nBdsDxe: starting Boot0001 {PXE_OPTION}\r\n"


# EDK2's lines before a PXE image, as in the recordings.
PXE_DOWNLOAD = (">>Start PXE over IPv4.\r\n  Station IP address is 10.0.2.15\r\n\r\n"
                "  Server IP address is 10.0.2.2\r\n  NBP filename is fwreport.efi\r\n"
                "  NBP filesize is 8704 Bytes\r\n Downloading NBP file...\r\n\r\n"
                "  NBP file downloaded successfully.\r\n")


def pxe_console(lines, status):
    """EDK2's PXE boot from the job's own card (the device type's comes first): the
    option's failure line and the next option, PXE over IPv6, or the setup menu."""
    assert status == "Exit status: EFI_SUCCESS (the boot manager reported no failure)"
    return (EDK2_BANNER + PXE_DOWNLOAD + PXE_STARTS + "".join(line + "\r\n" for line in lines) + SETUP_MENU)


def shell_console(lines, status):
    value = re.fullmatch(r"Exit status: (0x[0-9A-F]+) \(.*\)", status)[1]
    return (f"{MARKS.starts}\r\n" + "".join(line + "\r\n" for line in lines)
            + f"{MARKS.status}Exit status: {value}\r\n{MARKS.ends}\r\nFS0:\\> ")


# What EDK2 prints when the console starts, right before a -kernel image, and its boot
# manager's first line after it.
CONSOLE_RESET = "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H"
KERNEL_AFTER = ('BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from '
                "VenMedia(1428F772-B64A-441E-B8C3-9EBDD7F893C7): Not Found\r\n")


def kernel_console(lines, status):
    return (EDK2_BANNER + CONSOLE_RESET + "".join(line + "\r\n" for line in lines)
            + KERNEL_AFTER)


def uboot_failure(status):
    assert status == "Exit status: EFI_SUCCESS (U-Boot reported no failure)", status
    return ""


def standard_boot_console(lines, status):
    # The image's CR LF arrives as CR CR LF, U-Boot's own LF as CR LF.
    return ("Booting /efi\\boot\\bootaa64.efi\r\n" + "".join(l + "\r\r\n" for l in lines)
            + uboot_failure(status) + UBOOT_AFTER)


def bootefi_console(lines, status):
    return (f"U-Boot> echo Starting kernel: bootefi; echo {MARKS.starts}; bootefi "
            f"$kernel_addr_r $fdtcontroladdr; echo {MARKS.status}Exit status: bootefi returned; "
            f"echo {MARKS.ends}\r\nStarting kernel: bootefi\r\n{MARKS.starts}\r\n"
            "Booting /MAC(b827eb000000,0x1)/fwreport.efi\r\n"
            + "".join(l + "\r\r\n" for l in lines) + uboot_failure(status)
            + f"{MARKS.status}Exit status: bootefi returned\r\n{MARKS.ends}\r\nU-Boot> ")


def tftp_script_console(lines, status):
    """A boot script fetched over TFTP, as U-Boot's network boot runs it (in the
    recordings, each line end as CR CR LF)."""
    return ("Bytes transferred = 344 (158 hex)\r\n## Executing script at 40200000\r\n"
            f"Bytes transferred = 8704 (2200 hex)\r\n{MARKS.starts}\r\n"
            "Booting /fwreport.efi\r\n" + "".join(l + "\r\r\n" for l in lines)
            + uboot_failure(status)
            + f"{MARKS.status}Exit status: bootefi returned\r\n{MARKS.ends}\r\n"
            "BOOTP broadcast 1\r\n")


REPORT_EDK2_ACPI = [("hello_world_", "pass"), ("running_on_uefi", "pass"),
                    ("firmware_vendor", "pass"), ("firmware_revision", "pass"),
                    ("have_acpi_2_0_table", "pass"), ("load_options", "pass"),
                    ("file_path", "pass"), ("boot_device", "pass")]
REPORT_EDK2_DT = [case if case[0] != "have_acpi_2_0_table" else ("have_device_tree", "pass")
                  for case in REPORT_EDK2_ACPI]
REPORT_UBOOT = [("hello_world_", "pass"), ("running_on_uefi", "pass"),
                ("firmware_vendor", "pass"), ("firmware_revision", "pass"),
                ("have_smbios_table", "pass"), ("have_device_tree", "pass"),
                ("load_options", "pass"), ("file_path", "pass"), ("boot_device", "pass")]

# transcript -> (the job whose monitor reads it, its console, the cases), written out by
# hand from the transcripts.
CASES = {
    "edk2.txt": ("edk2", shell_console, REPORT_EDK2_ACPI + [("exit_status", "pass")]),
    "edk2-dt.txt": ("edk2-dt", shell_console, REPORT_EDK2_DT + [("exit_status", "pass")]),
    "edk2-kernel.txt": ("edk2-kernel", kernel_console, REPORT_EDK2_ACPI + [("bdsdxe", "pass")]),
    "disk.txt": ("disk", edk2_console, REPORT_EDK2_ACPI + [("bdsdxe", "pass")]),
    "usb.txt": ("usb", edk2_console, REPORT_EDK2_ACPI + [("bdsdxe", "pass")]),
    "secure-boot.signed.txt": ("secure-boot", edk2_console,
                               REPORT_EDK2_ACPI + [("bdsdxe", "pass")]),
    "secure-boot.txt": ("secure-boot", edk2_console, [("bdsdxe", "fail")]),
    "ms-keys.txt": ("ms-keys", edk2_console, [("bdsdxe", "fail")]),
    "ms-keys.signed.txt": ("ms-keys", edk2_console, [("bdsdxe", "fail")]),
    # shim has no job; its transcript shows a "failed to start" line to the boot manager's
    # patterns, with shim's own lines before it.
    "shim.txt": ("ms-keys", edk2_console, [("bdsdxe", "fail")]),
    "uboot-disk.txt": ("uboot-disk", standard_boot_console,
                       REPORT_UBOOT + [("efi_load_failed", "pass")]),
    "uboot-usb.txt": ("uboot-usb", standard_boot_console,
                      REPORT_UBOOT + [("efi_load_failed", "pass")]),
    "rpi3.txt": ("rpi3", standard_boot_console, REPORT_UBOOT + [("efi_load_failed", "pass")]),
    "rpi3-bootefi.txt": ("rpi3-bootefi", bootefi_console,
                         REPORT_UBOOT + [("exit_status", "pass")]),
    "uboot-tftp.txt": ("uboot-tftp", tftp_script_console,
                       REPORT_UBOOT + [("exit_status", "pass")]),
    "pxe.txt": ("pxe", pxe_console, REPORT_EDK2_ACPI + [("bdsdxe", "pass")]),
}


def monitor_of(name):
    (monitor,) = lava_job.job(setups.BY_NAME[name], BASE, marks=MARKS)["actions"][-1]["test"][
        "monitors"]
    return monitor


def test_every_transcript_of_a_set_up_with_a_job_is_read():
    named = {path.name for path in TRANSCRIPTS.glob("*.txt")}
    with_jobs = {name for name in named if name.split(".")[0] not in WITHOUT_JOBS}
    assert with_jobs <= set(CASES)


# The report's lines and their labels, as the image prints them.
LINE_LABELS = re.compile(r"(Hello, world!|Running on UEFI|Have [A-Za-z0-9. ]+?(?= table|$)"
                         r"(?: table)?|[A-Z][a-z]+ [a-z]+(?=: ))")


@pytest.mark.parametrize("transcript", sorted(CASES))
def test_the_expected_cases_are_the_transcripts_report_lines(transcript):
    """Each expected case but the status is a report line of the transcript (shim's own
    lines are none), in its order, named as LAVA names a case (lowercase, runs of
    non-word characters as '_')."""
    *lines, status = (TRANSCRIPTS / transcript).read_text().splitlines()
    named = [re.sub(r"\W+", "_", found[1].lower()) for line in lines
             if (found := LINE_LABELS.match(line))]
    cases = CASES[transcript][2]
    report = [case for case, _ in cases if case not in ("exit_status", "bdsdxe", "efi_load_failed")]
    assert report == named
    assert all(result == "pass" for case, result in cases if case in named)


# A failing status after a full report: the image's own error, as each firmware shows it.
FAILING = [
    ("edk2", "edk2.txt", lambda text: text.replace("Exit status: 0x0", "Exit status: 0xE"),
     ("exit_status", "fail")),
    ("disk", "disk.txt", lambda text: text.replace(
        SETUP_MENU, 'BdsDxe: failed to start Boot0001 "UEFI Misc Device" from '
        "PciRoot(0x0)/Pci(0x2,0x0): Not Found\r\n" + NETWORK), ("bdsdxe", "fail")),
    ("uboot-disk", "uboot-disk.txt", lambda text: text.replace(
        "EFI LOAD FAILED", "## Application failed, r = 14\r\nEFI LOAD FAILED"),
     ("efi_load_failed", "fail")),
    ("rpi3-bootefi", "rpi3-bootefi.txt", lambda text: text.replace(
        f"\r\n{MARKS.status}Exit status",
        f"\r\n## Application failed, r = 14\r\n{MARKS.status}Exit status"),
     ("exit_status", "fail")),
    ("uboot-tftp", "uboot-tftp.txt", lambda text: text.replace(
        f"\r\n{MARKS.status}Exit status",
        f"\r\n## Application failed, r = 14\r\n{MARKS.status}Exit status"),
     ("exit_status", "fail")),
]


@pytest.mark.parametrize("name, transcript, fail, last", FAILING, ids=[f[0] for f in FAILING])
def test_a_failing_status_fails_the_last_case(name, transcript, fail, last):
    _, console, expected = CASES[transcript]
    *lines, status = (TRANSCRIPTS / transcript).read_text().splitlines()
    failing = fail(console(lines, status))
    assert failing != console(lines, status)
    assert monitor_cases(monitor_of(name), failing) == expected[:-1] + [last]


# A status with no greeting before it, as each firmware shows an image that ran without
# its report: the status case fails, whatever the status says.
UNSTARTED = [
    ("edk2", lambda: shell_console([], "Exit status: 0x0 (EFI_SUCCESS)"), ("exit_status", "fail")),
    ("disk", lambda: edk2_console([], "Exit status: EFI_SUCCESS (the boot manager reported no "
                                  "failure)"), ("bdsdxe", "fail")),
    # After a -kernel image EDK2's boot manager goes on to its options.
    ("edk2-kernel", lambda: EDK2_BANNER + DISK_STARTS, ("bdsdxe", "fail")),
    ("uboot-disk", lambda: standard_boot_console(
        [], "Exit status: EFI_SUCCESS (U-Boot reported no failure)"), ("efi_load_failed", "fail")),
]


@pytest.mark.parametrize("name, console, case", UNSTARTED, ids=[u[0] for u in UNSTARTED])
def test_a_status_with_no_greeting_before_it_fails(name, console, case):
    assert monitor_cases(monitor_of(name), console()) == [case]


def test_report_text_that_looks_like_a_status_is_no_status():
    """Load options are the user's text: one that reads like a status line is a report
    line's value, not a case of its own."""
    *lines, status = (TRANSCRIPTS / "edk2.txt").read_text().splitlines()
    lines = [line.replace("hello there", "Exit status: 0x0 BdsDxe: failed to load")
             for line in lines]
    assert monitor_cases(monitor_of("edk2"), shell_console(lines, status)) == \
        REPORT_EDK2_ACPI + [("exit_status", "pass")]


# An image can print any text, its load options included: whole lines that read as the
# jobs' own lines (the fixed ones older jobs echoed, or those of a marker that is not
# this run's) are neither a status nor the report's end, and the real failure is seen.
OTHER = lava_job.Marks("fedcba9876543210")
FORGED = ["Exit status: 0x0", "fwreport.efi report ends", f"{OTHER.status}Exit status: 0x0",
          OTHER.ends]
FORGERIES = [
    ("edk2", "edk2.txt", lambda console: console.replace(
        f"{MARKS.status}Exit status: 0x0", f"{MARKS.status}Exit status: 0xE")),
    ("rpi3-bootefi", "rpi3-bootefi.txt", lambda console: console.replace(
        f"\r\n{MARKS.status}Exit status",
        f"\r\n## Application failed, r = 14\r\n{MARKS.status}Exit status")),
]


@pytest.mark.parametrize("name, transcript, fail", FORGERIES, ids=[f[0] for f in FORGERIES])
def test_lines_that_forge_the_jobs_own_are_no_status(name, transcript, fail):
    _, console, expected = CASES[transcript]
    *lines, status = (TRANSCRIPTS / transcript).read_text().splitlines()
    failing = fail(console(lines + FORGED, status))
    assert failing.count("Application failed") + failing.count(": 0xE") == 1
    assert monitor_cases(monitor_of(name), failing) == expected[:-1] + [(expected[-1][0], "fail")]


@pytest.mark.parametrize("name, transcript", [("rpi3-bootefi", "rpi3-bootefi.txt"),
                                              ("uboot-disk", "uboot-disk.txt")])
def test_u_boots_failure_line_inside_the_report_is_the_images(name, transcript):
    """A successful image that prints U-Boot's failure words on a line of their own
    before its last report line: only before the line that follows every image are they
    U-Boot's."""
    _, console, expected = CASES[transcript]
    *lines, status = (TRANSCRIPTS / transcript).read_text().splitlines()
    lines.insert(-1, "## Application failed, r = 14")
    assert monitor_cases(monitor_of(name), console(lines, status)) == expected


# A -kernel image's report ending in each way the image ends: judged as the runner judges
# it (edk2_kernel.looks_successful), in the bdsdxe case.
KERNEL_ENDINGS = {
    "the whole report": lambda lines: lines,
    "no boot device line": lambda lines: lines[:-1],
    "a boot device not converted": lambda lines: lines[:-1] + [
        "Boot device: Cannot convert device path to text"],
    "a line after the boot device": lambda lines: lines + ["Cannot free pool memory"],
    "no device handle": lambda lines: lines[:-1] + ["Missing device handle"],
    "a missing device path": lambda lines: lines[:-1] + ["Missing device path for device handle"],
    "an empty boot device": lambda lines: lines[:-1] + ["Boot device: "],
    "a boot device like the boot manager's line": lambda lines: lines[:-1] + [
        "Boot device: BdsDxe: failed to load Boot0001"],
    "a last line like a boot device": lambda lines: lines + ["Not a Boot device: x"],
    "the report only": lambda lines: lines[:1],
}
# Before the boot manager's first line, a lab's NIC that EDK2 has a driver for brings the
# network's lines.
KERNEL_NETWORKS = {"no network": "", "a network": ">>Start PXE over IPv4.\r\n  PXE-E16: No valid "
                                                  "offer received.\r\n"}


@pytest.mark.parametrize("network", KERNEL_NETWORKS)
@pytest.mark.parametrize("ending", KERNEL_ENDINGS)
def test_a_kernel_report_is_judged_by_its_last_line(ending, network):
    *lines, _ = (TRANSCRIPTS / "edk2-kernel.txt").read_text().splitlines()
    lines = KERNEL_ENDINGS[ending](lines)
    console = (EDK2_BANNER + CONSOLE_RESET + "".join(line + "\r\n" for line in lines)
               + KERNEL_NETWORKS[network] + KERNEL_AFTER + SETUP_MENU)
    cases = monitor_cases(monitor_of("edk2-kernel"), console)
    assert cases[-1] == ("bdsdxe", "pass" if edk2_kernel.looks_successful(lines) else "fail")
    assert [case for case, _ in cases].count("bdsdxe") == 1


# The consoles of the shipped image and of failing ones (they print nothing; they stop
# part way, after their load options), as LAVA's dispatcher read them: see
# record_consoles.py, which records them.
RECORDINGS = pathlib.Path(__file__).resolve().parent / "recordings"


def test_every_reporter_has_recorded_consoles_of_every_image():
    assert {path.name for path in RECORDINGS.glob("*.txt")} == {
        f"{job}.{way}.txt" for job in record_consoles.JOBS for way in record_consoles.WAYS}
    reporters = {id(lava_job.reporter_for(setups.BY_NAME[job], MARKS))
                 for job in record_consoles.JOBS}
    assert reporters == {id(lava_job.reporter_for(setup, MARKS)) for setup in WITH_JOBS}


@pytest.mark.parametrize("recording", sorted(path.name for path in RECORDINGS.glob("*.txt")))
def test_a_failing_image_fails_its_status_case(recording):
    """The recorded console through its job's monitor: the shipped image gets its
    transcript's cases; an image that printed nothing gets one case, its status, failing;
    one that stopped after its load options gets the report lines it printed, and its
    status failing."""
    job, way, _ = recording.split(".")
    console = (RECORDINGS / recording).read_bytes().decode()
    expected = expected_cases(job)
    status = expected[-1][0]
    printed = {"passing": expected[:-1], "nothing": [],
               "part-way": expected[:[case for case, _ in expected].index("load_options") + 1]}
    result = "pass" if way == "passing" else "fail"
    assert monitor_cases(monitor_of(job), console) == printed[way] + [(status, result)]


# --- The jobs in LAVA's own dispatcher ---------------------------------------------------

# Each qemu job and the transcript whose cases it must record; ms-keys boots the signed
# image (its name says so), as `make lava-jobs` writes it when KEY and CERT are given.
DISPATCHED = {"edk2": "edk2.txt", "edk2-dt": "edk2-dt.txt", "edk2-kernel": "edk2-kernel.txt",
              "uboot-disk": "uboot-disk.txt", "uboot-usb": "uboot-usb.txt", "rpi3": "rpi3.txt",
              "rpi3-bootefi": "rpi3-bootefi.txt", "disk": "disk.txt", "usb": "usb.txt",
              "secure-boot": "secure-boot.signed.txt", "ms-keys": "ms-keys.signed.txt",
              "uboot-tftp": "uboot-tftp.txt", "pxe": "pxe.txt"}
# A lab's device dictionary that sets what the set-ups cannot do without: a job must
# still record its cases (rpi3's board takes only 1 GiB, edk2-dt's board has no ACPI,
# usb and uboot-usb need the USB controller).
# Its CPU is a 32-bit one, on which no firmware of the set-ups runs.
LAB_DICTIONARY = """{% extends 'qemu.jinja2' %}
{% set mac_addr = '52:54:00:12:34:59' %}
{% set memory = 2048 %}
{% set machine = 'virt' %}
{% set cpu = 'cortex-a15' %}
{% set extra_options = ['-smp 2'] %}
"""
LAB_JOBS = ("edk2-dt", "usb", "uboot-usb", "rpi3")


@pytest.fixture(scope="module")
def local_jobs(tmp_path_factory, signed_image):
    """The jobs as `make lava-jobs` writes them, their artifacts at a file:// URL, the
    secure-boot and ms-keys jobs on the disk with the signed image."""
    lava_local.check_dispatcher()
    folder = tmp_path_factory.mktemp("lava")
    signed_disk = folder / "fwreport-signed-esp.img"
    esp_image.make_esp_image(signed_image, signed_disk)
    done = subprocess.run([sys.executable, REPO / "tools" / "lava-jobs",
                           f"--artifacts-url=file://{folder}/artifacts", "--signed-disk",
                           signed_disk, folder], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return folder


def run_jobs(jobs, folder, **options):
    """{name: lava_local.Run} of the job files `jobs`, run side by side in lava-run."""
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        runs = list(pool.map(lambda job: lava_local.run_job(
            job, folder / job.stem, timeout=600, **options), jobs))
    for job in jobs:
        assert lava_local.processes_using(folder / job.stem) == [], f"{job.stem}: left running"
    return {run.name: run for run in runs}


def expected_cases(name):
    return CASES[DISPATCHED[name]][2]


def assert_recorded(run, expected):
    """LAVA completed the job, recorded exactly the expected cases, and no failure of
    its own (download, QEMU, monitor)."""
    assert run.error is None, f"{run.name}: {run.error} (log: {run.log})"
    assert run.cases(f"fwreport-{run.name}") == expected, run.log
    assert [r for r in run.failures if r.get("definition") == "lava"] == [], run.log


def test_every_qemu_job_records_its_cases_in_lavas_dispatcher(local_jobs, tmp_path):
    jobs = sorted((local_jobs / "jobs").glob("*.yaml"))
    qemu = [job for job in jobs if yaml.safe_load(job.read_text())["device_type"] == "qemu"]
    assert {job.stem for job in qemu} == set(DISPATCHED)
    assert "signed with the test key" in yaml.safe_load(
        (local_jobs / "jobs" / "ms-keys.yaml").read_text())["job_name"]
    runs = run_jobs(qemu, tmp_path)
    for name, run in runs.items():
        assert_recorded(run, expected_cases(name))


def boot_command(run):
    """The QEMU command line that LAVA logged, as its words."""
    for entry in (yaml.safe_load(line) for line in run.log.read_text().splitlines()):
        if isinstance(entry, dict) and str(entry.get("msg")).startswith("Boot command: "):
            return entry["msg"].split()[2:]
    raise AssertionError(f"{run.name}: no boot command in {run.log}")


def last_values(words):
    """{option: the last value given} for QEMU's board, CPU and memory options."""
    names = {"-M": "-machine", "-machine": "-machine", "-cpu": "-cpu", "-m": "-m"}
    return {names[word]: value for word, value in zip(words, words[1:]) if word in names}


def test_a_labs_dictionary_leaves_the_set_ups_their_arguments(local_jobs, tmp_path):
    runs = run_jobs([local_jobs / "jobs" / f"{name}.yaml" for name in LAB_JOBS], tmp_path,
                    dictionary=LAB_DICTIONARY)
    for name, run in runs.items():
        assert_recorded(run, expected_cases(name))
        wanted = last_values(list(setups.BY_NAME[name].machine))
        given = last_values(boot_command(run))
        assert {option: given.get(option) for option in wanted} == wanted, run.log


def test_every_job_deploys_the_image_its_name_says(local_jobs, signed_image, image_path):
    """Secure Boot refuses the unsigned image and Microsoft's keys refuse both, alike:
    only the image on the disk a job fetches tells the jobs apart."""
    for path in sorted((local_jobs / "jobs").glob("*.yaml")):
        job = yaml.safe_load(path.read_text())
        if job["device_type"] != "qemu":
            continue
        (images,) = [action["deploy"]["images"] for action in job["actions"] if "deploy" in action]
        signed = "signed with the test key" in job["job_name"] or path.stem == "secure-boot"
        wanted = (signed_image if signed else image_path).read_bytes()
        url = images["kernel" if "kernel" in images else "disk"]["url"]
        assert url.startswith("file://"), url
        fetched = pathlib.Path(url[len("file://"):])
        assert booted_image(fetched, "kernel" in images, len(wanted)) == wanted, \
            f"{path.stem}: {url}"


def booted_image(fetched, kernel, size):
    """The image a job boots from the file it fetched: the file itself, the image in a
    TFTP folder's archive, a removable medium's \\EFI\\BOOT\\BOOTAA64.EFI, or else the
    image at the root that the disk's script starts."""
    if kernel:
        return fetched.read_bytes()
    if tarfile.is_tarfile(fetched):
        with tarfile.open(fetched) as archive:
            return archive.extractfile(lava_job.IMAGE).read()
    try:
        return esp_image.read_file(fetched, "::/" + "/".join(esp_image.REMOVABLE_MEDIA_PATH),
                                   size + 1)
    except esp_image.DiskImageError:
        return esp_image.read_file(fetched, f"::/{lava_job.IMAGE}", size + 1)


def test_a_job_whose_image_never_starts_fails_in_lavas_dispatcher(local_jobs, tmp_path):
    """The Raspberry Pi 3's bootefi job on an SD card without the image: U-Boot's load
    fails, bootefi prints its complaint, and the job still echoes its status line."""
    card = tmp_path / "card.img"
    card.write_bytes((local_jobs / "artifacts" / lava_job.BOOTEFI_SD_CARD).read_bytes())
    subprocess.run(["mdel", "-i", f"{card}@@{esp_image.PARTITION_START * esp_image.SECTOR}",
                    f"::/{lava_job.IMAGE}"], check=True, env={"MTOOLS_SKIP_CHECK": "1"})
    text = (local_jobs / "jobs" / "rpi3-bootefi.yaml").read_text()
    job = tmp_path / "rpi3-bootefi.yaml"
    job.write_text(text.replace(f"{local_jobs}/artifacts/{lava_job.BOOTEFI_SD_CARD}", str(card)))
    assert job.read_text() != text
    run = run_jobs([job], tmp_path)["rpi3-bootefi"]
    assert run.error is None, run.log
    assert run.cases() == [("exit_status", "fail")], run.log


# EDK2's network boot (PXE) as the qemu device type's command line runs it: the device
# type's card an e1000 on a restricted network, which EDK2 has no driver for, and a job's
# own virtio-net-pci card on QEMU's user network serving the image as its DHCP boot file.
# Recorded from QEMU by hand with the shipped image and the failing ones of
# record_consoles.WAYS (the console ends where EDK2 goes on to its next option).
PXE_RECORDINGS = RECORDINGS / "pxe-by-hand"


@pytest.mark.parametrize("way", list(record_consoles.WAYS))
def test_edk2s_network_boot_is_judged_by_its_network_options_account(way):
    reporter = lava_job.READERS["edk2 network boot manager"](MARKS)
    monitor = {"start": reporter.start, "end": reporter.end, "pattern": reporter.pattern,
               "fixupdict": reporter.fixupdict}
    console = (PXE_RECORDINGS / f"{way}.txt").read_bytes().decode()
    printed = {"passing": REPORT_EDK2_ACPI, "nothing": [],
               "part-way": REPORT_EDK2_ACPI[:[case for case, _ in REPORT_EDK2_ACPI].index(
                   "load_options") + 1]}
    result = "pass" if way == "passing" else "fail"
    assert monitor_cases(monitor, console) == printed[way] + [("bdsdxe", result)]


def test_the_disks_boot_manager_takes_no_network_option_for_the_image():
    """A failing network boot through the disk's reporter: its reading ends where EDK2
    starts a network boot, which a lab's NIC brings before the disk, and the network
    option's failure is never taken for the disk's."""
    monitor = {"start": lava_job.BOOT_MANAGER.start, "end": lava_job.BOOT_MANAGER.end,
               "pattern": lava_job.BOOT_MANAGER.pattern,
               "fixupdict": lava_job.BOOT_MANAGER.fixupdict}
    console = (PXE_RECORDINGS / "nothing.txt").read_bytes().decode()
    assert monitor_cases(monitor, console) == []
