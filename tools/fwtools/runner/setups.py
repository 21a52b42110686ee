# SPDX-License-Identifier: MIT
"""Every firmware set-up the image is booted on, one entry each.

A set-up is data, given by keyword: the board and the firmware QEMU runs and its family
(EDK2 or U-Boot), the Debian packages and files they come from, the boot path that brings
the image to the firmware (a module of paths/: edk2_shell, uboot, edk2_kernel,
removable_media, boot_entry, grub, installed_system, boot_loader, uboot_boot_manager,
uboot_dhcp, network_boot, each with the same `check_options(setup, options)` and
`run(setup, target, options, ...)`), that path's settings (its own frozen dataclass
below), what its consumers ask of it (does its firmware check signatures, can a LAVA lab
run it), and lines for people: which load options it carries, and how it reads the
image's exit status. tools/run-firmware, `make run FIRMWARE=...`, its --help, the boot
tests and `make matrix` all read this table; a new set-up is a new entry.
"""
import dataclasses
import importlib.util
import pathlib
import sys
import threading
import types

from . import packages, paths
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
    """The boot path module paths.`name`, the one in sys.modules if it has been imported,
    else one that loads when first used. Either way every importer gets the same object,
    so it is the same module as a plain import gives."""
    full = f"{paths.__name__}.{name}"
    with _LOADING:
        if full in sys.modules:
            return sys.modules[full]
        spec = importlib.util.find_spec(full)
        module = importlib.util.module_from_spec(spec)
        module.__class__ = _BootPathModule
        sys.modules[full] = module
        setattr(paths, name, module)
        return module


boot_entry = _boot_path("boot_entry")
boot_loader = _boot_path("boot_loader")
edk2_kernel = _boot_path("edk2_kernel")
edk2_shell = _boot_path("edk2_shell")
grub = _boot_path("grub")
installed_system = _boot_path("installed_system")
network_boot = _boot_path("network_boot")
removable_media = _boot_path("removable_media")
uboot = _boot_path("uboot")
uboot_boot_manager = _boot_path("uboot_boot_manager")
uboot_dhcp = _boot_path("uboot_dhcp")

EDK2 = pathlib.Path("/usr/share/qemu-efi-aarch64/QEMU_EFI.fd")
AAVMF = pathlib.Path("/usr/share/AAVMF")
UBOOT = pathlib.Path("/usr/lib/u-boot/qemu_arm64/u-boot.bin")
UBOOT_RPI3 = pathlib.Path("/usr/lib/u-boot/rpi_3/u-boot.bin")
# Debian's Microsoft-signed shim for arm64, unpacked from its package into build/ by
# `make run FIRMWARE=shim` and `make test` (packages.mk says why it is not installed).
(SHIM_PACKAGE,) = packages.named("SHIM_PACKAGE")
SHIM = packages.unpacked_file("SHIM")

VIRT = ("-M", "virt", "-cpu", "cortex-a57", "-m", "256", "-nographic", "-net", "none")
VIRT_DEVICE_TREE = ("-M", "virt,acpi=off", "-cpu", "cortex-a57", "-m", "256",
                    "-nographic", "-net", "none")
# The Raspberry Pi 3's console is its second UART (the mini UART); the first is dropped.
# Its four cores run in one host thread: U-Boot parks three of them in a loop, which with
# a thread each kept four host cores busy for the same boot time.
RASPI3B = ("-M", "raspi3b", "-accel", "tcg,thread=single", "-serial", "null",
           "-serial", "stdio", "-display", "none")

EDK2_PACKAGES = packages.named("EDK2_PACKAGES")
UBOOT_PACKAGES = packages.named("UBOOT_PACKAGES")
RPI3_PACKAGES = packages.named("RPI3_PACKAGES")
# A graphical console for the virt board, which EDK2 and GRUB draw on, in a PCI slot of
# its own so that the disks keep their device paths (U-Boot's build
# for the board has no driver for it; the Raspberry Pi 3 has a framebuffer of its own).
VIRTIO_GPU = ("-device", "virtio-gpu-pci,addr=0x9")
DISK_PACKAGES = packages.named("DISK_PACKAGES")
MENU_DISK_PACKAGES = packages.named("MENU_DISK_PACKAGES")


def _one_of(value, allowed, what):
    if value not in allowed:
        raise ValueError(f"{what} {value!r} is none of {', '.join(map(repr, allowed))}")


# Each boot path's settings, one frozen dataclass per path: an unknown or missing name is
# an error when the table is made.
@dataclasses.dataclass(frozen=True)
class PathSettings:
    """What every boot path's settings tell besides their own fields."""

    @property
    def boots_a_disk(self) -> bool:
        """The path boots a whole disk image, which run-firmware --disk can give."""
        return False


@dataclasses.dataclass(frozen=True)
class Edk2Shell(PathSettings):
    """edk2_shell: the image on a virtual FAT drive, run by startup.nsh; nothing to set."""


@dataclasses.dataclass(frozen=True)
class Edk2Kernel(PathSettings):
    """edk2_kernel: the image given with -kernel; nothing to set."""


@dataclasses.dataclass(frozen=True)
class UbootPrompt(PathSettings):
    """uboot: bootefi typed at U-Boot's `prompt`. medium: "fat" (a virtual FAT drive),
    "sd" (the removable-media disk as an SD card) or "tftp" (QEMU's TFTP server, over
    the network card `nic`); bootargs_limit: the most bytes of
    UTF-8 bootargs held with the image still started; poweroff: U-Boot has a poweroff
    command, typed after the image."""
    medium: str
    prompt: bytes
    bootargs_limit: int
    poweroff: bool = False
    nic: str | None = None

    def __post_init__(self):
        _one_of(self.medium, ("fat", "sd", "tftp"), "U-Boot's medium")
        if (self.nic is None) == (self.medium == "tftp"):
            raise ValueError("a network card is given for U-Boot's medium tftp, and for no "
                             f"other: medium {self.medium!r}, nic {self.nic!r}")


MEDIA = ("virtio", "usb-ehci", "usb-xhci", "sd")


@dataclasses.dataclass(frozen=True)
class RemovableMedia(PathSettings):
    """removable_media: the disk attached as `medium` (MEDIA), found with nothing typed.
    prompt: U-Boot's prompt, for a U-Boot family set-up; shim: Debian's shim, started as
    BOOTAA64.EFI with the image as its second stage."""
    medium: str
    prompt: bytes | None = None
    shim: pathlib.Path | None = None

    def __post_init__(self):
        _one_of(self.medium, MEDIA, "a removable medium")

    @property
    def boots_a_disk(self) -> bool:
        return True


@dataclasses.dataclass(frozen=True)
class UbootDhcp(PathSettings):
    """uboot_dhcp: U-Boot's standard boot fetching the image over DHCP and TFTP, through
    the network card `nic` (a -device value without netdev=) on QEMU's user network;
    prompt: U-Boot's prompt."""
    nic: str
    prompt: bytes


@dataclasses.dataclass(frozen=True)
class BootEntry(PathSettings):
    """boot_entry: the entry's optional data, "text" (UCS-2 ending in a NUL) or "hex"
    (the bytes given)."""
    data: str

    def __post_init__(self):
        _one_of(self.data, ("text", "hex"), "a boot entry's data")


@dataclasses.dataclass(frozen=True)
class UbootBootManager(PathSettings):
    """uboot_boot_manager: the entry's optional data, "text" (UCS-2 ending in a NUL) or
    "hex" (the bytes given); data_limit: the most bytes of it U-Boot's variable store took
    beside the rest of the entry and BootOrder; prompt: U-Boot's prompt; after_image: the
    lines U-Boot's standard boot prints after the boot manager's image returned, whatever
    its status, before its prompt (its other boot targets finding nothing)."""
    data: str
    data_limit: int
    prompt: bytes
    after_image: tuple

    def __post_init__(self):
        _one_of(self.data, ("text", "hex"), "a boot entry's data")
        if not self.after_image:
            raise ValueError("U-Boot's lines after the boot manager's image are needed")


@dataclasses.dataclass(frozen=True)
class Grub(PathSettings):
    """grub: GRUB's disk attached as `medium` (MEDIA), or "tftp": Debian's netboot GRUB,
    its grub.cfg and the image served by QEMU's TFTP server to the firmware's PXE boot;
    prompt and typed: U-Boot's prompt and the line typed at it before its standard boot,
    if one is; menu: the menu disk, whose own entry starts the image."""
    medium: str
    prompt: bytes | None = None
    typed: str | None = None
    menu: bool = False

    def __post_init__(self):
        _one_of(self.medium, MEDIA + ("tftp",), "GRUB's medium")

    @property
    def boots_a_disk(self) -> bool:
        return self.menu


@dataclasses.dataclass(frozen=True)
class InstalledSystem(PathSettings):
    """installed_system: the installed machine's disk attached as `medium` (MEDIA)."""
    medium: str

    def __post_init__(self):
        _one_of(self.medium, MEDIA, "the installed system's medium")

    @property
    def boots_a_disk(self) -> bool:
        return True


@dataclasses.dataclass(frozen=True)
class BootLoader(PathSettings):
    """boot_loader: another distribution's boot loader, `loader` one of LOADERS
    (systemd-boot, rEFInd, EFI Boot Guard), from removable media attached as `medium`
    (MEDIA); it starts the image with the load options from the configuration the
    runner writes. prompt: U-Boot's prompt, for a U-Boot family set-up."""
    loader: str
    medium: str = "virtio"
    prompt: bytes | None = None

    def __post_init__(self):
        _one_of(self.loader, LOADERS, "a boot loader")
        _one_of(self.medium, MEDIA, "the loader's medium")


LOADERS = ("systemd-boot", "refind", "boot-guard")


@dataclasses.dataclass(frozen=True)
class NetworkBoot(PathSettings):
    """network_boot: the firmware's own network boot option for `protocol`, "tftp" (PXE
    over IPv4) or "http" (HTTP boot over IPv4)."""
    protocol: str

    def __post_init__(self):
        _one_of(self.protocol, ("tftp", "http"), "a network boot's protocol")


FAMILIES = ("edk2", "uboot")


@dataclasses.dataclass(frozen=True)
class SignatureCheck:
    """A firmware that enforces Secure Boot. keys: whose keys it holds; test_key_boots:
    it boots the image signed with the firmware's test key (make sign)."""
    keys: str
    test_key_boots: bool


@dataclasses.dataclass(frozen=True)
class LabRun:
    """How LAVA's qemu device type runs a set-up's boot path, as the path says it.

    deploys:   what the job deploys beside the firmware: "shell disk", "removable disk",
               "signed disk", "sd card", "bootefi sd card", "bootefi tftp folder" (a tar
               archive of the folder QEMU's TFTP server serves, with a boot script),
               "tftp folder" (the same with the image alone, offered as the DHCP boot
               file), or "kernel" (the image itself, given with -kernel and its load
               options with -append);
    disk_args: QEMU's arguments attaching a deployed disk, "{disk}" standing for its file
               (for an archive, the folder LAVA unpacks it into);
    reads:     how the console tells the status: "edk2 shell", "edk2 boot manager",
               "edk2 network boot manager" (its network option's account), "edk2 kernel",
               "uboot bootefi" or "uboot standard boot";
    how:       said in brackets after the set-up's name in the job's name, if anything.
    """
    deploys: str
    reads: str
    disk_args: tuple = ()
    how: str = ""


@dataclasses.dataclass(frozen=True, kw_only=True)
class SetUp:
    """One firmware set-up.

    name, description: the FIRMWARE= value and one line about it;
    packages:          the Debian packages it needs (NAME:ARCH for another architecture's);
    machine:           QEMU's board, CPU, memory and console arguments;
    board_firmware:    the firmware QEMU's board runs: (OPTION, FILE), a file given with
                       -bios, or -kernel for a board whose loader takes it so; or Pflash;
    family:            the firmware's family, "edk2" or "uboot";
    boot_path:         the boot path module, how the image reaches the firmware;
    settings:          that path's settings for this set-up (the path's dataclass above);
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
    signature_check:   None, or how its firmware checks the image's signature;
    no_lava_job:       why a LAVA lab cannot run it as it is; empty if one can (its boot
                       path's lab_run says how);
    lava_board:        the LAVA device type of a real board that runs it too (its job
                       NAME-board.yaml), if any.
    """
    name: str
    description: str
    packages: tuple
    machine: tuple
    board_firmware: tuple | Pflash
    family: str
    boot_path: types.ModuleType
    settings: PathSettings
    carries: str
    status: str
    booting: str
    example: str = ""
    warm: bool = False
    silence: float = 0.0
    device_timeouts: float = 0.0
    screen: tuple | None = None
    signature_check: SignatureCheck | None = None
    no_lava_job: str = ""
    lava_board: str = ""

    def __post_init__(self):
        _one_of(self.family, FAMILIES, f"{self.name}: the firmware family")

    @property
    def files(self):
        """The firmware files it needs, from its packages."""
        return qemu_files(self.board_firmware)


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
BOOTEFI_STATUS = ("U-Boot's \"## Application failed, r = N\" line (N without its top bit); "
                  "none means EFI_SUCCESS")
STANDARD_BOOT_STATUS = ("U-Boot's \"## Application failed, r = N\" line (N without its top "
                        "bit) right before its last \"EFI LOAD FAILED: continuing...\" once "
                        "U-Boot has echoed a line with a marker made for the boot at its "
                        "prompt (the image cannot run then); none means EFI_SUCCESS")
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

# Why a LAVA lab cannot run some set-ups as they are.
NO_LAVA_BOOT_ENTRY = ("the entry is written by a first boot with the shell's bcfg and "
                      "started after a reset, two boots that one monitor cannot drive")
# The GRUB set-ups have no job written yet: their disks (GRUB, a menu, the image) are not
# among the artifacts, and no monitor reads GRUB's lines.
BOOT_GUARD_PACKAGES = packages.named("BOOT_GUARD_PACKAGES")
SYSTEMD_BOOT_CARRIES = ("exactly OPTIONS, the entry's options line (UTF-8, which arrives on "
                        "U-Boot); refused: blanks at either end (systemd-boot drops them), "
                        "text that starts and ends with a double quote (it takes what is "
                        "inside), non-ASCII on EDK2 (its console shows ?), control characters "
                        "but tabs, text that is not valid, more than 131,071 characters (the "
                        "most Linux passes in one argument; systemd-boot carried 4 MiB)")
SYSTEMD_BOOT_FAILURE = ("\"Failed to execute TITLE (PATH): STATUS\", the status by name, "
                        "which holds the marker too")
REFIND_CARRIES = ("exactly OPTIONS, the entry's quoted options; refused: a double quote "
                  "(rEFInd's configuration cannot write one inside quotes), non-ASCII (rEFInd "
                  "makes a character of each byte of the UTF-8), "
                  "control characters but tabs, text that is not valid, more than 131,071 "
                  "characters (the most Linux passes in one argument; rEFInd carried 16 MiB)")
REFIND_FAILURE = ("\"Error: STATUS returned from FILE\" right before its menu (a successful "
                  "image whose last line is exactly that reads as that failure)")
BOOT_GUARD_CARRIES = ("exactly OPTIONS as its kernel arguments, written by bg_setenv; refused: "
                      "non-ASCII (bg_setenv makes a character of each byte of the UTF-8), "
                      "control characters but tabs, text that is not valid, more than 254 "
                      "characters (bg_setenv takes 255, and Boot Guard then drops the last)")
NO_LAVA_GRUB = ("no job is written yet for GRUB's boot path: its disk is not among the "
                "artifacts and no monitor reads GRUB's lines")
NO_LAVA_INSTALLED = ("GRUB's menu waits for Enter on the \"Firmware report\" entry and, "
                     "after the report, for Esc, which a monitor cannot press")

SET_UPS = (
    SetUp(name="edk2",
          description="EDK2 UEFI shell, startup.nsh on a virtual FAT drive (board with ACPI)",
          packages=EDK2_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2), family="edk2",
          boot_path=edk2_shell, settings=Edk2Shell(),
          carries=SHELL_CARRIES, status=SHELL_STATUS, booting="Booting EDK2 in QEMU...",
          example="hello there", warm=True, silence=EDK2_SILENCE),
    SetUp(name="edk2-dt",
          description="the same with -M virt,acpi=off (device tree instead of ACPI)",
          packages=EDK2_PACKAGES, machine=VIRT_DEVICE_TREE, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=edk2_shell, settings=Edk2Shell(),
          carries=SHELL_CARRIES, status=SHELL_STATUS,
          booting="Booting EDK2 (device tree) in QEMU...",
          example="hello there", warm=True, silence=EDK2_SILENCE),
    SetUp(name="edk2-kernel",
          description="EDK2 starting the image through QEMU's -kernel and -append",
          packages=EDK2_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2), family="edk2",
          boot_path=edk2_kernel, settings=Edk2Kernel(),
          carries="exactly OPTIONS (one -append argument); refused: non-ASCII, control "
                  "characters, text that is not valid, more than 131,071 characters (the "
                  "most Linux passes in one program argument)",
          status="none: EDK2 prints no status for a -kernel image; a run counts as "
                 "EFI_SUCCESS when the report ends as only a successful run ends",
          booting="Booting EDK2 with -kernel in QEMU...",
          example="hello there", silence=0.2),
    SetUp(name="uboot",
          description="U-Boot: the image loaded from a virtual FAT disk and started with "
                      "bootefi",
          packages=UBOOT_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=uboot,
          settings=UbootPrompt(medium="fat", prompt=b"=> ", poweroff=True,
                               bootargs_limit=1_053_663),
          carries="exactly OPTIONS as bootargs (imported from a file, never typed); refused: "
                  "control characters, text that is not valid, more than 1,053,663 bytes of "
                  "UTF-8 (bootefi then cannot build the device tree)",
          status=BOOTEFI_STATUS, booting="Booting U-Boot in QEMU...",
          example="hello there", silence=0.3,
          no_lava_job="the qemu device type types nothing at U-Boot's prompt; the bootefi "
                      "path has its jobs on the Raspberry Pi 3 (rpi3-bootefi), and U-Boot on "
                      "QEMU its job from a disk (uboot-disk)"),
    SetUp(name="uboot-disk",
          description="U-Boot's standard boot finding the disk image on a virtio disk, "
                      "nothing typed",
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=removable_media,
          settings=RemovableMedia(medium="virtio", prompt=b"=> "),
          carries=NO_OPTIONS, status=STANDARD_BOOT_STATUS,
          booting="Booting U-Boot from a virtio disk in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE),
    SetUp(name="uboot-usb",
          description="U-Boot's standard boot finding the disk image on a USB stick (EHCI), "
                      "nothing typed",
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=removable_media,
          settings=RemovableMedia(medium="usb-ehci", prompt=b"=> "),
          carries=NO_OPTIONS, status=STANDARD_BOOT_STATUS,
          booting="Booting U-Boot from a USB stick in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE, device_timeouts=UBOOT_USB_STORAGE_TIMEOUTS),
    SetUp(name="rpi3",
          description="a Raspberry Pi 3 (raspi3b) with Debian's U-Boot for it, the disk image "
                      "as its SD card, found by its standard boot",
          packages=RPI3_PACKAGES + DISK_PACKAGES, machine=RASPI3B,
          board_firmware=("-kernel", UBOOT_RPI3), family="uboot", boot_path=removable_media,
          settings=RemovableMedia(medium="sd", prompt=b"U-Boot> "),
          carries=NO_OPTIONS, status=STANDARD_BOOT_STATUS,
          booting="Booting a Raspberry Pi 3's U-Boot from its SD card in QEMU...",
          silence=RPI3_SILENCE, screen=()),
    SetUp(name="rpi3-bootefi",
          description="the same Raspberry Pi 3, the image started from U-Boot's prompt with "
                      "bootefi",
          packages=RPI3_PACKAGES + DISK_PACKAGES, machine=RASPI3B,
          board_firmware=("-kernel", UBOOT_RPI3), family="uboot", boot_path=uboot,
          settings=UbootPrompt(medium="sd", prompt=b"U-Boot> ", bootargs_limit=12_387),
          carries="exactly OPTIONS as bootargs (imported from a file on the SD card, never "
                  "typed); refused: control characters, text that is not valid, more than "
                  "12,387 bytes of UTF-8 (the Pi's device tree has far less room than QEMU's "
                  "virt board)",
          status=BOOTEFI_STATUS, booting="Booting a Raspberry Pi 3's U-Boot in QEMU...",
          example="hello there", silence=RPI3_SILENCE, lava_board="bcm2837-rpi-3-b"),
    SetUp(name="disk",
          description="EDK2 booting the disk image from removable media (a virtio disk)",
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=removable_media, settings=RemovableMedia(medium="virtio"),
          carries=NO_OPTIONS, status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 from removable media in QEMU...", silence=EDK2_SILENCE,
          screen=VIRTIO_GPU),
    SetUp(name="usb",
          description="EDK2 booting the disk image from a USB stick (XHCI)",
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=removable_media, settings=RemovableMedia(medium="usb-xhci"),
          carries=NO_OPTIONS, status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 from a USB stick in QEMU...", silence=EDK2_SILENCE,
          screen=VIRTIO_GPU),
    SetUp(name="secure-boot",
          description="EDK2 enforcing Secure Boot with the firmware's test keys, the disk "
                      "image from removable media (unsigned images are refused)",
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=SNAKEOIL_KEYS,
          family="edk2", boot_path=removable_media, settings=RemovableMedia(medium="virtio"),
          carries=NO_OPTIONS, status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 with Secure Boot from removable media in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU,
          signature_check=SignatureCheck(keys="the firmware's test key", test_key_boots=True)),
    SetUp(name="ms-keys",
          description="EDK2 enforcing Secure Boot with Microsoft's keys, as most machines "
                      "ship; it refuses the image signed with the test key",
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=MICROSOFT_KEYS,
          family="edk2", boot_path=removable_media, settings=RemovableMedia(medium="virtio"),
          carries=NO_OPTIONS, status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 with Microsoft's keys from removable media in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU,
          signature_check=SignatureCheck(keys="Microsoft's keys", test_key_boots=False)),
    SetUp(name="shim",
          description="Debian's Microsoft-signed shim as BOOTAA64.EFI with the image beside "
                      "it as its second stage, on the Microsoft-keys firmware; shim refuses "
                      "the image",
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=MICROSOFT_KEYS,
          family="edk2", boot_path=removable_media,
          settings=RemovableMedia(medium="virtio", shim=SHIM),
          carries=NO_OPTIONS, status=BOOT_MANAGER_STATUS,
          booting="Booting shim on EDK2 with Microsoft's keys in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU,
          no_lava_job="shim's message box waits for a key, which a monitor cannot press, "
                      "and shim refuses this image whatever is pressed"),
    SetUp(name="boot-entry",
          description="EDK2 with a variable store starting the image from a Boot#### entry "
                      "that a first boot wrote with the shell's bcfg, after a reset",
          packages=EDK2_PACKAGES, machine=VIRT, board_firmware=WITH_VARIABLES, family="edk2",
          boot_path=boot_entry, settings=BootEntry(data="text"),
          carries="the entry's optional data, as an installer writes it: OPTIONS as UCS-2 "
                  "text ending in a NUL; refused: non-ASCII (EDK2's serial console shows it "
                  "as ?), control characters, text that is not valid, more than 7,994 bytes "
                  "of data (what the variable store takes for the entry)",
          status=BOOT_MANAGER_STATUS, booting="Booting EDK2 from a boot entry in QEMU...",
          example="hello there", silence=EDK2_SILENCE, no_lava_job=NO_LAVA_BOOT_ENTRY),
    SetUp(name="boot-entry-data",
          description="the same boot entry with binary optional data: OPTIONS are "
                      "hexadecimal bytes, given to the image as they are, with no NUL",
          packages=EDK2_PACKAGES, machine=VIRT, board_firmware=WITH_VARIABLES, family="edk2",
          boot_path=boot_entry, settings=BootEntry(data="hex"),
          carries="OPTIONS as hexadecimal digits (blanks between bytes allowed), exactly "
                  "those bytes; refused: anything else, an empty text, more than 7,994 bytes",
          status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 from a boot entry with binary data in QEMU...",
          example="68 00 69 00 20 00 74 00 68 00 65 00 72 00 65 00", silence=EDK2_SILENCE,
          no_lava_job=NO_LAVA_BOOT_ENTRY),
)

# U-Boot's own UEFI boot manager (uboot_boot_manager). What its standard boot prints once
# the boot manager's image has returned, whatever its status, read off this U-Boot's
# console: its other boot targets, each finding nothing, before its prompt.
UBOOT_AFTER_BOOT_MANAGER = ("", "Device 0: unknown device", "starting USB...",
                            "No working controllers found", "No ethernet found.",
                            "No ethernet found.")
# The most optional data of the runner's entry (128 bytes of attributes, description and
# device path besides) that U-Boot still held after the reset, with BootOrder: one byte
# more and `setenv -e` took both, but after the reset its boot manager said "EFI boot
# manager: Cannot load any image" (ubootefi.var was not read back); from 15,503 bytes
# `setenv -e` itself said "## Failed to set EFI variable (out of memory)".
UBOOT_ENTRY_DATA_LIMIT = 15_438
UBOOT_BOOT_MANAGER_STATUS = (
    "U-Boot's \"## Application failed, r = N\" line (N without its top bit) right after "
    "the image, before the lines its standard boot prints as it goes on, once U-Boot has "
    "echoed a line with a marker made for the boot at its prompt (the image cannot run "
    "then); none means EFI_SUCCESS")
# Their consoles were silent for 1.0 s at most before the image (tools/benchmark-silence,
# 4 boots of each beside uboot-disk's, 12 at once, and 3 of each on 2 cores): the
# autoboot countdown's seconds, before the prompt and after the reset, as on uboot-disk;
# UBOOT_STANDARD_BOOT_SILENCE holds.
NO_LAVA_UBOOT_BOOT_ENTRY = ("the entry is written at U-Boot's prompt before the boot that "
                            "starts it, and the qemu device type types nothing there")
SET_UPS += (
    SetUp(name="uboot-boot-entry",
          description="U-Boot's own UEFI boot manager starting the image from a Boot0001 "
                      "entry written as an installer writes it (with setenv -e at U-Boot's "
                      "prompt, kept in ubootefi.var on the disk), after a reset with "
                      "nothing typed",
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=uboot_boot_manager,
          settings=UbootBootManager(data="text", data_limit=UBOOT_ENTRY_DATA_LIMIT,
                                    prompt=b"=> ", after_image=UBOOT_AFTER_BOOT_MANAGER),
          carries="the entry's optional data, as an installer writes it: OPTIONS as UCS-2 "
                  "text ending in a NUL (U-Boot's console shows text beyond ASCII); refused: "
                  "characters beyond U+FFFF, control characters, text that is not valid, "
                  "more than 15,438 bytes of data, 7,718 characters and the NUL (what U-Boot "
                  "reads back of the entry from its variable store after the reset)",
          status=UBOOT_BOOT_MANAGER_STATUS,
          booting="Booting U-Boot's boot manager from a boot entry in QEMU...",
          example="hello there", silence=UBOOT_STANDARD_BOOT_SILENCE,
          no_lava_job=NO_LAVA_UBOOT_BOOT_ENTRY),
    SetUp(name="uboot-boot-entry-data",
          description="the same U-Boot boot entry with binary optional data: OPTIONS are "
                      "hexadecimal bytes, given to the image as they are, with no NUL",
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=uboot_boot_manager,
          settings=UbootBootManager(data="hex", data_limit=UBOOT_ENTRY_DATA_LIMIT,
                                    prompt=b"=> ", after_image=UBOOT_AFTER_BOOT_MANAGER),
          carries="OPTIONS as hexadecimal digits (blanks between bytes allowed), exactly "
                  "those bytes; refused: anything else, an empty text, more than 15,438 bytes",
          status=UBOOT_BOOT_MANAGER_STATUS,
          booting="Booting U-Boot's boot manager from a boot entry with binary data in "
                  "QEMU...",
          example="68 00 69 00 20 00 74 00 68 00 65 00 72 00 65 00",
          silence=UBOOT_STANDARD_BOOT_SILENCE, no_lava_job=NO_LAVA_UBOOT_BOOT_ENTRY),
)

GRUB_SET_UPS = (
    SetUp(name="grub",
          description="EDK2 booting Debian's signed GRUB from removable media (a virtio "
                      "disk); a GRUB menu entry starts the image with chainloader and the "
                      "load options",
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=grub, settings=Grub(medium="virtio"),
          carries=GRUB_CARRIES, status=GRUB_STATUS, booting="Booting GRUB on EDK2 in QEMU...",
          example="hello there", silence=EDK2_SILENCE, screen=VIRTIO_GPU,
          no_lava_job=NO_LAVA_GRUB),
    SetUp(name="uboot-grub",
          description="U-Boot's standard boot finding Debian's signed GRUB on a virtio disk, "
                      "nothing typed, as Debian boots on Arm boards with U-Boot; GRUB starts "
                      "the image with the load options",
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=grub, settings=Grub(medium="virtio"),
          carries=GRUB_CARRIES, status=GRUB_STATUS, booting="Booting GRUB on U-Boot in QEMU...",
          example="hello there", silence=UBOOT_STANDARD_BOOT_SILENCE, no_lava_job=NO_LAVA_GRUB),
    SetUp(name="rpi3-grub",
          description="a Raspberry Pi 3 (raspi3b) whose U-Boot's standard boot finds Debian's "
                      "signed GRUB on the SD card once kernel_addr_r is moved (typed at its "
                      "prompt: at 0x80000, GRUB would overwrite U-Boot's device tree); GRUB "
                      "starts the image with the load options",
          packages=RPI3_PACKAGES + DISK_PACKAGES, machine=RASPI3B,
          board_firmware=("-kernel", UBOOT_RPI3), family="uboot", boot_path=grub,
          settings=Grub(medium="sd", prompt=b"U-Boot> ",
                        typed="setenv kernel_addr_r 0x01000000; run bootcmd"),
          carries=GRUB_CARRIES, status=GRUB_STATUS,
          booting="Booting GRUB on a Raspberry Pi 3's U-Boot in QEMU...",
          example="hello there", silence=RPI3_SILENCE, screen=(), no_lava_job=NO_LAVA_GRUB),
)
MENU_DISK_CARRIES = ("no load options (the menu's entry passes none; in GRUB's menu, e "
                     "changes them)")
MENU_DISK_STATUS = ("GRUB's `$?` after `boot`, as on grub, which the menu's entry says on a "
                    "line with the runner's marker (loaded from an environment block the "
                    "runner puts beside grub.cfg on a copy of the disk); GRUB hides the code "
                    "of any status but EFI_SUCCESS")
SET_UPS += GRUB_SET_UPS + (
    SetUp(name="menu-disk",
          description="EDK2 booting the menu disk (make menu-disk) from removable media: "
                      "GRUB's menu starts \"Firmware report\" by itself after its countdown",
          packages=EDK2_PACKAGES + MENU_DISK_PACKAGES, machine=VIRT,
          board_firmware=("-bios", EDK2), family="edk2", boot_path=grub,
          settings=Grub(medium="virtio", menu=True),
          carries=MENU_DISK_CARRIES, status=MENU_DISK_STATUS,
          booting="Booting the menu disk on EDK2 in QEMU...",
          silence=EDK2_SILENCE, screen=VIRTIO_GPU, no_lava_job=NO_LAVA_GRUB),
)

# The same menu disk as a Raspberry Pi 3's SD card, nothing typed: U-Boot's standard boot
# runs the disk's \boot.scr (menu-disk/boot.cmd) before it looks for GRUB, and the script
# moves kernel_addr_r where GRUB would overwrite U-Boot's device tree.
# Its longest silence is U-Boot reading GRUB, 4.3 MB, from the SD card: 1.7 s with 8 boots
# at once, 2.1 to 3.1 s with 24 (8 of them this set-up's) on 15 cores.
RPI3_MENU_DISK_SILENCE = 3.5
SET_UPS += (
    SetUp(name="rpi3-menu-disk",
          description="a Raspberry Pi 3 (raspi3b) with the menu disk (make menu-disk) as its "
                      "SD card, nothing typed: U-Boot's standard boot runs the disk's "
                      "boot.scr, which loads GRUB clear of U-Boot's device tree, and GRUB's "
                      "menu starts \"Firmware report\" by itself after its countdown",
          packages=RPI3_PACKAGES + MENU_DISK_PACKAGES, machine=RASPI3B,
          board_firmware=("-kernel", UBOOT_RPI3), family="uboot", boot_path=grub,
          settings=Grub(medium="sd", menu=True),
          carries=MENU_DISK_CARRIES, status=MENU_DISK_STATUS,
          booting="Booting the menu disk on a Raspberry Pi 3's U-Boot in QEMU...",
          silence=RPI3_MENU_DISK_SILENCE, screen=(), no_lava_job=NO_LAVA_GRUB),
)

# What making an installed system takes besides the disk tools: building the package
# (dpkg-dev), the partition table (fdisk's sfdisk), the root file system (e2fsprogs), and
# running the package's GRUB script (grub-common's grub-mkconfig_lib, in bubblewrap).
INSTALLED_PACKAGES = packages.named("DEB_PACKAGES") + packages.named("INSTALLED_DISK_PACKAGES")
INSTALLED_CARRIES = "no load options (the installed package's menu entry passes none)"
# The line the menu disk's and the installed package's entries print after the image.
RETURN_LINE = "Press Esc to return to the menu."
INSTALLED_STATUS = ("GRUB's `$?` after `boot`, which the package's entry says on a line with "
                    "the runner's marker (loaded from /boot/grub/grubenv, which the runner "
                    "writes on a copy of the disk); 0 only for EFI_SUCCESS (GRUB never "
                    "shows the status code)")

INSTALLED_SET_UPS = (
    SetUp(name="installed",
          description="EDK2 booting a disk laid out as an installed Debian arm64 machine with "
                      "the package installed; GRUB's menu entry \"Firmware report\", picked "
                      "with Enter, starts the image from /boot, and Esc brings the menu back",
          packages=EDK2_PACKAGES + DISK_PACKAGES + INSTALLED_PACKAGES, machine=VIRT,
          board_firmware=("-bios", EDK2), family="edk2", boot_path=installed_system,
          settings=InstalledSystem(medium="virtio"),
          carries=INSTALLED_CARRIES, status=INSTALLED_STATUS,
          booting="Booting an installed system on EDK2 in QEMU...", silence=EDK2_SILENCE,
          no_lava_job=NO_LAVA_INSTALLED),
    SetUp(name="uboot-installed",
          description="the same installed system on U-Boot, whose standard boot finds GRUB "
                      "with nothing typed",
          packages=UBOOT_PACKAGES + DISK_PACKAGES + INSTALLED_PACKAGES, machine=VIRT,
          board_firmware=("-bios", UBOOT), family="uboot", boot_path=installed_system,
          settings=InstalledSystem(medium="virtio"),
          carries=INSTALLED_CARRIES, status=INSTALLED_STATUS,
          booting="Booting an installed system on U-Boot in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE, no_lava_job=NO_LAVA_INSTALLED),
)
SET_UPS += INSTALLED_SET_UPS

# Other distributions' boot loaders (paths/boot_loader.py), each from Debian's arm64
# package, unpacked into build/.
CLEARS_SCREEN = ("; it clears the screen the moment the image returns: a serial console "
                 "keeps every line, a screen loses the report at once")
MENU_LOADER_STATUS = ("the loader's own account after the image, read once it shows the "
                      "runner's entry, whose title holds a marker made for the run, again: "
                      "{failure}; its menu drawn again with no such line is EFI_SUCCESS")
NO_LAVA_LOADER = ("the loader's disk is made for each run around a marker of its own in "
                  "the configuration, and no monitor reads the loader's lines")
LOADER_SET_UPS = (
    SetUp(name="systemd-boot",
          description="EDK2 booting Debian's systemd-boot from removable media; a loader "
                      "entry starts the image with its options line" + CLEARS_SCREEN,
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=boot_loader, settings=BootLoader(loader="systemd-boot"),
          carries=SYSTEMD_BOOT_CARRIES,
          status=MENU_LOADER_STATUS.format(failure=SYSTEMD_BOOT_FAILURE),
          booting="Booting systemd-boot on EDK2 in QEMU...", example="hello there",
          silence=EDK2_SILENCE, no_lava_job=NO_LAVA_LOADER),
    SetUp(name="uboot-systemd-boot",
          description="U-Boot's standard boot finding the same systemd-boot on a virtio "
                      "disk, nothing typed" + CLEARS_SCREEN,
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=boot_loader,
          settings=BootLoader(loader="systemd-boot", prompt=b"=> "),
          carries=SYSTEMD_BOOT_CARRIES,
          status=MENU_LOADER_STATUS.format(failure=SYSTEMD_BOOT_FAILURE),
          booting="Booting systemd-boot on U-Boot in QEMU...", example="hello there",
          silence=UBOOT_STANDARD_BOOT_SILENCE, no_lava_job=NO_LAVA_LOADER),
    SetUp(name="refind",
          description="EDK2 booting Debian's rEFInd from removable media; a written menu "
                      "entry starts the image with its options" + CLEARS_SCREEN,
          packages=EDK2_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=boot_loader, settings=BootLoader(loader="refind"),
          carries=REFIND_CARRIES, status=MENU_LOADER_STATUS.format(failure=REFIND_FAILURE),
          booting="Booting rEFInd on EDK2 in QEMU...", example="hello there",
          silence=EDK2_SILENCE, no_lava_job=NO_LAVA_LOADER),
    SetUp(name="uboot-refind",
          description="U-Boot's standard boot finding the same rEFInd on a virtio disk, "
                      "nothing typed" + CLEARS_SCREEN,
          packages=UBOOT_PACKAGES + DISK_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=boot_loader,
          settings=BootLoader(loader="refind", prompt=b"=> "),
          carries=REFIND_CARRIES, status=MENU_LOADER_STATUS.format(failure=REFIND_FAILURE),
          booting="Booting rEFInd on U-Boot in QEMU...", example="hello there",
          silence=UBOOT_STANDARD_BOOT_SILENCE, no_lava_job=NO_LAVA_LOADER),
    SetUp(name="boot-guard",
          description="EDK2 booting Debian's EFI Boot Guard from a GPT disk with two config "
                      "partitions (watchdog 0); it starts the image with its kernel "
                      "arguments as the load options",
          packages=EDK2_PACKAGES + DISK_PACKAGES + BOOT_GUARD_PACKAGES, machine=VIRT,
          board_firmware=("-bios", EDK2), family="edk2", boot_path=boot_loader,
          settings=BootLoader(loader="boot-guard"), carries=BOOT_GUARD_CARRIES,
          status=BOOT_MANAGER_STATUS + " (Boot Guard gives the firmware the image's status)",
          booting="Booting EFI Boot Guard on EDK2 in QEMU...", example="hello there",
          silence=EDK2_SILENCE, no_lava_job=NO_LAVA_LOADER),
    SetUp(name="uboot-boot-guard",
          description="U-Boot's standard boot finding the same EFI Boot Guard disk on a "
                      "virtio disk, nothing typed",
          packages=UBOOT_PACKAGES + DISK_PACKAGES + BOOT_GUARD_PACKAGES, machine=VIRT,
          board_firmware=("-bios", UBOOT), family="uboot", boot_path=boot_loader,
          settings=BootLoader(loader="boot-guard", prompt=b"=> "), carries=BOOT_GUARD_CARRIES,
          status=STANDARD_BOOT_STATUS + " (Boot Guard gives the firmware the image's status)",
          booting="Booting EFI Boot Guard on U-Boot in QEMU...", example="hello there",
          silence=UBOOT_STANDARD_BOOT_SILENCE, no_lava_job=NO_LAVA_LOADER),
)
SET_UPS += LOADER_SET_UPS
# U-Boot over QEMU's user network. The NIC is a virtio-net-device: U-Boot misreads a
# virtio-net-pci card's MAC address (52:54:00:12:34:56 became 52:52:52:52:52:52), and its
# e1000 driver reads it right but waits about a second for each of its first BOOTP
# broadcasts, where the virtio one is answered at its first.
UBOOT_NIC = "virtio-net-device"
UBOOT_NETWORK_SET_UPS = (
    SetUp(name="uboot-net",
          description="U-Boot's standard boot fetching the image over DHCP and TFTP from "
                      "QEMU's user network (a virtio-net-device card), nothing typed",
          packages=UBOOT_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=uboot_dhcp,
          settings=UbootDhcp(nic=UBOOT_NIC, prompt=b"=> "),
          carries="no load options (U-Boot's standard boot passes none to what it fetches)",
          status=("U-Boot's \"## Application failed, r = N\" line (N without its top bit) "
                  "right before its prompt, the image being its last boot command, once "
                  "U-Boot has echoed a line with a marker made for the boot at that prompt "
                  "(the image cannot run then); none means EFI_SUCCESS"),
          booting="Booting U-Boot from the network in QEMU...",
          silence=UBOOT_STANDARD_BOOT_SILENCE,
          no_lava_job="after a successful image U-Boot's network boot prints only its "
                      "prompt, no line a monitor could name the status case by (uboot-tftp's "
                      "job runs the same network boot, its boot script fetched first)"),
    SetUp(name="uboot-tftp",
          description="U-Boot: the image fetched over QEMU's user network with dhcp and "
                      "tftpboot typed at its prompt, and started with bootefi",
          packages=UBOOT_PACKAGES, machine=VIRT, board_firmware=("-bios", UBOOT),
          family="uboot", boot_path=uboot,
          settings=UbootPrompt(medium="tftp", prompt=b"=> ", poweroff=True,
                               bootargs_limit=1_053_663, nic=UBOOT_NIC),
          carries="exactly OPTIONS as bootargs (imported from a file fetched over TFTP, never "
                  "typed); refused: control characters, text that is not valid, more than "
                  "1,053,663 bytes of UTF-8 (bootefi then cannot build the device tree)",
          status=BOOTEFI_STATUS, booting="Booting U-Boot over TFTP in QEMU...",
          example="hello there", silence=0.3),
)
SET_UPS += UBOOT_NETWORK_SET_UPS
# EDK2's network boots: the virt board with a network card (network_boot adds it).
VIRT_NETWORK = tuple(arg for arg in VIRT if arg not in ("-net", "none"))
# Measured as above with these and `disk` four times each (16 boots at once): 5.9 to 6.3 s
# on the network set-ups (EDK2's silence after its banner, a little longer with a card to
# bring up), 5.4 to 5.6 s on disk.
EDK2_NETWORK_SILENCE = 6.5
NETWORK_CARRIES = "no load options (the firmware's network boot option passes none)"
NO_LAVA_HTTP_BOOT = ("the user network's forward to the HTTP server runs a program of the "
                     "runner's on the dispatcher, which a lab's dispatcher does not have")
NETWORK_SET_UPS = (
    SetUp(name="pxe",
          description="EDK2's PXE boot over IPv4: the image from QEMU's TFTP server on its "
                      "user network, nothing typed",
          packages=EDK2_PACKAGES, machine=VIRT_NETWORK, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=network_boot, settings=NetworkBoot(protocol="tftp"),
          carries=NETWORK_CARRIES, status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 over PXE in QEMU...", silence=EDK2_NETWORK_SILENCE),
    SetUp(name="http-boot",
          description="EDK2's HTTP boot over IPv4: the image from a URL the user network "
                      "forwards to a program serving the one file, nothing typed",
          packages=EDK2_PACKAGES, machine=VIRT_NETWORK, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=network_boot, settings=NetworkBoot(protocol="http"),
          carries=NETWORK_CARRIES, status=BOOT_MANAGER_STATUS,
          booting="Booting EDK2 over HTTP in QEMU...", silence=EDK2_NETWORK_SILENCE,
          no_lava_job=NO_LAVA_HTTP_BOOT),
)
SET_UPS += NETWORK_SET_UPS + (
    SetUp(name="grub-net",
          description="EDK2's PXE boot over IPv4 starting Debian's signed netboot GRUB from "
                      "QEMU's TFTP server; GRUB's grub.cfg, served too, starts the image "
                      "from there with chainloader and the load options",
          packages=EDK2_PACKAGES, machine=VIRT_NETWORK, board_firmware=("-bios", EDK2),
          family="edk2", boot_path=grub, settings=Grub(medium="tftp"),
          carries=GRUB_CARRIES, status=GRUB_STATUS,
          booting="Booting GRUB over PXE on EDK2 in QEMU...",
          example="hello there", silence=EDK2_NETWORK_SILENCE, no_lava_job=NO_LAVA_GRUB),
)

BY_NAME = {setup.name: setup for setup in SET_UPS}
