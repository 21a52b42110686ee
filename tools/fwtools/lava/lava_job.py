# SPDX-License-Identifier: MIT
"""A LAVA job for a firmware set-up: the definition a LAVA server takes with
`lavacli jobs submit JOB.yaml`, booting the image as the set-up boots it and turning the
report into test results.

The QEMU set-ups become `qemu` device-type jobs: the firmware and the disk are deployed
to tmpfs, each with the QEMU argument that hands it over (`image_arg`), and QEMU runs
with the set-up's board, CPU and memory. The device type always adds a NIC on user
networking (so the worker needs ipxe-qemu's option ROMs, which qemu-system-arm
recommends). The Raspberry Pi 3 runs the same way with its U-Boot as QEMU's -kernel and
a disk as its SD card; its board job (`bcm2837-rpi-3-b`) gets the image over TFTP and
LAVA types the commands that load it and run it with bootefi.

Each job reads the console with one LAVA monitor. A monitor waits for its `start`
text, then takes the earliest match of `end` or `pattern` in the stream again and
again, until `end`; every match of `pattern` is one test case, named by its
`test_case_id` group and judged by its `result` group through `fixupdict`. A regular
expression holds each group once, so each reporter below has one pattern whose groups
cover the report lines and the status, passing or failing. A status that comes with no
"Hello, world!" since the line before the image starts is a failing case: the image
never ran, or ran without its report. The values the firmware gave stay in the job
log, which holds the whole console.
"""
import dataclasses
import functools
import re
import secrets

from ..runner import qemu, setups
from fwtools.cli.errors import UserError

REPORT_LABELS = ("Hello, world!", "Running on UEFI", "Firmware vendor", "Firmware revision",
                 "Have ACPI 2.0 table", "Have device tree", "Have SMBIOS table",
                 "Load options", "File path", "Boot device")
GREETING = REPORT_LABELS[0]


def _escape(text):
    """`text` as a pattern, its blanks left as they are for the people who read jobs."""
    return re.escape(text).replace("\\ ", " ")


_REPORT = "|".join(_escape(label) for label in REPORT_LABELS)
_LINE_REST = r"[^\r\n]*\r*\n"
# Whole lines none of which holds the greeting, as few as will do.
_NO_GREETING = rf"(?:(?![^\r\n]*{_escape(GREETING)})[^\n]*\n)*?"

EXIT_STATUS = "Exit status"
_JOB_MARK = "fwreport-job"


def new_marker():
    """A marker for the jobs of one `lava-jobs` run: 16 hexadecimal digits, random."""
    return secrets.token_hex(8)


@dataclasses.dataclass(frozen=True)
class Marks:
    """The lines a job's own commands (an EDK2 shell script, or commands U-Boot runs)
    echo around the image, so that the monitor knows where the report starts, which line
    is the status and where the report ends. Each holds `marker`, made afresh for each
    `lava-jobs` run: an image prints its load options, so it can print any text, but
    not a marker it cannot know."""
    marker: str

    @property
    def starts(self):
        return f"{_JOB_MARK} {self.marker}: image starts"

    @property
    def status(self):
        """What comes before the status line's "Exit status: "."""
        return f"{_JOB_MARK} {self.marker}: "

    @property
    def ends(self):
        return f"{_JOB_MARK} {self.marker}: report ends"


@dataclasses.dataclass(frozen=True)
class Reporter:
    """How one kind of firmware shows the report's end and the image's status, as a
    LAVA monitor reads it."""
    start: str
    end: str
    pattern: str
    fixupdict: dict


def _unstarted(anchor):
    """The optional head of a pattern that takes a status line as a failure when no
    greeting came between `anchor` (a line the console shows right before the image
    starts) and it. LAVA searches the last 4000 characters it has read, far more than
    the lines between the two when the image never ran."""
    return rf"(?:(?P<unstarted>{anchor})[^\r\n]*\r*\n{_NO_GREETING})?"


def _status_case(status, lead, status_only_after=None):
    """The test_case_id group: a report label, or `status`; a status line that starts
    with the text `lead` has it taken first, so that the case's name is "Exit status"
    whatever marker the job's commands echoed. Once the group `status_only_after` has
    matched, only the status line will do."""
    head = rf"(?:{_escape(lead)}(?={status}))?" if lead else ""
    cases = rf"{_REPORT}|{status}"
    if status_only_after:
        cases = rf"(?({status_only_after})(?:{status})|(?:{cases}))"
    return rf"{head}(?P<test_case_id>{cases})"


def _edk2_result(status, normal, lead=""):
    """The result group of an EDK2 pattern: ": " after any label reached with no
    greeting (a failure), else the `normal` alternatives that follow `status`."""
    return (rf"(?(unstarted)(?!{_escape(GREETING)})){_status_case(status, lead)}"
            rf"(?P<result>(?(unstarted): |(?:{normal})))")


@functools.lru_cache(maxsize=None)
def shell_reporter(marks):
    """The EDK2 shell: the job's startup.nsh echoes "... Exit status: %lasterror%" after
    the marks' status prefix, which is 0x0 only for EFI_SUCCESS. The result group is
    empty for report lines. The monitor starts at (without taking) the line the script
    echoes before the image."""
    status = rf"(?<={_escape(marks.status)}){EXIT_STATUS}"
    return Reporter(
        start=rf"(?={_escape(marks.starts)}\r*\n)",
        end=_escape(marks.ends),
        pattern=(_unstarted(_escape(marks.starts) + r"(?=\r*\n)")
                 + _edk2_result(status, rf"(?<={EXIT_STATUS}): 0x0(?![0-9A-Fa-f])"
                                        rf"|(?<={EXIT_STATUS}): 0x|(?<!{EXIT_STATUS})",
                                marks.status)
                 + _LINE_REST),
        fixupdict={"": "pass", ": 0x0": "pass", ": 0x": "fail", ": ": "fail"})


# EDK2's boot manager, booting the disk's option: "BdsDxe: failed to load|start ..." is
# its failure line (a failed load comes with no "loading" line before it); after an image
# that returned EFI_SUCCESS it goes on, with no word, to its setup menu, UiApp. After a
# failure it tries its next option: the network (the device type's NIC, when EDK2 has a
# driver for it: ">>Start PXE over IPv4.") or its shell (another firmware-volume option).
# The network options' own failures are not the image's. A status with no greeting after
# the firmware's banner fails, and so does the shell reached with neither.
_OPTION = r' Boot[0-9A-Fa-f]{4} "[^"]*" from '
_DISK_OPTION = rf"(?={_OPTION}(?![^\r\n]*MAC\())(?!{_OPTION}Fv\()"
_SETUP_MENU = r'(?= Boot[0-9A-Fa-f]{4} "UiApp" from Fv\()'
_BANNER = r"UEFI firmware \(version"


def _boot_manager(option, end):
    """The reporter of EDK2's boot manager booting the image from its option that
    `option` matches (a lookahead at " BootNNNN ... from "), its reading ending at
    `end` or at the firmware's own options."""
    return Reporter(
        start=rf"(?={_BANNER})",
        end=rf"starting{_OPTION}Fv\(|{end}",
        pattern=(_unstarted(_BANNER)
                 + rf"(?(unstarted)(?=BdsDxe: (?:failed to (?:load|start){option}"
                   rf"|loading{_SETUP_MENU}|starting{_OPTION}Fv\()))"
                 + _edk2_result("BdsDxe", rf"(?<=BdsDxe): failed to load{option}"
                                          rf"|(?<=BdsDxe): failed to start{option}"
                                          rf"|(?<=BdsDxe): loading{_SETUP_MENU}|(?<!BdsDxe)")
                 # A failing status found with no greeting leaves its line to the
                 # monitor's end, which may be on it.
                 + rf"(?(unstarted)|{_LINE_REST})"),
        fixupdict={"": "pass", ": loading": "pass", ": failed to load": "fail",
                   ": failed to start": "fail", ": ": "fail"})


BOOT_MANAGER = _boot_manager(_DISK_OPTION, ">>Start PXE")

# EDK2's boot manager booting the image over the network (PXE): the image's option is a
# network one, its path holding the card's MAC(...), and neither the disk's nor the
# firmware's own. After a failure EDK2 goes on to its next network option (IPv6, whose
# wait is a minute, or HTTP), which ends the monitor, as its shell or setup menu does.
_NETWORK_OPTION = rf"(?={_OPTION}[^\r\n]*MAC\()"
NETWORK_BOOT_MANAGER = _boot_manager(_NETWORK_OPTION, ">>Start PXE over IPv6|>>Start HTTP")

# EDK2 starting a -kernel image prints no status: its boot manager goes on to its
# options, its "BdsDxe: " lines, the first of which ends the monitor (after the
# network's lines, when a lab's NIC has a driver). The report is judged as the runner
# judges it (edk2_kernel.looks_successful), in one "bdsdxe" case: it passes when the
# image's last line is one it prints only on its way to EFI_SUCCESS, and fails when the
# last line is another, or when no greeting came after the banner. A monitor's match
# cannot look back at text an earlier match took, so the last line is told by what its
# own match leaves: a report line is taken whole only when the line after it is there
# and is not the boot manager's; a successful last line leaves its line end, which alone
# then makes the passing case; any other last line is taken whole by the failing one.
# The case's name and result are read ahead, so that the boot manager's line stays for
# the monitor's end.
_ESCAPES = r"(?:\x1b\[[0-9;=?]*[A-Za-z])*"
_NETWORK_LINES = r"(?:(?:>>Start (?:PXE|HTTP)|  PXE-)[^\n]*\n)*"
_AFTER_IMAGE = rf"\r*\n{_NETWORK_LINES}{_ESCAPES}(?=BdsDxe: )"
_KERNEL_SUCCESS_LAST = (r"(?:Boot device: (?!Cannot convert device path to text\r*\n)"
                        r"|Missing device handle\r*\n)")
KERNEL = Reporter(
    start=rf"(?={_BANNER})",
    # At a line's start: a report line's value may hold the words.
    end=rf"(?:^|(?<=\n)){_ESCAPES}BdsDxe: ",
    pattern=(rf"(?:(?P<unstarted>{_BANNER})[^\r\n]*\r*\n{_NO_GREETING}{_NETWORK_LINES}"
             rf"{_ESCAPES}(?=BdsDxe: )"
             rf"|(?P<last>(?<![^\n])(?!{_KERNEL_SUCCESS_LAST}|{_ESCAPES}BdsDxe: )[^\r\n]+"
             rf"{_AFTER_IMAGE})"
             rf"|(?P<ended>{_AFTER_IMAGE}))?"
             rf"(?=(?P<test_case_id>(?(unstarted)BdsDxe|(?(last)BdsDxe|(?(ended)BdsDxe"
             rf"|(?:{_REPORT})))))(?P<result>(?(unstarted): |(?(last): ))))"
             rf"(?(unstarted)|(?(last)|(?(ended)|(?:"
             # A report line with the line after it, which is not the boot manager's.
             rf"[^\r\n]+\r*\n(?!>>Start (?:PXE|HTTP)|  PXE-|{_ESCAPES}BdsDxe: )(?=[^\n]*\n)"
             # The last line, when it is a successful one: its line end is left.
             rf"|Boot device: (?!Cannot convert device path to text\r*\n)[^\r\n]*"
             rf"(?={_AFTER_IMAGE})))))"),
    fixupdict={"": "pass", ": ": "fail"})


def _uboot_reporter(anchor, anchor_text, status_line, end, lead=""):
    """U-Boot tells a failed application only by "## Application failed, r = N" (the
    status without its top bit) right before the line that follows every image, which
    the pattern `status_line` finds after the text `lead`. The failing match takes both
    lines; the same words before any other line are the image's. A line reached from `anchor` (matching exactly `anchor_text`) with no
    greeting fails: its result is the anchor."""
    return Reporter(
        start=rf"(?={anchor}\r*\n)", end=end,
        pattern=(rf"(?P<result>(?P<unstarted>{anchor}(?=\r*\n))|(?P<failed>## Application failed)|)"
                 rf"(?(unstarted)\r*\n{_NO_GREETING}(?:## Application failed, r = [0-9]+\r*\n)?"
                 rf"(?!{_escape(GREETING)}))"
                 r"(?(failed), r = [0-9]+\r*\n)"
                 rf"{_status_case(status_line, lead, 'failed')}{_LINE_REST}"),
        fixupdict={"": "pass", "## Application failed": "fail", anchor_text: "fail"})


# U-Boot's standard boot prints "EFI LOAD FAILED: continuing..." after every EFI image,
# whatever its status, then tries its other boot methods and ends at its prompt.
STANDARD_BOOT = _uboot_reporter(r"Booting /efi\\boot\\bootaa64\.efi",
                                "Booting /efi\\boot\\bootaa64.efi", _escape("EFI LOAD FAILED"),
                                r"\n(?:=>|U-Boot>) ")


@functools.lru_cache(maxsize=None)
def bootefi_reporter(marks):
    """bootefi run by the job's commands, which echo the marks' lines around it."""
    return _uboot_reporter(_escape(marks.starts), marks.starts,
                           rf"(?<={_escape(marks.status)}){EXIT_STATUS}", _escape(marks.ends),
                           marks.status)


class NoJob(UserError):
    """The set-up has no LAVA job; the message says why, in one line."""


# The artifacts the jobs fetch.
SHELL_DISK = "fwreport-shell.img"
REMOVABLE_DISK = "fwreport-esp.img"
SIGNED_DISK = "fwreport-signed-esp.img"
# SD cards for the Raspberry Pi 3 under QEMU, whose SD cards have a size that is a power
# of two: the removable-media disk, and a card with the image and a boot script that
# starts it with bootefi.
SD_CARD = "fwreport-sd.img"
BOOTEFI_SD_CARD = "fwreport-bootefi-sd.img"
IMAGE = "fwreport.efi"
BOOT_SCRIPT = "boot.scr"
# The folder QEMU's TFTP server serves to U-Boot, as a tar archive that LAVA unpacks: the
# image, and the boot script U-Boot's network boot asks for first (its boot_script_dhcp).
TFTP_FOLDER = "fwreport-tftp.tar"
TFTP_BOOT_SCRIPT = "boot.scr.uimg"
# A folder for QEMU's TFTP server that holds the image alone, the boot file its DHCP
# server offers (a firmware's network boot fetches it by itself), as a tar archive.
TFTP_IMAGE_FOLDER = "fwreport-net.tar"

# An EDK2 job's NIC: EDK2 for Arm has no driver for the e1000 (Intel's UEFI drivers come
# only as x86 option ROMs), so it offers no network boot and reaches the disk's shell or
# the next boot option at once. With the device type's own virtio NIC it tries PXE and
# HTTP boot over IPv4 and IPv6 first, about four minutes on user networking.
EDK2_NIC = "model=e1000"
# A job that brings a network card of its own (QEMU's user network serving its TFTP
# folder) keeps the device type's card on a network as restricted, of a model the
# firmware has no driver for, so that the job's card is the only one it uses: U-Boot for
# QEMU's virt board drives e1000 and virtio cards, and no RTL8139.
SPARE_NIC = {"edk2": EDK2_NIC, "uboot": "model=rtl8139"}
RESTRICTED_NETWORK = "user,restrict=on"


# The artifact of each thing a boot path's LabRun deploys.
DEPLOYED = {"shell disk": SHELL_DISK, "removable disk": REMOVABLE_DISK,
            "signed disk": SIGNED_DISK, "sd card": SD_CARD, "bootefi sd card": BOOTEFI_SD_CARD,
            "bootefi tftp folder": TFTP_FOLDER, "tftp folder": TFTP_IMAGE_FOLDER,
            "kernel": IMAGE}
# The artifacts that are archives, which LAVA unpacks into a folder, and their format.
ARCHIVES = {TFTP_FOLDER: "tar", TFTP_IMAGE_FOLDER: "tar"}
# The reporter of each way a boot path's LabRun says the console tells the status.
READERS = {"edk2 shell": shell_reporter, "edk2 boot manager": lambda marks: BOOT_MANAGER,
           "edk2 kernel": lambda marks: KERNEL, "uboot bootefi": bootefi_reporter,
           "uboot standard boot": lambda marks: STANDARD_BOOT,
           "edk2 network boot manager": lambda marks: NETWORK_BOOT_MANAGER}


def lab_run(setup, signed=False):
    """How LAVA's qemu device type runs `setup`, as its boot path says (setups.LabRun);
    raises NoJob for a path that says nothing."""
    say = getattr(setup.boot_path, "lab_run", None)
    run = say(setup, signed) if say is not None else None
    if run is None:
        raise NoJob(f"{setup.name}: its boot path has no qemu job")
    return run


def reporter_for(setup, marks):
    return READERS[lab_run(setup).reads](marks)


def _literal(text):
    """`text` as a str.format template that gives it back."""
    return text.replace("{", "{{").replace("}", "}}")


def startup_script(options, marks):
    """The startup.nsh of the shell disk: the image run with `options` between the
    job's marks, its status echoed, the machine powered off."""
    return setups.edk2_shell.startup_script(
        [options], starts=_literal(marks.starts),
        status=_literal(f"{marks.status}{EXIT_STATUS}:"), ends=marks.ends)


def bootefi_commands(setup, load, marks):
    """The U-Boot commands that run the image with bootefi between the job's marks,
    `load` being the command that puts it at $kernel_addr_r (an address every U-Boot
    board environment defines for an image it loads)."""
    return [load, _bootargs(setup),
            f"echo {marks.starts}; bootefi $kernel_addr_r $fdtcontroladdr; "
            f"echo {marks.status}{EXIT_STATUS}: bootefi returned; echo {marks.ends}"]


# How each boot script loads the image: from the SD card, or from the TFTP server whose
# address U-Boot's DHCP gave it.
SD_CARD_LOAD = f"load mmc 0:1 $kernel_addr_r {IMAGE}"
TFTP_LOAD = f"tftpboot $kernel_addr_r {IMAGE}"


def boot_script(setup, marks, load=SD_CARD_LOAD):
    """The text of a boot script that U-Boot's standard boot runs (from the bootefi SD
    card, or fetched over TFTP): the image loaded by `load` and started with bootefi."""
    return "\n".join(bootefi_commands(setup, load, marks)) + "\n"


def firmware_name(path):
    """A firmware file's name below the artifact URL: its Debian folder and its name
    (U-Boot's builds for different boards are all u-boot.bin)."""
    return f"{path.parent.name}/{path.name}"


def _url(base, name):
    return base.rstrip("/") + "/" + name


def _machine(setup):
    """The set-up's QEMU board, CPU and memory, and the arguments besides them that it
    cannot do without, from its QEMU arguments. The device type writes -nographic, its
    own NIC and console; -net none and -display none cannot be kept."""
    values, needed = {}, []
    arguments = list(setup.machine)
    while arguments:
        option = arguments.pop(0)
        if option in ("-M", "-cpu", "-m"):
            values[option] = arguments.pop(0)
        elif option == "-accel":
            needed += [option, arguments.pop(0)]
        elif option == "-serial":
            needed += [option, arguments.pop(0)]
        elif option == "-net" and arguments and arguments[0] == "none":
            arguments.pop(0)
        elif option == "-display" and arguments and arguments[0] == "none":
            arguments.pop(0)
        elif option != "-nographic":
            raise NoJob(f"{setup.name}: QEMU's {option} has no place in LAVA's qemu device type")
    board = values.get("-M", "").split(",")[0]
    if board == "raspi3b":
        # QEMU's raspi3b takes only 1 GiB and its own four Cortex-A53s.
        values.setdefault("-m", "1024")
        values.setdefault("-cpu", "cortex-a53")
        needed += ["-smp", "4"]
    elif board != "virt":
        raise NoJob(f"{setup.name}: LAVA's qemu device type runs QEMU's virt and raspi3b "
                    "boards only here")
    return values["-M"], values["-cpu"], int(values["-m"]), needed


def _qemu_context(setup):
    """The qemu device type's context. A lab's device dictionary may set each of these
    values, and its value then wins over the job's; the job's image_arg repeats the
    board, CPU and memory, which QEMU takes from its last -machine, -cpu and -m."""
    machine, cpu, memory, _ = _machine(setup)
    # The device type always adds a card: on QEMU's user network restricted to QEMU's own
    # servers, whatever a firmware does with it stays inside QEMU.
    context = {"arch": "arm64", "machine": machine, "cpu": cpu, "memory": memory,
               "netdevice": RESTRICTED_NETWORK}
    if setup.family == "edk2":
        context["model"] = EDK2_NIC
    if brings_a_nic(setup):
        context["model"] = SPARE_NIC[setup.family]
    return context


def brings_a_nic(setup):
    """The set-up's lab run gives QEMU a network card of its own."""
    return "-netdev" in lab_run(setup).disk_args


def _fixed_arguments(setup):
    """The arguments no device dictionary can take away: the board, CPU and memory
    again, and those the set-up needs besides (the Raspberry Pi 3's console is its
    second UART)."""
    machine, cpu, memory, needed = _machine(setup)
    return " ".join(["-machine", machine, "-cpu", cpu, "-m", str(memory)] + needed)


def _firmware_images(setup, base):
    """The firmware's images; the first one's image_arg carries the arguments the set-up
    cannot do without, after the device dictionary's."""
    firmware, fixed = setup.board_firmware, " " + _fixed_arguments(setup)
    if isinstance(firmware, qemu.Pflash):
        # tmpfs holds a copy for each job, so the variable store is the job's own.
        return {"code": {"url": _url(base, firmware_name(firmware.code)),
                         "image_arg": " ".join(qemu.pflash_drive("{code}", readonly=True))
                                      + fixed},
                "vars": {"url": _url(base, firmware_name(firmware.variables)),
                         "image_arg": " ".join(qemu.pflash_drive("{vars}"))}}
    option, path = firmware
    if option not in ("-bios", "-kernel"):
        raise NoJob(f"{setup.name}: firmware given with {option} has no place in the "
                    "qemu device type")
    return {"firmware": {"url": _url(base, firmware_name(path)),
                         "image_arg": f"{option} {{firmware}}" + fixed}}


def _kernel_append(setup):
    options = setup.example
    setup.boot_path.check_options(setup, options)
    if '"' in options or "\\" in options:
        raise NoJob(f"{setup.name}: LAVA splits its QEMU command at blanks outside double "
                    "quotes, so -append cannot carry a double quote or a backslash")
    return f'-kernel {{kernel}} -append "{options}"'


def _monitor(setup, reporter):
    return {"monitors": [{"name": f"fwreport-{setup.name}", "start": reporter.start,
                          "end": reporter.end, "pattern": reporter.pattern,
                          "fixupdict": dict(reporter.fixupdict)}]}


# What a qemu job needs of the lab's device dictionary, which LAVA lets override the
# job's context: said in each job's description.
DICTIONARY_NEEDS = {
    "model": "model unset or e1000 (with the virtio NIC EDK2 tries network boot for "
             "minutes first)",
    "serial": "serial unset (the job gives the console's -serial arguments itself)",
    "spare nic": "model and netdevice unset, or a card the firmware has no driver for on a "
                 "network with restrict=on (the job's own card is the one it boots from)",
}


def _header(setup, device_type, name=None):
    return {"device_type": device_type,
            "job_name": f"fwreport on {name or setup.name}: {setup.description}",
            "priority": "medium", "visibility": "public",
            "timeouts": {"job": {"minutes": 30}, "action": {"minutes": 15},
                         "connection": {"minutes": 10}}}


def qemu_job(setup, base, signed, marks):
    images = _firmware_images(setup, base)
    run = lab_run(setup, signed)
    if run.deploys == "kernel":
        images["kernel"] = {"url": _url(base, IMAGE), "image_arg": _kernel_append(setup)}
    else:
        images["disk"] = {"url": _url(base, DEPLOYED[run.deploys]),
                          "image_arg": " ".join(run.disk_args)}
        if DEPLOYED[run.deploys] in ARCHIVES:
            images["disk"]["archive"] = ARCHIVES[DEPLOYED[run.deploys]]
    job = _header(setup, "qemu", f"{setup.name} ({run.how})" if run.how else None)
    job["context"] = _qemu_context(setup)
    needs = ["spare nic" if brings_a_nic(setup)
             else "model" if "model" in job["context"] else None,
             "serial" if "-serial" in _fixed_arguments(setup) else None]
    job["metadata"] = {"device-dictionary": "; ".join(
        ["the job's -machine, -cpu and -m come last and win"]
        + [DICTIONARY_NEEDS[need] for need in needs if need])}
    job["actions"] = [
        {"deploy": {"to": "tmpfs", "images": images, "timeout": {"minutes": 5}}},
        {"boot": {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 2}}},
        {"test": {**_monitor(setup, READERS[run.reads](marks)), "timeout": {"minutes": 10}}},
    ]
    return job


def _bootargs(setup):
    options = setup.example
    setup.boot_path.check_options(setup, options)
    if "'" in options or "\\" in options:
        raise NoJob(f"{setup.name}: a quote or backslash cannot be typed inside U-Boot's "
                    "single-quoted bootargs")
    return f"setenv bootargs '{options}'"


def board_job(setup, base, marks):
    """The job of the real board (setup.lava_board, a U-Boot board such as the
    Raspberry Pi 3): the image over TFTP, bootefi typed by LAVA's u-boot boot.
    LAVA waits for "Starting kernel" after the last command, a line U-Boot prints for
    Linux only, so the last command line says it first; the monitor starts at the line
    the job echoes right before bootefi."""
    job = _header(setup, setup.lava_board, f"{setup.name} (board)")
    *commands, last = bootefi_commands(setup, "tftp $kernel_addr_r {KERNEL}", marks)
    job["actions"] = [
        {"deploy": {"to": "tftp", "kernel": {"url": _url(base, IMAGE)},
                    "timeout": {"minutes": 5}}},
        {"boot": {"method": "u-boot", "commands": [
            "usb start", "setenv autoload no", "dhcp", "setenv serverip {SERVER_IP}",
            *commands, f"echo Starting kernel: bootefi; {last}"],
            "timeout": {"minutes": 5}}},
        {"test": {**_monitor(setup, bootefi_reporter(marks)), "timeout": {"minutes": 5}}},
    ]
    return job


def jobs(setup, base, signed=False, marks=None):
    """The LAVA jobs (dicts, as YAML gives them) of `setup`, {file stem: job}, their
    files fetched from the artifact URL `base`; `signed`: the disk with the signed image
    is there. `marks` (Marks) are those of the artifacts the jobs fetch; by default
    made afresh. Raises NoJob for a set-up a LAVA lab cannot run as it is."""
    if setup.no_lava_job:
        raise NoJob(f"{setup.name}: {setup.no_lava_job}")
    marks = marks or Marks(new_marker())
    found = {setup.name: qemu_job(setup, base, signed, marks)}
    if setup.lava_board:
        found[f"{setup.name}-board"] = board_job(setup, base, marks)
    return found


def job(setup, base, signed=False, marks=None):
    """The QEMU job of `setup` (see jobs)."""
    return jobs(setup, base, signed, marks)[setup.name]
