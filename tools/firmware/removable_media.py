"""Booting the image the way a USB stick boots it: from removable media, with no script.

Every AArch64 UEFI firmware looks for \\EFI\\BOOT\\BOOTAA64.EFI on a FAT file system of
a disk it finds and starts it when no boot option of its own comes first. This module
boots such a disk (see esp_image) on EDK2 in QEMU (`boot_disk`, or `run` for a disk of
its own made from an image), optionally with Secure Boot enforced by the firmware's test
("snakeoil") keys.

EDK2's boot manager tells what happened to each boot option on the console:

    BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)
    BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)
    BdsDxe: failed to load|start Boot0001 "..." from ...: <status>

and after an image returns without an error status it goes on to its next boot option
without a word. So a "failed" line for the disk's option is the firmware's refusal or the
image's error status, and a line about another option, with no failure line before it,
is as close as the firmware comes to saying that the image returned EFI_SUCCESS (a
warning status would look the same).
"""
import dataclasses
import os
import pathlib
import re
import tempfile
import time

import esp_image
import input_files

from . import boot, qemu

SECURE_BOOT_CODE = pathlib.Path("/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd")
SECURE_BOOT_VARS = pathlib.Path("/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd")

_BDS_LINE = re.compile(
    r'^BdsDxe: (?P<event>loading|starting|failed to load|failed to start) '
    r'(?P<option>Boot[0-9A-Fa-f]{4}) "(?P<description>[^"]*)" from (?P<path>.*?)'
    r'(?:: (?P<status>[^:]+))?$')
_ESCAPE = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")


class RemovableMediaError(Exception):
    """The disk could not be made or booted; the message is one line for the user."""


@dataclasses.dataclass
class BootResult:
    """What the firmware showed of one boot from the disk.

    option:   the boot option the firmware made for the disk, e.g. 'Boot0001 "UEFI Misc
              Device"' (None if it never tried the disk);
    started:  True once the firmware said it was starting the image;
    lines:    the image's own console lines, in order, without line ends;
    refusal:  the firmware's "BdsDxe: failed to load|start ..." line for the disk's
              option, exactly as printed, or None;
    status:   the status text at the end of that line (e.g. "Access Denied"), or None;
    returned: True if the firmware went on to another boot step after the image, which
              it does only once the image has given control back;
    next_line: the firmware's line that ended the image's part of the console, or None;
    console:  the whole console text up to there (escape sequences removed, LF ends).
    """
    option: str | None = None
    started: bool = False
    lines: list = dataclasses.field(default_factory=list)
    refusal: str | None = None
    status: str | None = None
    returned: bool = False
    next_line: str | None = None
    console: str = ""

    @property
    def succeeded(self):
        """The image ran and gave control back with no error status that the firmware
        reported."""
        return self.started and self.returned and self.refusal is None


def run(image_path, *, secure_boot=False, timeout=180.0, on_line=None, workdir=None,
        raw_log=None, on_retry=None):
    """Boots the EFI image `image_path` from removable media on EDK2 in QEMU.

    Makes a private disk (esp_image.make_esp_image) holding the image as \\EFI\\BOOT\\BOOTAA64.EFI
    in `workdir` (a temporary folder, removed afterwards, if None) and boots it with
    `boot_disk`; the arguments are those of `boot_disk`. Returns a BootResult; raises
    RemovableMediaError or qemu.QemuError (QemuTimeout if the firmware does not get past
    the image within `timeout` seconds)."""
    with _workdir(workdir) as folder:
        disk = folder / "removable-media.img"
        try:
            esp_image.make_esp_image(image_path, disk)
        except esp_image.DiskImageError as error:
            raise RemovableMediaError(str(error)) from None
        return boot_disk(disk, secure_boot=secure_boot, timeout=timeout, on_line=on_line,
                         workdir=folder, raw_log=raw_log, on_retry=on_retry)


def boot_disk(disk_path, *, secure_boot=False, timeout=180.0, on_line=None, workdir=None,
              raw_log=None, on_retry=None):
    """Boots the disk image `disk_path` as a virtio disk on EDK2 in QEMU, with no shell
    and no script, and watches the firmware's boot manager until it is done with the
    disk's boot option.

    secure_boot: False boots QEMU_EFI.fd; True boots AAVMF_CODE.snakeoil.fd with a
                 private copy of AAVMF_VARS.snakeoil.fd, so Secure Boot is enforced with
                 the Debian test key in db;
    timeout:     seconds for each boot; a boot in which the firmware hangs before it
                 starts the image is made again, with a fresh variable store (see
                 boot.retry_stalled_boots, which calls `on_retry`);
    on_line:     called with each of the image's console lines (str, no line end) as it
                 arrives;
    workdir:     folder for the variable store copy and QEMU's stderr (temporary if
                 None);
    raw_log:     path that receives every byte of serial output, if given.

    The disk file is not changed (QEMU writes to a snapshot). QEMU is always killed
    before this returns. Returns a BootResult; raises qemu.QemuError."""
    disk_path = pathlib.Path(disk_path).resolve()
    _check_input(disk_path, "disk image", None)
    needed = (SECURE_BOOT_CODE, SECURE_BOOT_VARS) if secure_boot else (qemu.EDK2_FIRMWARE,)
    for firmware_file in needed:
        if not firmware_file.exists():
            raise RemovableMediaError(
                f"{firmware_file} not found (install the Debian package qemu-efi-aarch64)")
    with _workdir(workdir) as folder:
        return boot.retry_stalled_boots(
            lambda: _boot_disk_once(disk_path, secure_boot, timeout, on_line, folder, raw_log),
            raw_log=raw_log, on_retry=on_retry)


def _boot_disk_once(disk_path, secure_boot, timeout, on_line, folder, raw_log):
    if secure_boot:
        variables = folder / "AAVMF_VARS.fd"
        _sparse_copy(SECURE_BOOT_VARS, variables)
        firmware_args = [
            "-drive", f"if=pflash,format=raw,readonly=on,file={qemu.drive_file(SECURE_BOOT_CODE)}",
            "-drive", f"if=pflash,format=raw,file={qemu.drive_file(variables)}"]
    else:
        firmware_args = ["-bios", str(qemu.EDK2_FIRMWARE)]
    args = ["-M", "virt", "-cpu", "cortex-a57", "-m", "256", "-nographic",
            "-net", "none", *firmware_args,
            "-drive", f"file={qemu.drive_file(disk_path)},format=raw,if=virtio,snapshot=on"]
    with qemu.start_qemu(args, folder, raw_log) as process:
        return _watch(process, timeout, on_line)


def _watch(process, timeout, on_line):
    result = BootResult()
    console = []
    pending = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise qemu.QemuTimeout(_timeout_message(result, timeout))
        chunk = process.read_available(min(left, 1.0))
        if not chunk:
            if process.ended:
                raise qemu.QemuExited(
                    "QEMU ended before the firmware was done with the disk"
                    + (f": {process.stderr_text.splitlines()[-1]}" if process.stderr_text else ""))
            if not result.started and process.quiet_for >= boot.FIRMWARE_STALL_LIMIT:
                raise qemu.FirmwareStalled(
                    f"the firmware printed nothing for {boot.FIRMWARE_STALL_LIMIT:g} s "
                    + ("before it tried the disk" if result.option is None
                       else f"before it started {result.option}"))
            continue
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for raw in complete:
            line = _ESCAPE.sub(b"", raw).rstrip(b"\r").decode("utf-8", "replace")
            console.append(line)
            if _take_line(result, line, on_line):
                result.console = "\n".join(console) + "\n"
                return result


def _take_line(result, line, on_line):
    """Folds one console line into `result`; True once the disk's option is settled."""
    bds = _BDS_LINE.match(line)
    if bds is None:
        if result.started:
            result.lines.append(line)
            if on_line:
                on_line(line)
        return False
    option = f'{bds["option"]} "{bds["description"]}"'
    from_disk = not bds["path"].startswith("Fv(")
    if result.option is None and from_disk:
        result.option = option
    if option != result.option:
        if result.option is not None:
            # The boot manager has moved on: the disk's option is over.
            result.returned = result.started
            result.next_line = line
            return True
        return False
    if bds["event"] == "starting":
        result.started = True
    elif bds["event"].startswith("failed"):
        result.refusal = line
        result.status = bds["status"]
        result.returned = result.started
        result.next_line = line
        return True
    return False


def _timeout_message(result, timeout):
    if result.option is None:
        return f"the firmware did not try the disk within {timeout:g} s"
    if not result.started:
        return f"the firmware did not start {result.option} within {timeout:g} s"
    return f"the image started by {result.option} did not return within {timeout:g} s"


def _sparse_copy(source, target):
    """Copies a mostly empty firmware volume without writing its runs of zero bytes."""
    block = 1 << 16
    with open(source, "rb") as reader, open(target, "wb") as writer:
        while chunk := reader.read(block):
            if chunk.count(0) == len(chunk):
                writer.seek(len(chunk), os.SEEK_CUR)
            else:
                writer.write(chunk)
        writer.truncate()


def _check_input(path, what, limit):
    try:
        input_files.check_regular_file(path, what, limit)
    except input_files.InputFileError as error:
        raise RemovableMediaError(str(error)) from None


class _workdir:
    """A given folder as is, or a temporary one that is removed afterwards."""

    def __init__(self, folder):
        self._given = folder
        self._temporary = None

    def __enter__(self):
        if self._given is not None:
            path = pathlib.Path(self._given)
            path.mkdir(parents=True, exist_ok=True)
            return path
        self._temporary = tempfile.TemporaryDirectory(prefix="fwreport-disk-")
        return pathlib.Path(self._temporary.name)

    def __exit__(self, *exc):
        if self._temporary is not None:
            self._temporary.cleanup()
        return False
