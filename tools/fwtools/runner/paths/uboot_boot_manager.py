# SPDX-License-Identifier: MIT
"""Booting the image from U-Boot's own UEFI boot manager: a Boot0001 entry and BootOrder
written as an installer writes them, then a boot with nothing typed.

The runner builds the two variables' bytes itself, from the UEFI specification's layout
of a load option (load_option): attributes LOAD_OPTION_ACTIVE, the length of the file
path list, the description in UCS-2 ending in a NUL, the device path of the image on the
disk (the partition's HD() node, the File node \\EFI\\fwreport\\fwreport.efi, the End
node), then the optional data, which is the image's load options. The disk holds the
image there and nowhere else: with \\EFI\\BOOT\\BOOTAA64.EFI beside it, U-Boot's
standard boot would start that file too, after the boot manager's image returned.

This U-Boot has no efidebug, so the first boot writes the variables from files on the
disk, at its prompt: `setenv -e -nv -bs -rt -i ADDRESS:SIZE NAME` for each, then
`reset`. U-Boot keeps them in ubootefi.var on the EFI system partition, which it reads
again after the reset; the boot that follows has nothing typed. Its standard boot runs
the boot manager for the disk, which says "Booting: fwreport" (the entry's description)
and starts the image. After the image returns U-Boot prints "## Application failed, r =
N" (the status without its top bit) for a failure and nothing for EFI_SUCCESS; its
standard boot then goes on with its other boot targets, which find nothing (the set-up's
`after_image` lines), and ends at its prompt. The image can print any of those lines, so
none is believed until U-Boot, at that prompt, echoes a line with a marker made for the
run (removable_media.read_to_answer): the image cannot run then, so its lines are those
before the last `after_image` lines, and a failure line right before those is U-Boot's.
"""
import pathlib
import re
import struct
import tempfile

from fwtools.files import file_errors
from fwtools.media import esp_image

from .. import boot, qemu
from . import removable_media

PATH_NAME = "U-Boot's boot manager"
DESCRIPTION = "fwreport"
IMAGE_PATH = esp_image.MENU_IMAGE_PATH
ENTRY = "Boot0001"
ENTRY_NUMBER = 1
ENTRY_FILE = "boot0001.bin"
ORDER_FILE = "bootorder.bin"

# The load option's layout, as the UEFI specification gives it (EFI_LOAD_OPTION and the
# device path nodes of its media and end types).
LOAD_OPTION_ACTIVE = 0x00000001
MEDIA_DEVICE_PATH = 0x04
MEDIA_HARDDRIVE_DP = 0x01
MEDIA_FILEPATH_DP = 0x04
END_DEVICE_PATH_TYPE = 0x7F
END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF
MBR_TYPE_PC_AT = 0x01
SIGNATURE_TYPE_MBR = 0x01

_WRITTEN = "fwreport-runner {marker}: the boot entry is written"
_NOT_WRITTEN = "fwreport-runner {marker}: the boot entry is not written"


def device_path_node(node_type: int, subtype: int, data: bytes) -> bytes:
    """One device path node: its type, subtype and whole length (UINT16), then `data`."""
    return struct.pack("<BBH", node_type, subtype, 4 + len(data)) + data


def hard_drive_node(partition: int, start: int, size: int, mbr_signature: int) -> bytes:
    """The HD() node of MBR partition number `partition`, `start` and `size` in sectors,
    on the disk whose MBR holds `mbr_signature`."""
    signature = mbr_signature.to_bytes(4, "little") + bytes(12)
    return device_path_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                            struct.pack("<IQQ", partition, start, size) + signature
                            + bytes((MBR_TYPE_PC_AT, SIGNATURE_TYPE_MBR)))


def file_path_node(names) -> bytes:
    """The File node of the path `names` (such as ("EFI", "BOOT", "X.EFI")) from the
    partition's root, in UCS-2 ending in a NUL."""
    path = "\\" + "\\".join(names)
    return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                            (path + "\0").encode("utf-16-le"))


END_NODE = device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, b"")


def image_device_path() -> bytes:
    """The device path of the image on the runner's disk (esp_image's one partition)."""
    return (hard_drive_node(1, esp_image.PARTITION_START, esp_image.PARTITION_SECTORS,
                            esp_image.DISK_SIGNATURE)
            + file_path_node(IMAGE_PATH) + END_NODE)


def load_option(description: str, device_path: bytes, data: bytes) -> bytes:
    """An active EFI_LOAD_OPTION: the bytes of a Boot#### variable."""
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(device_path))
            + (description + "\0").encode("utf-16-le") + device_path + data)


def boot_order(*numbers: int) -> bytes:
    """The bytes of BootOrder: each entry's number as a UINT16."""
    return struct.pack(f"<{len(numbers)}H", *numbers)


def optional_data(setup, options: str) -> bytes:
    """The bytes the entry carries for `options`; raises boot.OptionsRefused."""
    if setup.settings.data == "hex":
        data = boot.hex_options(setup.name, options)
    else:
        # U-Boot's console writes UTF-8, so text beyond ASCII reaches the screen as it is.
        boot.check_printable(options, PATH_NAME, allow_non_ascii=True)
        data = (options + "\0").encode("utf-16-le")
    limit = setup.settings.data_limit
    if len(data) > limit:
        raise boot.OptionsRefused(
            f"load options too long for {PATH_NAME} on {setup.name}: U-Boot's variable "
            f"store takes at most {limit:,} bytes of data for the entry, and these take "
            f"{len(data):,}")
    return data


def check_options(setup, options):
    optional_data(setup, options)


def commands(marker: str) -> str:
    """The line typed at U-Boot's prompt on the first boot: it writes the two variables
    from the disk's files and, once both are written, resets the machine."""
    writes = " && ".join(f"load virtio 0:1 $scriptaddr {file} && "
                         f"setenv -e -nv -bs -rt -i $scriptaddr:$filesize {name}"
                         for file, name in ((ENTRY_FILE, ENTRY), (ORDER_FILE, "BootOrder")))
    return (f"virtio scan; {writes} && echo {_WRITTEN.format(marker=marker)} && reset; "
            f"echo {_NOT_WRITTEN.format(marker=marker)}")


class BootManagerError(qemu.QemuError):
    """U-Boot did not write or start the entry; the message is one line for the user."""


def make_disk(image: pathlib.Path, data: bytes, folder: pathlib.Path) -> pathlib.Path:
    """The disk of one run in `folder`: the image as \\EFI\\fwreport\\fwreport.efi, and
    the files of the two variables, the entry carrying `data`."""
    disk = folder / "boot-entry.img"
    entry, order = folder / ENTRY_FILE, folder / ORDER_FILE
    file_errors.write(entry, load_option(DESCRIPTION, image_device_path(), data))
    file_errors.write(order, boot_order(ENTRY_NUMBER))
    try:
        esp_image.make_esp_image(image, disk, at=IMAGE_PATH,
                                 files=((entry, (ENTRY_FILE,)), (order, (ORDER_FILE,))))
    except esp_image.DiskImageError as error:
        raise BootManagerError(str(error)) from None
    return disk


def run(setup, target, options, *, timeout=120.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Writes U-Boot's boot entry for `target`'s image with `options` as its optional
    data, and boots it after a reset with nothing typed; `timeout` is for each boot, and
    a boot that hangs before the image starts is made again (boot.retry_stalled_boots).
    Returns a boot.BootResult; raises boot.OptionsRefused, qemu.QemuError."""
    data = optional_data(setup, options)
    return boot.retry_stalled_boots(
        lambda: _boot_once(setup, target.image, data, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, image, data, timeout, on_line, workdir, raw_log):
    prompt = setup.settings.prompt
    with tempfile.TemporaryDirectory(prefix="fwreport-uboot-entry-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        disk = make_disk(image, data, folder)
        # The disk is the run's own: U-Boot's writes to it (ubootefi.var) are kept.
        args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
                + qemu.disk_args("virtio", qemu.drive_file(disk)))
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
            reader.wait_for(b"Hit any key to stop autoboot", "before the autoboot prompt",
                            before_image=True)
            process.send(b"x")
            reader.wait_for(prompt, "before U-Boot's prompt", before_image=True)
            _write_entry(reader, process)
            reset_at = process.position
            result = _follow_boot_manager(reader, prompt, on_line, reset_at)
            process.send(b"poweroff\r")
            try:
                process.wait(min(reader.left(), 10))
            except qemu.QemuError:
                pass
            return result


def _write_entry(reader, process):
    marker = boot.new_marker()
    written, not_written = (_WRITTEN.format(marker=marker), _NOT_WRITTEN.format(marker=marker))
    process.send(commands(marker).encode() + b"\r")
    said = ""
    while True:
        # The image has not run yet: a U-Boot silent for its stall limit has hung.
        start = process.position
        end = reader.wait_for(b"\n", "while U-Boot wrote the boot entry", before_image=True)
        text = boot.clean_line(process.output[start:end.end()])
        if text == written:
            return
        if text == not_written:
            raise BootManagerError(f"U-Boot did not write the boot entry: {said}")
        # The typed line comes back first; what U-Boot says after it is its reason.
        if text and marker not in text:
            said = text


def _follow_boot_manager(reader, prompt, on_line, reset_at):
    booting = f"Booting: {DESCRIPTION}\r\n".encode()
    found = reader.wait_for(
        re.compile(b"\n" + re.escape(booting) + rb"|(?<=\n)" + re.escape(prompt) + rb"\Z"),
        "before U-Boot's boot manager started the entry", before_image=True)
    if not found.group().endswith(booting):
        # Its own words, such as "EFI boot manager: Cannot load any image" for an entry
        # it did not read back from ubootefi.var.
        lines = boot.strip_escapes(reader.process.output[reset_at:]).decode("utf-8", "replace")
        said = [line.strip() for line in lines.splitlines() if "boot manager" in line]
        raise BootManagerError(
            "U-Boot's boot manager did not start the entry after the reset: it was back at "
            f"its prompt after {reader.elapsed():.0f} s" + (f" ({said[-1]})" if said else ""))
    after_image = reader.setup.settings.after_image
    lines = removable_media.read_to_answer(reader, prompt, boot.new_marker(), on_line,
                                           after_image=after_image)
    return removable_media.answered_result(
        reader, lines, *image_end(lines, after_image, prompt.decode()), on_line)


def image_end(lines, after_image, prompt):
    """How many of `lines` (removable_media.StandardBootLine, all that came between the
    boot manager's "Booting" line and U-Boot's answer at its `prompt`) are the image's:
    those before the `after_image` lines that come before the lines typed at the prompt,
    and before "## Application failed, r = N" right before them, whose match is returned
    too (None for EFI_SUCCESS). Raises BootManagerError when U-Boot's lines do not end
    so."""
    typed_at = len(lines)
    while typed_at and lines[typed_at - 1].text.startswith(prompt):
        typed_at -= 1
    end = typed_at - len(after_image)
    tail = lines[max(end, 0):typed_at]
    if end < 0 or [line.text for line in tail] != list(after_image) or not all(
            line.uboot_ending for line in tail):
        raise BootManagerError(
            "U-Boot was back at its prompt without the lines its standard boot prints "
            f"after the boot manager's image returned (the last: {after_image[-1]!r})")
    return removable_media.failure_before(lines, end)
