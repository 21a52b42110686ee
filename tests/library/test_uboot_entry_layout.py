# SPDX-License-Identifier: MIT
"""U-Boot's boot manager path without a boot: the variables the runner writes, byte by
byte against the UEFI specification's layout of a load option and its device path nodes;
the disk it boots, which holds the image only where the entry points and no
removable-media file; and where the image's lines end among U-Boot's, replayed from the
console U-Boot printed after the boot manager's image.

The partition's numbers are U-Boot's own reading of the runner's disk, from the boot
device line of the uboot-disk transcript."""
import pathlib
import re
import subprocess

import pytest

from fwtools.runner import setups
from fwtools.runner.paths import removable_media, uboot_boot_manager

TRANSCRIPTS = pathlib.Path(__file__).resolve().parents[1] / "boot" / "transcripts"


def ucs2(text):
    return text.encode("utf-16-le")


def uboots_partition():
    """(number, MBR signature, start, size) of the disk's partition as U-Boot showed it."""
    text = (TRANSCRIPTS / "uboot-disk.txt").read_text(encoding="utf-8")
    found = re.search(r"/HD\((\d+),MBR,(0x[0-9a-f]+),(0x[0-9a-f]+),(0x[0-9a-f]+)\)$", text,
                      re.MULTILINE)
    return tuple(int(value, 0) for value in found.groups())


def test_the_entry_is_a_load_option_as_the_uefi_specification_lays_it_out():
    number, signature, start, size = uboots_partition()
    path = "\\EFI\\fwreport\\fwreport.efi\0"
    # HARDDRIVE_DEVICE_PATH: type 4 (media), subtype 1, length 42; partition number
    # (UINT32), start and size in blocks (UINT64 each), a 16-byte signature whose first
    # four bytes are the MBR's, partition format 1 (PC-AT MBR), signature type 1 (MBR).
    hard_drive = (bytes((0x04, 0x01, 42, 0)) + number.to_bytes(4, "little")
                  + start.to_bytes(8, "little") + size.to_bytes(8, "little")
                  + signature.to_bytes(4, "little") + bytes(12) + bytes((0x01, 0x01)))
    # FILEPATH_DEVICE_PATH: type 4, subtype 4, length 4 + the UCS-2 path with its NUL.
    file_path = bytes((0x04, 0x04, 4 + 2 * len(path), 0)) + ucs2(path)
    # End of the entire device path: type 0x7F, subtype 0xFF, length 4.
    end = bytes((0x7F, 0xFF, 4, 0))
    device_path = hard_drive + file_path + end
    assert len(hard_drive) == 42
    assert uboot_boot_manager.image_device_path() == device_path
    # EFI_LOAD_OPTION: Attributes (UINT32, LOAD_OPTION_ACTIVE is 1), FilePathListLength
    # (UINT16), Description (UCS-2 with its NUL), the device path, the optional data.
    data = ucs2("hi there\0")
    expected = (bytes((1, 0, 0, 0)) + len(device_path).to_bytes(2, "little")
                + ucs2("fwreport\0") + device_path + data)
    assert uboot_boot_manager.load_option("fwreport", device_path, data) == expected
    # BootOrder: UINT16 entry numbers, first to try first.
    assert uboot_boot_manager.boot_order(1) == b"\x01\x00"
    assert uboot_boot_manager.boot_order(1, 0x1A) == b"\x01\x00\x1a\x00"


def mtools(*args):
    done = subprocess.run(list(args), capture_output=True, env={"MTOOLS_SKIP_CHECK": "1"},
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_disk_holds_the_image_where_the_entry_points_and_no_removable_media_file(
        tmp_path):
    image = tmp_path / "image.efi"
    image.write_bytes(b"MZ an image\0" * 100)
    data = ucs2("hello there\0")
    disk = uboot_boot_manager.make_disk(image, data, tmp_path)
    raw = disk.read_bytes()
    # The partition the entry's HD() node names is the disk's own: its MBR entry.
    number, signature, start, size = uboots_partition()
    assert number == 1
    assert int.from_bytes(raw[440:444], "little") == signature
    entry = raw[446:462]
    assert (entry[4], int.from_bytes(entry[8:12], "little"),
            int.from_bytes(entry[12:16], "little")) == (0xEF, start, size)
    partition = f"{disk}@@{start * 512}"
    files = mtools("mdir", "-/", "-b", "-i", partition, "::").decode().split()
    assert sorted(files) == sorted(["::/EFI/", "::/EFI/fwreport/",
                                    "::/EFI/fwreport/fwreport.efi", "::/boot0001.bin",
                                    "::/bootorder.bin"])
    assert mtools("mtype", "-i", partition, "::/EFI/fwreport/fwreport.efi") == image.read_bytes()
    assert mtools("mtype", "-i", partition, "::/boot0001.bin") == uboot_boot_manager.load_option(
        "fwreport", uboot_boot_manager.image_device_path(), data)
    assert mtools("mtype", "-i", partition, "::/bootorder.bin") == b"\x01\x00"


def line(text, uboot_ending=True):
    return removable_media.StandardBootLine(text, uboot_ending)


NOT_FOUND = "## Application failed, r = 14"
# The image's lines end in CR CR LF, U-Boot's in CR LF; then the lines U-Boot's standard
# boot printed after the boot manager's image, and the runner's echo typed at its prompt.
IMAGE = [line("Hello, world!", False), line("Boot device: <none>", False)]
TAIL = [line(""), line("Device 0: unknown device"), line("starting USB..."),
        line("No working controllers found"), line("No ethernet found."),
        line("No ethernet found.")]
TYPED = [line("=> echo fwreport-runner 0123456789abcdef: U-Boot is at its prompt")]


def test_the_lines_after_the_image_are_this_uboots():
    assert [entry.text for entry in TAIL] == list(setups.UBOOT_AFTER_BOOT_MANAGER)


@pytest.mark.parametrize("lines, image_lines, failure", [
    (IMAGE + TAIL + TYPED, 2, None),
    (IMAGE + [line(NOT_FOUND)] + TAIL + TYPED, 2, "14"),
    # The image's own line ends in CR CR LF: not U-Boot's, whatever it says.
    (IMAGE + [line(NOT_FOUND, False)] + TAIL + TYPED, 3, None),
    # Printed with a bare LF, U-Boot's lines end as its own do: only the last lines
    # before the prompt, and the line right before them, are U-Boot's.
    (IMAGE + [line(NOT_FOUND)] + TAIL + IMAGE + TAIL + TYPED, 11, None),
    (IMAGE + [line(NOT_FOUND)] + IMAGE + TAIL + TYPED, 5, None),
    (IMAGE + TAIL + [line(NOT_FOUND)] + TAIL + TYPED, 8, "14"),
    # The echo typed at more than one prompt (one the image printed, say).
    (IMAGE + TAIL + TYPED + TYPED, 2, None),
    # A successful image whose last line is exactly U-Boot's failure line cannot be told
    # from a failure.
    ([line(NOT_FOUND)] + TAIL + TYPED, 0, "14"),
], ids=["success", "failure", "image-failure-line", "forged-tail", "forged-failure",
        "forged-tail-then-failure", "typed-twice", "last-line-cannot-be-told"])
def test_the_image_ends_before_uboots_lines_after_it(lines, image_lines, failure):
    end, found = uboot_boot_manager.image_end(lines, setups.UBOOT_AFTER_BOOT_MANAGER, "=> ")
    assert (end, found and found.group(1)) == (image_lines, failure)


@pytest.mark.parametrize("lines", [
    IMAGE + TAIL[1:] + TYPED,
    TAIL[2:] + TYPED,
    # The image's lines, CR CR LF, are not U-Boot's, though they read the same.
    IMAGE + [line(entry.text, False) for entry in TAIL] + TYPED,
], ids=["a-line-short", "fewer-lines-than-uboots", "the-images-endings"])
def test_uboot_at_its_prompt_without_its_lines_after_the_image_is_refused(lines):
    with pytest.raises(uboot_boot_manager.BootManagerError,
                       match="^U-Boot was back at its prompt without the lines its standard "
                             "boot prints after the boot manager's image returned"):
        uboot_boot_manager.image_end(lines, setups.UBOOT_AFTER_BOOT_MANAGER, "=> ")

