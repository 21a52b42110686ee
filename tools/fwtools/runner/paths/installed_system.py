# SPDX-License-Identifier: MIT
"""Booting the image as a Debian arm64 machine with the fwreport package installed starts
it: the firmware boots GRUB from the disk's EFI system partition, and a person picks
"Firmware report" in GRUB's menu.

The disk (installed_disk) is laid out as an installed system: Debian's signed GRUB as
\\EFI\\debian\\grubaa64.efi and \\EFI\\BOOT\\BOOTAA64.EFI, and an ext4 root file system
holding the package's files and the /boot/grub/grub.cfg that its /etc/grub.d script
wrote. A target's disk is booted as it is; for a target's image the package is the one
`make deb` built with that image in place of its own (debian_package.with_image), and the
disk is made from it.
Both firmware find GRUB with nothing typed: EDK2 as removable media, U-Boot's standard
boot the same way.

The menu entry is the package's, not the runner's, so the runner follows what a person
sees on the console, and what the entry says for it alone:

- GRUB draws its menu, the entry "Firmware report" highlighted (`*Firmware report`); the
  runner presses Enter.
- `chainloader` prints GRUB's own lines about the file: a device path ending in
  "/EndEntire", then "file path: ..." over one or more lines, the last again ending in
  "/EndEntire"; where GRUB cannot load the file, it says "error: ...", on the console
  line of the menu's last row when it printed nothing before.
- The entry then says chainloader's `$?` on a line of the runner's, and after the
  image boot's `$?` on another (grub.ENTRY_LOADED, ENTRY_RETURNED): GRUB's own header
  loads /boot/grub/grubenv (as Debian's 00_header does), and the runner writes there, on
  the copy of the disk it boots, an environment block holding a marker new for each
  boot. The image's lines are those between the two. An image that returned anything
  but EFI_SUCCESS makes `boot` say "error: unknown error." first (GRUB never shows the
  status code).
- GRUB echoes the entry's blank line and "Press Esc to return to the menu." and sleeps
  with `sleep --interruptible` until Esc, as the menu disk's entry does.
- `sleep --interruptible` ends early for Esc only (Enter, a blank and a letter did not
  end it, so the entry says Esc, not any key); the runner presses Esc and waits for the
  menu to be drawn again, which is how the machine comes back to the menu. An entry that
  printed an error shows GRUB's "Press any key to continue..." first, which passes by
  itself after 10 s; the runner presses Enter there.
"""
import pathlib
import re
import tempfile

from fwtools.files import input_files
from fwtools.media import debian_package, installed_disk

from ... import REPO
from .. import boot, qemu
from . import grub, removable_media
from ..setups import RETURN_LINE

BUILD = REPO / "build"
_MENU_ENTRY = re.compile(rb"\*Firmware report")
_ANY_KEY = b"Press any key to continue..."
_MENU_OR_KEY = re.compile(rb"\*Firmware report|" + re.escape(_ANY_KEY))
ESCAPE = b"\x1b"


class InstalledSystemError(qemu.QemuError):
    """The disk could not be made, or GRUB did not run the entry; one line for the user."""


def check_options(setup, options):
    if options:
        raise boot.OptionsRefused(
            f"--firmware {setup.name} starts the image from the installed package's menu "
            "entry, which passes no load options")


def run(setup, target, options, *, timeout=180.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target` on `setup`: a copy of its disk (the file itself is never changed),
    or an installed system made from its image. `timeout` is for each boot; a boot in
    which the firmware hangs before the image starts is made again
    (boot.retry_stalled_boots, which calls `on_retry`). Returns a boot.BootResult;
    raises boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    with tempfile.TemporaryDirectory(prefix="fwreport-installed-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        disk = _disk(setup, target, folder)
        return boot.retry_stalled_boots(
            lambda: _boot_once(setup, disk, timeout, on_line, folder, raw_log),
            raw_log=raw_log, on_retry=on_retry)


def _disk(setup, target, folder):
    disk = folder / "installed.img"
    try:
        if target.disk is not None:
            input_files.check_regular_file(target.disk, "disk image", None)
            removable_media.copy_disk(pathlib.Path(target.disk).resolve(), disk)
            return disk
        if not grub.GRUB_EFI.is_file():
            raise InstalledSystemError(
                f"{grub.GRUB_EFI} not found (make run FIRMWARE={setup.name} unpacks it from "
                f"Debian's {grub.GRUB_PACKAGE})")
        built = BUILD / debian_package.package_name()
        if not built.is_file():
            raise InstalledSystemError(
                f"{built} not found (make run FIRMWARE={setup.name} builds it with make deb)")
        package = folder / built.name
        debian_package.with_image(built, target.image, package)
        installed_disk.make_installed_disk(package, grub.GRUB_EFI, disk)
        return disk
    except (input_files.InputFileError, debian_package.PackageError,
            installed_disk.DiskImageError) as error:
        raise InstalledSystemError(str(error)) from None


def _boot_once(setup, disk, timeout, on_line, folder, raw_log):
    marker = boot.new_marker()
    try:
        installed_disk.write_grub_environment(disk, grub.environment_block(marker), folder)
    except installed_disk.DiskImageError as error:
        raise InstalledSystemError(str(error)) from None
    except OSError as error:
        raise InstalledSystemError(f"cannot write GRUB's environment block for {disk} in "
                                   f"{folder}: {error.strerror}") from None
    args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
            + removable_media.medium_args(setup.settings.medium, disk))
    with qemu.start_qemu(args, folder, raw_log) as process:
        return follow(boot.LineReader(process, timeout, f"{setup.name} boot", setup), marker,
                      on_line)


def follow(reader, marker, on_line=None):
    """Picks "Firmware report" in GRUB's menu on `reader`, with `marker` in GRUB's
    environment, calls on_line with each line of the image, presses Esc after the
    entry's last line and waits for the menu to come back. Returns a boot.BootResult;
    raises grub.GrubError when the firmware did not start GRUB or GRUB did not start the
    image (with their own words), qemu.QemuError otherwise."""
    grub.read_to(reader, None, "before GRUB showed its menu", menu="the installed system's menu",
                 extra=_MENU_ENTRY.pattern)
    reader.process.send(b"\r")
    result = grub.follow_entry(
        reader, grub.status_pattern(grub.ENTRY_LOADED.format(marker=marker)),
        grub.status_pattern(grub.ENTRY_RETURNED.format(marker=marker)), on_line,
        menu="the installed system's menu", unmarked=(
            "the installed system's entry ran with no status line for the runner: its "
            "grub.cfg loads no marker from /boot/grub/grubenv (make installed-disk writes a "
            "disk whose menu does)"))
    # After the runner's line only GRUB prints: the entry's last line is GRUB's.
    reader.wait_for(RETURN_LINE.encode(), "after the report, before the entry's last line")
    reader.process.send(ESCAPE)
    # After an entry that failed, GRUB waits for a key (or 10 s) before its menu.
    came = reader.wait_for(_MENU_OR_KEY, "after the report, before GRUB's menu came back")
    if came.group() == _ANY_KEY:
        reader.process.send(b"\r")
        reader.wait_for(_MENU_ENTRY, "after the report, before GRUB's menu came back")
    return result
