"""A LAVA job for a firmware set-up: the definition a LAVA server takes with
`lavacli jobs submit JOB.yaml`, booting the image as the set-up boots it and turning the
report into test results.

The QEMU set-ups become `qemu` device-type jobs: the firmware and the disk are deployed
to tmpfs, each with the QEMU argument that hands it over (`image_arg`), and QEMU runs
with the set-up's board, CPU and memory. The device type always adds a virtio NIC on
user networking (so the worker needs ipxe-qemu's efi-virtio.rom, which qemu-system-arm
recommends), and with it EDK2 gains network boot options and U-Boot a network device;
the patterns below were written for the console that then shows. The Raspberry Pi 3
set-up that starts the image from U-Boot's prompt becomes a `bcm2837-rpi-3-b` job: the
image comes over TFTP and LAVA types the commands that load it and run it with bootefi.

Each job reads the console with one LAVA monitor. A monitor waits for its `start`
text, then takes the earliest match of `end` or `pattern` in the stream again and
again, until `end`; every match of `pattern` is one test case, named by its
`test_case_id` group and judged by its `result` group through `fixupdict`. A regular
expression holds each group once, so each reporter below has one pattern whose groups
cover both the report lines and the status, passing or failing. The values the
firmware gave stay in the job log, which holds the whole console.
"""
import dataclasses
import re

from . import qemu, setups

REPORT_LABELS = ("Hello, world!", "Running on UEFI", "Firmware vendor", "Firmware revision",
                 "Have ACPI 2.0 table", "Have device tree", "Have SMBIOS table",
                 "Load options", "File path", "Boot device")


def _escape(text):
    """`text` as a pattern, its blanks left as they are for the people who read jobs."""
    return re.escape(text).replace("\\ ", " ")


_REPORT = "|".join(_escape(label) for label in REPORT_LABELS)
_LINE_REST = r"[^\r\n]*\r*\n"

# The lines the jobs' own commands print around the image (an EDK2 shell script, or
# commands typed at U-Boot's prompt), so that the monitor knows where the report starts
# and ends.
IMAGE_STARTS = "fwreport.efi starts"
REPORT_ENDS = "fwreport.efi report ends"
EXIT_STATUS = "Exit status"


@dataclasses.dataclass(frozen=True)
class Reporter:
    """How one kind of firmware shows the report's end and the image's status, as a
    LAVA monitor reads it."""
    start: str
    end: str
    pattern: str
    fixupdict: dict


# The EDK2 shell: the job's startup.nsh echoes "Exit status: %lasterror%", which is
# 0x0 only for EFI_SUCCESS. The result group is empty for report lines.
SHELL = Reporter(
    start=_escape(IMAGE_STARTS) + r"\r*\n",
    end=_escape(REPORT_ENDS),
    pattern=(rf"(?P<test_case_id>{_REPORT}|{EXIT_STATUS})"
             rf"(?P<result>(?<={EXIT_STATUS}): 0x0(?![0-9A-Fa-f])|(?<={EXIT_STATUS}): 0x"
             rf"|(?<!{EXIT_STATUS})){_LINE_REST}"),
    fixupdict={"": "pass", ": 0x0": "pass", ": 0x": "fail"})

# EDK2's boot manager, booting the disk's option: "BdsDxe: failed to load|start ..." is
# its failure line (a failed load comes with no "loading" line before it); after an image
# that returned EFI_SUCCESS it goes on, with no word, to its setup menu, a firmware-volume
# option ("BdsDxe: loading Boot0000 "UiApp" from Fv(...)"). After a failure it tries the
# network next (the device type's NIC): ">>Start PXE over IPv4.". The network options'
# own failures are not the image's.
_OPTION = r' Boot[0-9A-Fa-f]{4} "[^"]*" from '
_DISK_OPTION = rf"(?={_OPTION}(?![^\r\n]*MAC\())"
BOOT_MANAGER = Reporter(
    start=r"UEFI firmware \(version" + _LINE_REST,
    end=rf"BdsDxe: starting{_OPTION}Fv\(|>>Start PXE",
    pattern=(rf"(?P<test_case_id>{_REPORT}|BdsDxe)"
             rf"(?P<result>(?<=BdsDxe): failed to load{_DISK_OPTION}"
             rf"|(?<=BdsDxe): failed to start{_DISK_OPTION}"
             rf"|(?<=BdsDxe): loading(?={_OPTION}Fv\()|(?<!BdsDxe)){_LINE_REST}"),
    fixupdict={"": "pass", ": loading": "pass", ": failed to load": "fail",
               ": failed to start": "fail"})

# EDK2 starting a -kernel image prints no status, so this job has no case for it: the
# monitor reads the report lines and ends at the boot manager's or the network's first
# line after the image.
KERNEL = Reporter(
    start=r"UEFI firmware \(version" + _LINE_REST,
    end=r"BdsDxe: |>>Start PXE",
    pattern=rf"(?P<test_case_id>{_REPORT})(?P<result>){_LINE_REST}",
    fixupdict={"": "pass"})


def _uboot_reporter(start, status_line, end):
    """U-Boot tells a failed application only by "## Application failed, r = N" (the
    status without its top bit) right before the line that follows every image:
    `status_line`. The failing match takes both lines."""
    return Reporter(
        start=start, end=end,
        pattern=(r"(?P<result>(?P<failed>## Application failed)|)"
                 r"(?(failed), r = [0-9]+\r*\n)"
                 rf"(?P<test_case_id>{_REPORT}|{_escape(status_line)}){_LINE_REST}"),
        fixupdict={"": "pass", "## Application failed": "fail"})


# U-Boot's standard boot prints "EFI LOAD FAILED: continuing..." after every EFI image,
# whatever its status, then tries its other boot methods and ends at its prompt.
STANDARD_BOOT = _uboot_reporter(r"Booting /efi\\boot\\bootaa64\.efi\r*\n",
                                "EFI LOAD FAILED", r"\n=> ")
# bootefi typed by the job, which echoes the status line after it.
BOOTEFI = _uboot_reporter(_escape(IMAGE_STARTS) + r"\r*\n", EXIT_STATUS,
                          _escape(REPORT_ENDS))


class NoJob(Exception):
    """The set-up has no LAVA job; the message says why, in one line."""


# Set-ups that a LAVA lab cannot run as they are, and why.
NO_JOB = {
    "uboot": "the qemu device type types nothing at U-Boot's prompt; the bootefi path "
             "has its job on a real board (rpi3-bootefi), and U-Boot on QEMU its job from "
             "a disk (uboot-disk)",
    "rpi3": "LAVA's bcm2837-rpi-3-b device type does not write SD cards: the board boots "
            "its lab's own card, and the image reaches it over TFTP (rpi3-bootefi)",
    "boot-entry": "the entry is written by a first boot with the shell's bcfg and started "
                  "after a reset, two boots that one monitor cannot drive",
    "boot-entry-data": "the entry is written by a first boot with the shell's bcfg and "
                       "started after a reset, two boots that one monitor cannot drive",
    "shim": "shim's message box waits for a key, which a monitor cannot press, and shim "
            "refuses this image whatever is pressed",
    "installed": "GRUB's menu waits for Enter on the \"Firmware report\" entry and, after "
                 "the report, for Esc, which a monitor cannot press",
    "uboot-installed": "GRUB's menu waits for Enter on the \"Firmware report\" entry and, "
                       "after the report, for Esc, which a monitor cannot press",
}

# Where each QEMU set-up's image comes from: the disk (an artifact), and its reporter.
SHELL_DISK = "fwreport-shell.img"
REMOVABLE_DISK = "fwreport-esp.img"
SIGNED_DISK = "fwreport-signed-esp.img"
IMAGE = "fwreport.efi"


def disk_for(setup):
    """The disk artifact the job of a QEMU set-up deploys, or None."""
    if setup.path is setups.edk2_shell:
        return SHELL_DISK
    if setup.path is setups.removable_media:
        return SIGNED_DISK if setup.name == "secure-boot" else REMOVABLE_DISK
    return None


def reporter_for(setup):
    if setup.path is setups.edk2_shell:
        return SHELL
    if setup.path is setups.edk2_kernel:
        return KERNEL
    if setup.path is setups.uboot:
        return BOOTEFI
    if setup.settings.get("firmware") == "uboot":
        return STANDARD_BOOT
    return BOOT_MANAGER


def startup_script(options):
    """The startup.nsh of the shell disk: the image run with `options` between the
    job's marker lines, its status echoed, the machine powered off."""
    command = setups.edk2_shell.command_line(options)
    return "\r\n".join(["echo -off", "fs0:", f"echo {IMAGE_STARTS}", command,
                        f"echo {EXIT_STATUS}: %lasterror%", f"echo {REPORT_ENDS}",
                        "reset -s"]) + "\r\n"


def firmware_name(path):
    """A firmware file's name below the artifact URL: its Debian folder and its name
    (U-Boot's builds for different boards are all u-boot.bin)."""
    return f"{path.parent.name}/{path.name}"


def _url(base, name):
    return base.rstrip("/") + "/" + name


def _qemu_context(setup):
    """The qemu device type's context from the set-up's QEMU arguments. The device type
    writes -cpu, -machine, -m, -nographic and its own NIC; -net none cannot be kept."""
    values = {}
    arguments = list(setup.machine)
    while arguments:
        option = arguments.pop(0)
        if option in ("-M", "-cpu", "-m"):
            values[option] = arguments.pop(0)
        elif option == "-net" and arguments and arguments[0] == "none":
            arguments.pop(0)
        elif option != "-nographic":
            raise NoJob(f"{setup.name}: QEMU's {option} has no place in LAVA's qemu device type")
    if values.get("-M", "").split(",")[0] != "virt":
        raise NoJob(f"{setup.name}: LAVA's qemu device type runs QEMU's virt board only here")
    return {"arch": "arm64", "machine": values["-M"], "cpu": values["-cpu"],
            "memory": int(values["-m"]),
            **({"extra_options": extra} if (extra := _medium_options(setup)) else {})}


def _medium_options(setup):
    medium = setup.settings.get("medium")
    if setup.path is setups.removable_media and medium == "usb-ehci":
        return ["-device usb-ehci", "-device usb-storage,drive=stick"]
    if setup.path is setups.removable_media and medium == "usb-xhci":
        return ["-device qemu-xhci", "-device usb-storage,drive=stick"]
    return []


def _disk_arg(setup):
    medium = setup.settings.get("medium", "virtio")
    if medium in ("usb-ehci", "usb-xhci"):
        return "-drive format=raw,if=none,id=stick,file={disk}"
    if medium != "virtio":
        raise NoJob(f"{setup.name}: a {medium} medium has no place in the qemu device type")
    return "-drive format=raw,if=virtio,file={disk}"


def _firmware_images(setup, base):
    firmware = setup.firmware
    if isinstance(firmware, qemu.Pflash):
        # tmpfs holds a copy for each job, so the variable store is the job's own.
        return {"code": {"url": _url(base, firmware_name(firmware.code)),
                         "image_arg": "-drive if=pflash,format=raw,readonly=on,file={code}"},
                "vars": {"url": _url(base, firmware_name(firmware.variables)),
                         "image_arg": "-drive if=pflash,format=raw,file={vars}"}}
    option, path = firmware
    if option != "-bios":
        raise NoJob(f"{setup.name}: firmware given with {option} has no place in the "
                    "qemu device type")
    return {"firmware": {"url": _url(base, firmware_name(path)),
                         "image_arg": "-bios {firmware}"}}


def _kernel_append(options):
    setups.edk2_kernel.check_options(None, options)
    if '"' in options or "\\" in options:
        raise NoJob("edk2-kernel: LAVA splits its QEMU command at blanks outside double "
                    "quotes, so -append cannot carry a double quote or a backslash")
    return f'-kernel {{kernel}} -append "{options}"'


def _monitor(setup, reporter):
    return {"monitors": [{"name": f"fwreport-{setup.name}", "start": reporter.start,
                          "end": reporter.end, "pattern": reporter.pattern,
                          "fixupdict": dict(reporter.fixupdict)}]}


def _header(setup, device_type):
    return {"device_type": device_type, "job_name": f"fwreport on {setup.name}: "
            f"{setup.description}", "priority": "medium", "visibility": "public",
            # EDK2 tries the device type's NIC (PXE and HTTP over IPv4 and IPv6) before
            # its shell: more than a minute for each on user networking.
            "timeouts": {"job": {"minutes": 30}, "action": {"minutes": 15},
                         "connection": {"minutes": 10}}}


def qemu_job(setup, base):
    images = _firmware_images(setup, base)
    disk = disk_for(setup)
    if disk:
        images["disk"] = {"url": _url(base, disk), "image_arg": _disk_arg(setup)}
    elif setup.path is setups.edk2_kernel:
        images["kernel"] = {"url": _url(base, IMAGE), "image_arg": _kernel_append(setup.example)}
    else:
        raise NoJob(f"{setup.name}: its boot path has no qemu job")
    job = _header(setup, "qemu")
    job["context"] = _qemu_context(setup)
    job["actions"] = [
        {"deploy": {"to": "tmpfs", "images": images, "timeout": {"minutes": 5}}},
        {"boot": {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 2}}},
        {"test": {**_monitor(setup, reporter_for(setup)), "timeout": {"minutes": 15}}},
    ]
    return job


def _bootargs(setup):
    options = setup.example
    setups.uboot.check_options(setup, options)
    if "'" in options or "\\" in options:
        raise NoJob(f"{setup.name}: a quote or backslash cannot be typed inside U-Boot's "
                    "single-quoted bootargs")
    return f"setenv bootargs '{options}'"


def board_job(setup, base):
    """The Raspberry Pi 3 job: the image over TFTP, bootefi typed by LAVA's u-boot boot.
    LAVA waits for "Starting kernel" after the last command, a line U-Boot prints for
    Linux only, so the last command line says it first; the monitor starts at the line
    the job echoes right before bootefi."""
    job = _header(setup, "bcm2837-rpi-3-b")
    job["actions"] = [
        {"deploy": {"to": "tftp", "kernel": {"url": _url(base, IMAGE)},
                    "timeout": {"minutes": 5}}},
        {"boot": {"method": "u-boot", "commands": [
            "usb start", "setenv autoload no", "dhcp", "setenv serverip {SERVER_IP}",
            "tftp {KERNEL_ADDR} {KERNEL}", _bootargs(setup),
            f"echo Starting kernel: bootefi; echo {IMAGE_STARTS}; "
            f"bootefi {{KERNEL_ADDR}} $fdtcontroladdr; echo {EXIT_STATUS}: bootefi returned; "
            f"echo {REPORT_ENDS}"], "timeout": {"minutes": 5}}},
        {"test": {**_monitor(setup, BOOTEFI), "timeout": {"minutes": 5}}},
    ]
    return job


BOARD_JOBS = {"rpi3-bootefi": board_job}


def job(setup, base):
    """The LAVA job (a dict, as YAML gives it) for `setup`, its files fetched from the
    artifact URL `base`; raises NoJob for a set-up a LAVA lab cannot run as it is."""
    if setup.name in NO_JOB:
        raise NoJob(f"{setup.name}: {NO_JOB[setup.name]}")
    if setup.name in BOARD_JOBS:
        return BOARD_JOBS[setup.name](setup, base)
    return qemu_job(setup, base)
