"""Every firmware set-up the image is booted on, one entry each.

A set-up is data: the board and firmware QEMU runs, the Debian packages and files they
come from, the boot path that brings the image to the firmware (a module of this package:
edk2_shell, uboot, edk2_kernel, removable_media, boot_entry, grub, installed_system, each
with the same `check_options(setup, options)` and `run(setup, target, options, ...)`), the
parameters
of that path, and two lines for people: which load options it carries, and how it
reads the image's exit status. tools/run-firmware, `make run FIRMWARE=...`, its --help,
the boot tests and `make matrix` all read this table; a new set-up is a new entry.
"""
import dataclasses
import importlib.util
import pathlib
import sys
import threading
import types

from .qemu import Pflash, firmware_files as qemu_files

# Loading a boot path module one run never uses (with what it imports, GRUB's, the disk
# images') took longer than the rest of a warm run's start, so each is loaded when
# something of it is first asked for.
_LOADING = threading.RLock()


_RUNNING_CODE = set()  # the modules whose code runs now, in the thread holding _LOADING


class _BootPathModule(types.ModuleType):
    """A module whose code has not run yet: it runs, once, when a name that is not yet
    in the module is looked up, from whichever thread asks first; the others wait. While
    it runs, a name it has not set yet is missing, as in any module being imported."""

    def __getattr__(self, name):
        with _LOADING:
            if type(self) is _BootPathModule:
                if self.__name__ in _RUNNING_CODE:
                    raise AttributeError(f"module {self.__name__!r} has no attribute {name!r} "
                                         "yet (it is being loaded)")
                _RUNNING_CODE.add(self.__name__)
                try:
                    self.__spec__.loader.exec_module(self)
                except BaseException:
                    sys.modules.pop(self.__name__, None)
                    raise
                finally:
                    _RUNNING_CODE.discard(self.__name__)
                self.__class__ = types.ModuleType
        return getattr(self, name)


def _boot_path(name):
    """The module firmware.`name`, the one in sys.modules if it has been imported, else
    one that loads when first used. Either way every importer gets the same object, so
    `setup.path is grub` holds as it would with a plain import."""
    full = f"{__package__}.{name}"
    with _LOADING:
        if full in sys.modules:
            return sys.modules[full]
        spec = importlib.util.find_spec(full)
        module = importlib.util.module_from_spec(spec)
        module.__class__ = _BootPathModule
        sys.modules[full] = module
        setattr(sys.modules[__package__], name, module)
        return module


boot_entry = _boot_path("boot_entry")
edk2_kernel = _boot_path("edk2_kernel")
edk2_shell = _boot_path("edk2_shell")
grub = _boot_path("grub")
installed_system = _boot_path("installed_system")
removable_media = _boot_path("removable_media")
uboot = _boot_path("uboot")

EDK2 = pathlib.Path("/usr/share/qemu-efi-aarch64/QEMU_EFI.fd")
AAVMF = pathlib.Path("/usr/share/AAVMF")
UBOOT = pathlib.Path("/usr/lib/u-boot/qemu_arm64/u-boot.bin")
UBOOT_RPI3 = pathlib.Path("/usr/lib/u-boot/rpi_3/u-boot.bin")
# Debian's Microsoft-signed shim for arm64, unpacked from its package into build/ by
# `make run FIRMWARE=shim` and `make test` (it is not installed: the package depends on
# arm64 builds of GRUB and mokutil).
SHIM_PACKAGE = "shim-signed:arm64"
SHIM = (pathlib.Path(__file__).resolve().parents[2] / "build" / "packages" / "shim-signed"
        / "usr" / "lib" / "shim" / "shimaa64.efi.signed")

VIRT = ("-M", "virt", "-cpu", "cortex-a57", "-m", "256", "-nographic", "-net", "none")
VIRT_DEVICE_TREE = ("-M", "virt,acpi=off", "-cpu", "cortex-a57", "-m", "256",
                    "-nographic", "-net", "none")
# The Raspberry Pi 3's console is its second UART (the mini UART); the first is dropped.
# Its four cores run in one host thread: U-Boot parks three of them in a loop, which with
# a thread each kept four host cores busy for the same boot time.
RASPI3B = ("-M", "raspi3b", "-accel", "tcg,thread=single", "-serial", "null",
           "-serial", "stdio", "-display", "none")

EDK2_PACKAGES = ("qemu-system-arm", "qemu-efi-aarch64", "util-linux")
UBOOT_PACKAGES = ("qemu-system-arm", "u-boot-qemu", "util-linux")
RPI3_PACKAGES = ("qemu-system-arm", "u-boot-rpi:arm64", "util-linux")
# A graphical console for the virt board, which EDK2 and GRUB draw on, in a PCI slot of
# its own so that the disks keep their device paths (U-Boot's build
# for the board has no driver for it; the Raspberry Pi 3 has a framebuffer of its own).
VIRTIO_GPU = ("-device", "virtio-gpu-pci,addr=0x9")
DISK_PACKAGES = ("mtools",)


@dataclasses.dataclass(frozen=True)
class SetUp:
    """One firmware set-up.

    name, description: the FIRMWARE= value and one line about it;
    packages:          the Debian packages it needs (NAME:ARCH for another architecture's);
    machine:           QEMU's board, CPU, memory and console arguments;
    firmware:          QEMU's firmware: a file (-bios, or -kernel for a board whose
                       loader takes it so), or Pflash;
    path:              the boot path module, how the image reaches the firmware;
    settings:          that path's parameters for this set-up;
    carries:           which load options it carries, and how others are refused;
    status:            how the image's exit status is read;
    booting:           the line said while it boots;
    example:           load options that show what it carries: `make matrix` and the boot
                       tests boot every set-up with its own;
    warm:              it starts from a saved machine at the firmware's shell prompt, made
                       by one cold boot (edk2_shell; run-firmware --cold, make run COLD=1
                       boot from scratch);
    silence:           the longest the firmware's console was seen silent before the
                       image started, in seconds (tools/benchmark-silence, every set-up
                       booting twice at once); a boot silent for a few times that has
                       hung (boot.stall_limit).
    device_timeouts:   the longest the firmware was seen silent before the image while it
                       waited out its own timeouts on a disk that fails its reads, in
                       seconds: a boot is not taken for hung before that either.
    screen:            None, or the QEMU arguments that give the board a screen (none for
                       a board that has one) for a set-up whose firmware draws on it:
                       run-firmware --screen saves its last frame.
    """
    name: str
    description: str
    packages: tuple
    machine: tuple
    firmware: tuple
    path: object
    settings: dict
    carries: str
    status: str
    booting: str
    example: str = ""
    warm: bool = False
    silence: float = 0.0
    device_timeouts: float = 0.0
    screen: tuple | None = None

    @property
    def files(self):
        """The firmware files it needs, from its packages."""
        return qemu_files(self.firmware)


@dataclasses.dataclass(frozen=True)
class Target:
    """What is booted: an EFI image, or a disk image as it is (removable media)."""
    image: pathlib.Path | None = None
    disk: pathlib.Path | None = None


SHELL_CARRIES = ('the image receives "fwreport.efi OPTIONS" (the shell passes the program\'s '
                 "name first); '%' and '#' are escaped; refused: a redirection word between "
                 "spaces outside double quotes (>, >>, 1>, 2>, 1>>, 2>>, each also with a or v "
                 "after it; <, <a, <v), a word starting -? (the shell would run its help), '|' "
                 "outside double quotes or twice in one quoted part, '^^' before '\"' or '|', "
                 "unpaired double quotes, '%' before a digit, '^' before '%', trailing blanks, "
                 "non-ASCII, control characters, text that is not valid, a script line over "
                 "7999 characters (7986 for the options, each '%' and '#' counting twice)")
SHELL_STATUS = "the shell's %lasterror%, shown without its top bit"
BOOT_MANAGER_STATUS = ("the boot manager's \"BdsDxe: failed to load|start\" line; none means "
                       "the image returned EFI_SUCCESS; read once the firmware has answered "
                       "what the runner typed with text made for the run, so that the "
                       "image's own lines are never taken for the boot manager's")
STANDARD_BOOT_STATUS = ("U-Boot's \"## Application failed, r = N\" line (N without its top "
                        "bit); none means EFI_SUCCESS")
NO_OPTIONS = "no load options (removable media passes none)"
GRUB_STATUS = ("GRUB's `$?` after `boot`: 0 only for EFI_SUCCESS; for any other status GRUB "
               "says \"error: unknown error.\" and hides the code, so the status line says "
               "the run failed and that its code is not known")


GRUB_CARRIES = ("exactly OPTIONS, as one single-quoted word on GRUB's chainloader line "
                "(each ' written '\\''); refused: non-ASCII (GRUB copies UTF-8 bytes one by "
                "one into UCS-2 characters), control characters, text that is not valid, a "
                "quoted word over 8,191 characters (8,189 characters of options without a "
                "quote), the most GRUB's parser takes")

# The longest silences of the consoles before the image, in seconds, seen with every
# set-up booting four times at once (60 boots) on 15 cores (tools/benchmark-silence):
# EDK2 prints its banner at once and then nothing for 5.2 to 6.0 s, however many boots
# run (a wait of its own); U-Boot's standard boot 1.0 to 2.0 s while it scans its
# devices; the Raspberry Pi 3's U-Boot 1.2 to 2.9 s. EDK2 before its banner (-kernel)
# and U-Boot before its prompt were silent for 0.3 s at most. The GRUB set-ups, 16 boots
# at once, and the installed systems, 8 at once, were silent as long as their firmware:
# 5.3 s on EDK2, 1.0 s on U-Boot, 1.8 s on the Raspberry Pi 3.
EDK2_SILENCE = 6.0
UBOOT_STANDARD_BOOT_SILENCE = 2.0
RPI3_SILENCE = 3.0
# U-Boot's USB storage driver retries each read a stick fails, in silence, and its waits
# grow with the host's load: a stick of under 64 KiB, too small for the partition tables
# it looks for, kept it silent for 10.0 s alone and up to 38.3 s with 16 boots at once
# beside 15 busy loops on 15 cores; an empty one (whose capacity it misreads) for 20.1 s
# alone and up to 54.8 s so.
UBOOT_USB_STORAGE_TIMEOUTS = 55.0

SNAKEOIL_KEYS = Pflash(AAVMF / "AAVMF_CODE.snakeoil.fd", AAVMF / "AAVMF_VARS.snakeoil.fd")
MICROSOFT_KEYS = Pflash(AAVMF / "AAVMF_CODE.ms.fd", AAVMF / "AAVMF_VARS.ms.fd")
WITH_VARIABLES = Pflash(AAVMF / "AAVMF_CODE.fd", AAVMF / "AAVMF_VARS.fd")

SET_UPS = (
    SetUp("edk2", "EDK2 UEFI shell, startup.nsh on a virtual FAT drive (board with ACPI)",
          EDK2_PACKAGES, VIRT, ("-bios", EDK2), edk2_shell, {},
          SHELL_CARRIES, SHELL_STATUS, "Booting EDK2 in QEMU...",
          example="hello there", warm=True, silence=EDK2_SILENCE),
    SetUp("edk2-dt", "the same with -M virt,acpi=off (device tree instead of ACPI)",
          EDK2_PACKAGES, VIRT_DEVICE_TREE, ("-bios", EDK2), edk2_shell, {},
          SHELL_CARRIES, SHELL_STATUS, "Booting EDK2 (device tree) in QEMU...",
          example="hello there", warm=True, silence=EDK2_SILENCE),
    SetUp("edk2-kernel", "EDK2 starting the image through QEMU's -kernel and -append",
          EDK2_PACKAGES, VIRT, ("-bios", EDK2), edk2_kernel, {},
          "exactly OPTIONS (one -append argument); refused: non-ASCII, control characters, "
          "text that is not valid, more than 131,071 characters (the most Linux passes in "
          "one program argument)",
          "none: EDK2 prints no status for a -kernel image; a run counts as EFI_SUCCESS when "
          "the report ends as only a successful run ends",
          "Booting EDK2 with -kernel in QEMU...",
          example="hello there", silence=0.2),
    SetUp("uboot", "U-Boot: the image loaded from a virtual FAT disk and started with bootefi",
          UBOOT_PACKAGES, VIRT, ("-bios", UBOOT), uboot,
          {"medium": "fat", "prompt": b"=> ", "poweroff": True, "bootargs_limit": 1_053_663},
          "exactly OPTIONS as bootargs (imported from a file, never typed); refused: "
          "control characters, text that is not valid, more than 1,053,663 bytes of UTF-8 "
          "(bootefi then cannot build the device tree)",
          STANDARD_BOOT_STATUS, "Booting U-Boot in QEMU...",
          example="hello there", silence=0.3),
    SetUp("uboot-disk", "U-Boot's standard boot finding the disk image on a virtio disk, "
          "nothing typed", UBOOT_PACKAGES + DISK_PACKAGES, VIRT, ("-bios", UBOOT),
          removable_media, {"medium": "virtio", "firmware": "uboot"}, NO_OPTIONS,
          STANDARD_BOOT_STATUS, "Booting U-Boot from a virtio disk in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE),
    SetUp("uboot-usb", "U-Boot's standard boot finding the disk image on a USB stick (EHCI), "
          "nothing typed", UBOOT_PACKAGES + DISK_PACKAGES, VIRT, ("-bios", UBOOT),
          removable_media, {"medium": "usb-ehci", "firmware": "uboot"}, NO_OPTIONS,
          STANDARD_BOOT_STATUS, "Booting U-Boot from a USB stick in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE, device_timeouts=UBOOT_USB_STORAGE_TIMEOUTS),
    SetUp("rpi3", "a Raspberry Pi 3 (raspi3b) with Debian's U-Boot for it, the disk image "
          "as its SD card, found by its standard boot", RPI3_PACKAGES + DISK_PACKAGES,
          RASPI3B, ("-kernel", UBOOT_RPI3), removable_media,
          {"medium": "sd", "firmware": "uboot"}, NO_OPTIONS, STANDARD_BOOT_STATUS,
          "Booting a Raspberry Pi 3's U-Boot from its SD card in QEMU...",
          silence=RPI3_SILENCE, screen=()),
    SetUp("rpi3-bootefi", "the same Raspberry Pi 3, the image started from U-Boot's prompt "
          "with bootefi", RPI3_PACKAGES + DISK_PACKAGES, RASPI3B, ("-kernel", UBOOT_RPI3), uboot,
          {"medium": "sd", "prompt": b"U-Boot> ", "bootargs_limit": 12_387},
          "exactly OPTIONS as bootargs (imported from a file on the SD card, never typed); "
          "refused: control characters, text that is not valid, more than 12,387 bytes of "
          "UTF-8 (the Pi's device tree has far less room than QEMU's virt board)",
          STANDARD_BOOT_STATUS, "Booting a Raspberry Pi 3's U-Boot in QEMU...",
          example="hello there", silence=RPI3_SILENCE),
    SetUp("disk", "EDK2 booting the disk image from removable media (a virtio disk)",
          EDK2_PACKAGES + DISK_PACKAGES, VIRT, ("-bios", EDK2), removable_media,
          {"medium": "virtio", "firmware": "edk2"}, NO_OPTIONS, BOOT_MANAGER_STATUS,
          "Booting EDK2 from removable media in QEMU...", silence=EDK2_SILENCE,
          screen=VIRTIO_GPU),
    SetUp("usb", "EDK2 booting the disk image from a USB stick (XHCI)",
          EDK2_PACKAGES + DISK_PACKAGES, VIRT, ("-bios", EDK2), removable_media,
          {"medium": "usb-xhci", "firmware": "edk2"}, NO_OPTIONS, BOOT_MANAGER_STATUS,
          "Booting EDK2 from a USB stick in QEMU...", silence=EDK2_SILENCE,
          screen=VIRTIO_GPU),
    SetUp("secure-boot", "EDK2 enforcing Secure Boot with the firmware's test keys, the disk "
          "image from removable media (unsigned images are refused)",
          EDK2_PACKAGES + DISK_PACKAGES,
          VIRT, SNAKEOIL_KEYS,
          removable_media, {"medium": "virtio", "firmware": "edk2"}, NO_OPTIONS,
          BOOT_MANAGER_STATUS, "Booting EDK2 with Secure Boot from removable media in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU),
    SetUp("ms-keys", "EDK2 enforcing Secure Boot with Microsoft's keys, as most machines ship; "
          "it refuses the image signed with the test key", EDK2_PACKAGES + DISK_PACKAGES,
          VIRT, MICROSOFT_KEYS,
          removable_media, {"medium": "virtio", "firmware": "edk2"}, NO_OPTIONS,
          BOOT_MANAGER_STATUS, "Booting EDK2 with Microsoft's keys from removable media in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU),
    SetUp("shim", "Debian's Microsoft-signed shim as BOOTAA64.EFI with the image beside it as "
          "its second stage, on the Microsoft-keys firmware; shim refuses the image",
          EDK2_PACKAGES + DISK_PACKAGES,
          VIRT, MICROSOFT_KEYS,
          removable_media, {"medium": "virtio", "firmware": "edk2", "shim": SHIM}, NO_OPTIONS,
          BOOT_MANAGER_STATUS, "Booting shim on EDK2 with Microsoft's keys in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU),
    SetUp("boot-entry", "EDK2 with a variable store starting the image from a Boot#### entry "
          "that a first boot wrote with the shell's bcfg, after a reset",
          EDK2_PACKAGES, VIRT, WITH_VARIABLES, boot_entry, {"data": "text"},
          "the entry's optional data, as an installer writes it: OPTIONS as UCS-2 text "
          "ending in a NUL; refused: non-ASCII (EDK2's serial console shows it as ?), "
          "control characters, text that is not valid, more than 7,994 bytes of data "
          "(what the variable store takes for the entry)",
          BOOT_MANAGER_STATUS, "Booting EDK2 from a boot entry in QEMU...",
          example="hello there", silence=EDK2_SILENCE),
    SetUp("boot-entry-data", "the same boot entry with binary optional data: OPTIONS are "
          "hexadecimal bytes, given to the image as they are, with no NUL",
          EDK2_PACKAGES, VIRT, WITH_VARIABLES, boot_entry, {"data": "hex"},
          "OPTIONS as hexadecimal digits (blanks between bytes allowed), exactly those bytes; "
          "refused: anything else, an empty text, more than 7,994 bytes",
          BOOT_MANAGER_STATUS, "Booting EDK2 from a boot entry with binary data in QEMU...",
          example="68 00 69 00 20 00 74 00 68 00 65 00 72 00 65 00", silence=EDK2_SILENCE),
)

GRUB_SET_UPS = (
    SetUp("grub", "EDK2 booting Debian's signed GRUB from removable media (a virtio disk); "
          "a GRUB menu entry starts the image with chainloader and the load options",
          EDK2_PACKAGES + DISK_PACKAGES, VIRT, ("-bios", EDK2), grub,
          {"medium": "virtio", "firmware": "edk2"},
          GRUB_CARRIES, GRUB_STATUS, "Booting GRUB on EDK2 in QEMU...",
          example="hello there", silence=EDK2_SILENCE, screen=VIRTIO_GPU),
    SetUp("uboot-grub", "U-Boot's standard boot finding Debian's signed GRUB on a virtio "
          "disk, nothing typed, as Debian boots on Arm boards with U-Boot; GRUB starts the "
          "image with the load options", UBOOT_PACKAGES + DISK_PACKAGES, VIRT,
          ("-bios", UBOOT), grub,
          {"medium": "virtio", "firmware": "uboot"},
          GRUB_CARRIES, GRUB_STATUS, "Booting GRUB on U-Boot in QEMU...",
          example="hello there", silence=UBOOT_STANDARD_BOOT_SILENCE),
    SetUp("rpi3-grub", "a Raspberry Pi 3 (raspi3b) whose U-Boot's standard boot finds "
          "Debian's signed GRUB on the SD card once kernel_addr_r is moved (typed at its "
          "prompt: at 0x80000, GRUB would overwrite U-Boot's device tree); GRUB starts the "
          "image with the load options", RPI3_PACKAGES + DISK_PACKAGES, RASPI3B,
          ("-kernel", UBOOT_RPI3), grub,
          {"medium": "sd", "firmware": "uboot", "prompt": b"U-Boot> ",
           "typed": "setenv kernel_addr_r 0x01000000; run bootcmd"},
          GRUB_CARRIES, GRUB_STATUS, "Booting GRUB on a Raspberry Pi 3's U-Boot in QEMU...",
          example="hello there", silence=RPI3_SILENCE, screen=()),
)
SET_UPS += GRUB_SET_UPS + (
    SetUp("menu-disk", "EDK2 booting the menu disk (make menu-disk) from removable media: "
          "GRUB's menu starts \"Firmware report\" by itself after its countdown",
          EDK2_PACKAGES + DISK_PACKAGES, VIRT, ("-bios", EDK2), grub,
          {"medium": "virtio", "firmware": "edk2", "menu": True},
          "no load options (the menu's entry passes none; in GRUB's menu, e changes them)",
          "GRUB's `$?` after `boot`, as on grub, which the menu's entry says on a line with "
          "the runner's marker (loaded from an environment block the runner puts beside "
          "grub.cfg on a copy of the disk); GRUB hides the code of any status but "
          "EFI_SUCCESS", "Booting the menu disk on EDK2 in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU),
)

# What making an installed system takes besides the disk tools: building the package
# (dpkg-dev), the partition table (fdisk's sfdisk), the root file system (e2fsprogs), and
# running the package's GRUB script (grub-common's grub-mkconfig_lib, in bubblewrap).
INSTALLED_PACKAGES = ("dpkg-dev", "fdisk", "e2fsprogs", "grub-common", "bubblewrap")
INSTALLED_CARRIES = "no load options (the installed package's menu entry passes none)"
# The line the menu disk's and the installed package's entries print after the image.
RETURN_LINE = "Press Esc to return to the menu."
INSTALLED_STATUS = ("GRUB's `$?` after `boot`, which the package's entry says on a line with "
                    "the runner's marker (loaded from /boot/grub/grubenv, which the runner "
                    "writes on a copy of the disk); 0 only for EFI_SUCCESS (GRUB never "
                    "shows the status code)")

INSTALLED_SET_UPS = (
    SetUp("installed", "EDK2 booting a disk laid out as an installed Debian arm64 machine "
          "with the package installed; GRUB's menu entry \"Firmware report\", picked with "
          "Enter, starts the image from /boot, and Esc brings the menu back",
          EDK2_PACKAGES + DISK_PACKAGES + INSTALLED_PACKAGES, VIRT, ("-bios", EDK2),
          installed_system, {"medium": "virtio"}, INSTALLED_CARRIES, INSTALLED_STATUS,
          "Booting an installed system on EDK2 in QEMU...", silence=EDK2_SILENCE),
    SetUp("uboot-installed", "the same installed system on U-Boot, whose standard boot finds "
          "GRUB with nothing typed", UBOOT_PACKAGES + DISK_PACKAGES + INSTALLED_PACKAGES, VIRT,
          ("-bios", UBOOT), installed_system, {"medium": "virtio"}, INSTALLED_CARRIES,
          INSTALLED_STATUS, "Booting an installed system on U-Boot in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE),
)
SET_UPS += INSTALLED_SET_UPS

BY_NAME = {setup.name: setup for setup in SET_UPS}
