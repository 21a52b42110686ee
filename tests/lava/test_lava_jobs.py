"""The LAVA jobs: every one passes LAVA's own job schema, names no file of this machine,
and its monitor, applied the way LAVA's monitors apply one, turns each real transcript of
the boot tests, as that firmware's console shows it, into exactly the expected cases."""
import pathlib
import re
import sys

import pytest
from lava_common.schemas import validate

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from firmware import lava_job, setups  # noqa: E402

TRANSCRIPTS = REPO / "tests" / "boot" / "transcripts"
BASE = "https://lab.example.org/fwreport/"
WITH_JOBS = [setup for setup in setups.SET_UPS if setup.name not in lava_job.NO_JOB]


def monitor_cases(monitor, console):
    """What LAVA's monitor makes of `console`: it waits for `start`, then the earliest
    match of `end` or `pattern` wins (`end` on a tie) and is consumed; each match of the
    pattern is a case, its result mapped through fixupdict, its id lowercased with runs
    of non-word characters turned into '_'. Returns [(case, result)], or None when the
    monitor never saw its end."""
    start = re.search(monitor["start"], console, re.DOTALL)
    assert start, "the monitor's start text is not on the console"
    position, cases = start.end(), []
    end, pattern = re.compile(monitor["end"], re.DOTALL), re.compile(monitor["pattern"], re.DOTALL)
    while True:
        found_end, found = end.search(console, position), pattern.search(console, position)
        if found_end and (not found or found_end.start() <= found.start()):
            return cases
        if not found:
            return None
        result = monitor["fixupdict"].get(found["result"], found["result"])
        assert result in ("pass", "fail", "skip", "unknown"), found.group()
        cases.append((re.sub(r"\W+", "_", found["test_case_id"].strip().lower()), result))
        position = found.end()


@pytest.mark.parametrize("setup", WITH_JOBS, ids=[s.name for s in WITH_JOBS])
def test_every_job_passes_lavas_schema_and_names_no_local_file(setup):
    job = lava_job.job(setup, BASE)
    validate(job, strict=True)
    text = repr(job)
    assert "/usr/" not in text and str(REPO) not in text
    urls = re.findall(r"'url': '([^']*)'", text)
    assert urls and all(url.startswith(BASE) for url in urls)


def test_set_ups_without_a_job_say_why():
    for name in lava_job.NO_JOB:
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


def shell_console(lines, status):
    value = re.fullmatch(r"Exit status: (0x[0-9A-F]+) \(.*\)", status)[1]
    return ("fwreport.efi starts\r\n" + "".join(line + "\r\n" for line in lines)
            + f"Exit status: {value}\r\nfwreport.efi report ends\r\nFS0:\\> ")


def kernel_console(lines, status):
    return (EDK2_BANNER + "".join(line + "\r\n" for line in lines)
            + ">>Start PXE over IPv4.\r\n")


def uboot_failure(status):
    assert status == "Exit status: EFI_SUCCESS (U-Boot reported no failure)", status
    return ""


def standard_boot_console(lines, status):
    # The image's CR LF arrives as CR CR LF, U-Boot's own LF as CR LF.
    return ("Booting /efi\\boot\\bootaa64.efi\r\n" + "".join(l + "\r\r\n" for l in lines)
            + uboot_failure(status) + UBOOT_AFTER)


def bootefi_console(lines, status):
    return ("U-Boot> echo Starting kernel: bootefi; echo fwreport.efi starts; bootefi "
            "0x01000000 $fdtcontroladdr; echo Exit status: bootefi returned; echo "
            "fwreport.efi report ends\r\nStarting kernel: bootefi\r\nfwreport.efi starts\r\n"
            "Booting /MAC(b827eb000000,0x1)/fwreport.efi\r\n"
            + "".join(l + "\r\r\n" for l in lines) + uboot_failure(status)
            + "Exit status: bootefi returned\r\nfwreport.efi report ends\r\nU-Boot> ")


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
    "edk2-kernel.txt": ("edk2-kernel", kernel_console, REPORT_EDK2_ACPI),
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
    "rpi3-bootefi.txt": ("rpi3-bootefi", bootefi_console,
                         REPORT_UBOOT + [("exit_status", "pass")]),
}


def monitor_of(name):
    (monitor,) = lava_job.job(setups.BY_NAME[name], BASE)["actions"][-1]["test"]["monitors"]
    return monitor


def test_every_transcript_of_a_set_up_with_a_job_is_read():
    named = {path.name for path in TRANSCRIPTS.glob("*.txt")}
    with_jobs = {name for name in named if name.split(".")[0] not in lava_job.NO_JOB}
    assert with_jobs <= set(CASES)


@pytest.mark.parametrize("transcript", sorted(CASES))
def test_the_monitor_gives_the_transcripts_cases(transcript):
    name, console, expected = CASES[transcript]
    *lines, status = (TRANSCRIPTS / transcript).read_text().splitlines()
    assert monitor_cases(monitor_of(name), console(lines, status)) == expected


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
        "\r\nExit status", "\r\n## Application failed, r = 14\r\nExit status"),
     ("exit_status", "fail")),
]


@pytest.mark.parametrize("name, transcript, fail, last", FAILING, ids=[f[0] for f in FAILING])
def test_a_failing_status_fails_the_last_case(name, transcript, fail, last):
    _, console, expected = CASES[transcript]
    *lines, status = (TRANSCRIPTS / transcript).read_text().splitlines()
    failing = fail(console(lines, status))
    assert failing != console(lines, status)
    assert monitor_cases(monitor_of(name), failing) == expected[:-1] + [last]


def test_report_text_that_looks_like_a_status_is_no_status():
    """Load options are the user's text: one that reads like a status line is a report
    line's value, not a case of its own."""
    *lines, status = (TRANSCRIPTS / "edk2.txt").read_text().splitlines()
    lines = [line.replace("hello there", "Exit status: 0x0 BdsDxe: failed to load")
             for line in lines]
    assert monitor_cases(monitor_of("edk2"), shell_console(lines, status)) == \
        REPORT_EDK2_ACPI + [("exit_status", "pass")]
