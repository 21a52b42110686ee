# SPDX-License-Identifier: MIT
"""The menu disk of `make menu-disk`: what it holds, the same bytes from every build, and
make-esp-image's refusals for it. Its boots are in tests/boot (test_screens boots the
built file; the menu-disk and rpi3-menu-disk set-ups a disk made around the image; what
its U-Boot script does on each U-Boot is in test_grub). The script image is read with
U-Boot's own dumpimage."""
import os
import re
import subprocess

import pytest

from delivery_setup import MAKE_ESP_IMAGE, REPO

BUILT_MENU_DISK = REPO / "build" / "fwreport-menu.img"
BUILT_IMAGE = REPO / "build" / "fwreport.efi"
GRUB = (REPO / "build" / "packages" / "grub-efi-arm64-signed" / "usr" / "lib" / "grub"
        / "arm64-efi-signed" / "grubaa64.efi.signed")
MENU = REPO / "menu-disk" / "grub.cfg"
SCRIPT = REPO / "menu-disk" / "boot.cmd"
PARTITION = 2048 * 512


def shipped(path):
    if not path.is_file():
        pytest.fail(f"{path} is missing: run the tests through `make test`")
    return path


def test_built_menu_disk_holds_grub_its_menu_and_the_image(mtools):
    partition = f"{shipped(BUILT_MENU_DISK)}@@{PARTITION}"
    listing = subprocess.run(["mdir", "-i", partition, "-b", "-/", "::"], check=True,
                             capture_output=True, text=True).stdout.split()
    assert sorted(listing) == ["::/EFI/", "::/EFI/BOOT/", "::/EFI/BOOT/BOOTAA64.EFI",
                       "::/EFI/BOOT/grub.cfg", "::/EFI/fwreport/",
                       "::/EFI/fwreport/fwreport.efi", "::/boot.scr"]
    for name, source in [("EFI/BOOT/BOOTAA64.EFI", shipped(GRUB)),
                         ("EFI/BOOT/grub.cfg", MENU),
                         ("EFI/fwreport/fwreport.efi", BUILT_IMAGE)]:
        copied = subprocess.run(["mtype", "-i", partition, f"::/{name}"], check=True,
                                capture_output=True).stdout
        assert copied == source.read_bytes(), name


def script_image_parts(script_image, folder):
    """What U-Boot's dumpimage says of the script image's bytes: its header as
    `dumpimage -l` lists it, and the script it holds."""
    image = folder / "boot.scr"
    image.write_bytes(script_image)
    listed = subprocess.run(["dumpimage", "-l", image], check=True, capture_output=True,
                            text=True, env=dict(os.environ, TZ="UTC0")).stdout
    script = folder / "script"
    subprocess.run(["dumpimage", "-T", "script", "-p", "0", "-o", script, image], check=True,
                   capture_output=True)
    return listed, script.read_bytes()


def test_built_menu_disks_boot_scr_is_the_script_as_a_script_image(mtools, tmp_path):
    partition = f"{shipped(BUILT_MENU_DISK)}@@{PARTITION}"
    image = subprocess.run(["mtype", "-i", partition, "::/boot.scr"], check=True,
                           capture_output=True).stdout
    listed, data = script_image_parts(image, tmp_path)
    assert "Image Type:   AArch64 Linux Script (uncompressed)" in listed.splitlines()
    # Its one component, of the size listed, after the table of component sizes (a
    # 32-bit size, then a zero word that ends the table).
    (size,) = re.findall(r"^   Image 0: ([0-9]+) Bytes", listed, re.MULTILINE)
    assert data[:8] == int(size).to_bytes(4, "big") + bytes(4)
    assert data[8:8 + int(size)] == SCRIPT.read_bytes()


def test_menu_names_its_entries_and_waits_for_esc():
    # The screen tests show the wait; this holds the entries docs/disks.md names.
    text = MENU.read_text(encoding="ascii")
    titles = [line.split('"')[1] for line in text.splitlines() if line.startswith("menuentry ")]
    assert titles == ["Firmware report", "Firmware settings", "Restart", "Power off"]
    assert "set default=0" in text and "set timeout=5" in text
    assert 'echo "Press Esc to return to the menu."' in text


def test_the_runners_environment_block_is_the_one_grub_editenv_writes(tmp_path):
    from fwtools.runner.paths import grub
    block = tmp_path / "grubenv"
    subprocess.run(["grub-editenv", block, "create"], check=True)
    subprocess.run(["grub-editenv", block, "set", "fwreport_marker=0123456789abcdef"],
                   check=True)
    assert grub.environment_block("0123456789abcdef") == block.read_bytes()
    listed = subprocess.run(["grub-editenv", block, "list"], check=True, capture_output=True,
                            text=True).stdout
    assert listed == "fwreport_marker=0123456789abcdef\n"


def test_same_menu_disk_bytes_from_every_build(image_path, mtools, tmp_path):
    disks = []
    for name, mtime in (("first", 1_000_000_000), ("second", 1_500_000_000)):
        folder = tmp_path / name
        folder.mkdir()
        inputs = []
        for source in (shipped(GRUB), MENU, SCRIPT, image_path):
            copy = folder / source.name
            copy.write_bytes(source.read_bytes())
            os.utime(copy, (mtime, mtime))
            inputs.append(copy)
        disk = folder / "menu.img"
        subprocess.run([MAKE_ESP_IMAGE, "--grub", inputs[0], "--menu", inputs[1],
                        "--uboot-script", inputs[2], inputs[3], disk], check=True,
                       capture_output=True,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="1234567890",
                                TZ="America/New_York"))
        disks.append(disk)
    assert disks[0].read_bytes() == disks[1].read_bytes()


@pytest.mark.parametrize("args, line", [
    (["--grub", "{grub}", "{image}", "{dir}/menu.img"],
     "make-esp-image: error: --grub and --menu go together"),
    (["--grub", "{grub}", "--menu", "{dir}/absent.cfg", "{image}", "{dir}/menu.img"],
     "make-esp-image: file for the disk {dir}/absent.cfg: no such file"),
    (["--grub", "{dir}", "--menu", "{menu}", "{image}", "{dir}/menu.img"],
     "make-esp-image: EFI image {dir}: is a directory, not a file"),
    (["--grub", "{grub}", "--menu", "/dev/zero", "{image}", "{dir}/menu.img"],
     "make-esp-image: file for the disk /dev/zero: is a character device, not a file"),
    (["--uboot-script", "{script}", "{image}", "{dir}/menu.img"],
     "make-esp-image: error: --uboot-script goes with --grub and --menu"),
    (["--grub", "{grub}", "--menu", "{menu}", "--uboot-script", "{dir}/absent.cmd", "{image}",
      "{dir}/menu.img"],
     "make-esp-image: U-Boot script {dir}/absent.cmd: no such file"),
    (["--grub", "{grub}", "--menu", "{menu}", "--uboot-script", "/dev/zero", "{image}",
      "{dir}/menu.img"],
     "make-esp-image: U-Boot script /dev/zero: is a character device, not a file"),
], ids=["grub-without-menu", "missing-menu", "directory-as-grub", "device-as-menu",
        "script-without-menu", "missing-script", "device-as-script"])
def test_make_esp_image_refuses_a_bad_menu_disk_with_one_line(args, line, image_path,
                                                              tmp_path):
    def fill(text):
        return text.format(dir=tmp_path, image=image_path, grub=shipped(GRUB), menu=MENU,
                           script=SCRIPT)

    done = subprocess.run([MAKE_ESP_IMAGE, *map(fill, args)], capture_output=True, text=True)
    assert done.returncode in (1, 2)
    assert done.stderr.splitlines()[-1] == fill(line)
    assert "Traceback" not in done.stderr
    assert list(tmp_path.iterdir()) == []
