# SPDX-License-Identifier: MIT
"""The removable-media disk image: what `make disk` wrote boots on EDK2 with no script and
shows the whole report; its layout is an MBR disk with one EFI system partition holding
exactly the built image; make-esp-image gives the same bytes every time and refuses bad
input with one clear line."""
import os
import struct
import subprocess

import pytest

from delivery_setup import (BOOT_TIMEOUT, MAKE_ESP_IMAGE, REMOVABLE_MEDIA_REPORT, REPO,
                            removable_media, setups)

BUILT_DISK = REPO / "build" / "fwreport-esp.img"
BUILT_IMAGE = REPO / "build" / "fwreport.efi"


@pytest.fixture(scope="module")
def built_disk():
    if not BUILT_DISK.is_file():
        pytest.fail(f"{BUILT_DISK} is missing: run the tests through `make test`")
    return BUILT_DISK


def test_built_disk_boots_from_removable_media(built_disk, tmp_path):
    before = built_disk.stat().st_mtime_ns
    result = removable_media.run(setups.BY_NAME["disk"], setups.Target(disk=built_disk), "",
                                 timeout=BOOT_TIMEOUT, workdir=tmp_path,
                                 raw_log=tmp_path / "serial.log")

    assert 'BdsDxe: starting Boot0001 "UEFI Misc Device"' in result.console, result.console
    assert result.lines == REMOVABLE_MEDIA_REPORT, result.console
    assert result.succeeded, result.console
    assert built_disk.stat().st_mtime_ns == before, "the boot wrote to the disk image"


def test_built_disk_layout(built_disk, mtools, tmp_path):
    disk = built_disk.read_bytes()
    mbr = disk[:512]
    assert mbr[510:512] == b"\x55\xaa"
    assert struct.unpack_from("<I", mbr, 440)[0] == 0x46575250
    status, kind, first, sectors = (mbr[446], mbr[450], *struct.unpack_from("<II", mbr, 454))
    assert (status, kind, first, sectors) == (0x00, 0xEF, 2048, 67584)
    assert mbr[462:510] == bytes(48), "only one partition entry"
    assert len(disk) == (first + sectors) * 512

    partition = f"{built_disk}@@{first * 512}"
    listing = subprocess.run(["mdir", "-i", partition, "-b", "-/", "::"], check=True,
                             capture_output=True, text=True).stdout.split()
    assert listing == ["::/EFI/", "::/EFI/BOOT/", "::/EFI/BOOT/BOOTAA64.EFI"]
    copied = subprocess.run(["mtype", "-i", partition, "::/EFI/BOOT/BOOTAA64.EFI"],
                            check=True, capture_output=True).stdout
    assert copied == BUILT_IMAGE.read_bytes()
    info = subprocess.run(["minfo", "-i", partition, "::"], check=True, capture_output=True,
                          text=True).stdout
    assert 'disk type="FAT32   "' in info and "hidden sectors: 2048" in info


def test_same_bytes_from_every_build(image_path, mtools, tmp_path):
    """Two disks from the same image at different moments are identical (no random volume
    serial, no wall-clock times), and every directory entry has the time asked for."""
    disks = []
    for name, mtime in (("first", 1_000_000_000), ("second", 1_500_000_000)):
        folder = tmp_path / name
        folder.mkdir()
        image = folder / "fwreport.efi"
        image.write_bytes(image_path.read_bytes())
        os.utime(image, (mtime, mtime))
        disk = folder / "disk.img"
        subprocess.run([MAKE_ESP_IMAGE, image, disk], check=True, capture_output=True,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="1234567890", TZ="America/New_York"))
        disks.append(disk)
    assert disks[0].read_bytes() == disks[1].read_bytes()

    listing = subprocess.run(
        ["mdir", "-i", f"{disks[0]}@@{2048 * 512}", "-/", "::"], check=True, capture_output=True,
        text=True, env=dict(os.environ, TZ="UTC0")).stdout
    entries = [line for line in listing.splitlines() if "<DIR>" in line or "BOOTAA64" in line]
    assert len(entries) == 7  # EFI; ., .. and BOOT in it; ., .. and BOOTAA64.EFI in BOOT
    assert all("2009-02-13  23:31" in line for line in entries), listing


@pytest.mark.parametrize("case", [
    {"id": "missing image", "args": ["{dir}/absent.efi", "{dir}/disk.img"], "env": {},
     "line": "make-esp-image: EFI image {dir}/absent.efi: no such file"},
    {"id": "directory as image", "args": ["{dir}", "{dir}/disk.img"], "env": {},
     "line": "make-esp-image: EFI image {dir}: is a directory, not a file"},
    {"id": "device as image", "args": ["/dev/zero", "{dir}/disk.img"], "env": {},
     "line": "make-esp-image: EFI image /dev/zero: is a character device, not a file"},
    {"id": "directory as disk", "args": ["{image}", "{dir}"], "env": {},
     "line": "make-esp-image: disk image {dir}: is a directory, not a file"},
    {"id": "time before FAT", "args": ["--timestamp", "315532799", "{image}", "{dir}/disk.img"],
     "env": {}, "line": "make-esp-image: timestamp 315532799 is before 1980-01-01, which FAT cannot record"},
    {"id": "bad SOURCE_DATE_EPOCH", "args": ["{image}", "{dir}/disk.img"],
     "env": {"SOURCE_DATE_EPOCH": "yesterday"},
     "line": "make-esp-image: SOURCE_DATE_EPOCH='yesterday' is not a whole number of seconds"},
    {"id": "folder missing", "args": ["{image}", "{dir}/no/such/folder/disk.img"], "env": {},
     "line": "make-esp-image: {dir}/no/such/folder: no such folder"},
], ids=lambda case: case["id"])
def test_make_esp_image_refuses_with_one_clear_line(case, image_path, tmp_path):
    def fill(text):
        return text.format(dir=tmp_path, image=image_path)

    done = subprocess.run([MAKE_ESP_IMAGE, *map(fill, case["args"])], capture_output=True,
                          text=True, env={**os.environ, **case["env"]})
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == fill(case["line"])
    assert "Traceback" not in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_make_esp_image_refuses_a_pipe_and_its_own_input(image_path, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    image = tmp_path / "image.efi"
    image.write_bytes(image_path.read_bytes())
    (tmp_path / "link.efi").symlink_to(image.name)
    for args, line in [
            ([pipe, tmp_path / "disk.img"], f"EFI image {pipe}: is a named pipe, not a file"),
            ([image, tmp_path / "link.efi"],
             f"disk image {tmp_path / 'link.efi'}: is the EFI image itself, which it would "
             "overwrite")]:
        done = subprocess.run([MAKE_ESP_IMAGE, *args], capture_output=True, text=True,
                              timeout=30)
        assert done.returncode == 1
        assert done.stderr.splitlines() == [f"make-esp-image: {line}"]
    assert image.read_bytes() == image_path.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["image.efi", "link.efi", "pipe"]


def test_run_shows_an_error_status(image_path, tmp_path):
    """The boot watcher tells an image that ends with an error from one that succeeds:
    here the entry routine is replaced by `return EFI_LOAD_ERROR`."""
    data = bytearray(image_path.read_bytes())
    entry = 0x1000
    for i, word in enumerate((0xD2F00000, 0xF2800020, 0xD65F03C0)):  # movz, movk, ret
        struct.pack_into("<I", data, entry + 4 * i, word)
    image = tmp_path / "fails.efi"
    image.write_bytes(data)

    (tmp_path / "boot").mkdir()
    result = removable_media.run(setups.BY_NAME["disk"], setups.Target(image=image), "",
                                 timeout=BOOT_TIMEOUT, workdir=tmp_path / "boot")

    assert not result.succeeded, result.console
    assert 'BdsDxe: starting Boot0001 "UEFI Misc Device"' in result.console, result.console
    assert result.lines == []
    assert result.refusal == ('BdsDxe: failed to start Boot0001 "UEFI Misc Device" from '
                              'PciRoot(0x0)/Pci(0x1,0x0): Load Error')
    assert result.status == "Load Error"
