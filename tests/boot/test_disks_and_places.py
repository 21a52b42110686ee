# SPDX-License-Identifier: MIT
"""Disks and places that a run is handed as a hostile user would hand them: a disk with
nothing to boot, a disk larger than the Raspberry Pi's SD card, a full TMPDIR, and
`make run RUN_IMAGE=...` on the set-ups that boot the disk file. Each ends in one line
that says what happened, or boots what was given."""
import contextlib
import os
import pathlib
import re
import subprocess

import pytest

from boot_helpers import REPO, run_runner
from make_environment import make_environment


RECORDINGS = pathlib.Path(__file__).parent / "recordings"
# U-Boot's console of a boot of the empty disk as a USB stick: its reads fail, and it is
# silent while its USB storage driver waits them out, for longer on a busier host, and
# past the runner's stall limit on a busy enough one. Replayed by a stand-in QEMU, it
# shows what the runner makes of the console alone.
EMPTY_STICK = RECORDINGS / "uboot-usb-empty-stick.log"
REPLAYING_QEMU = '#!/bin/sh\ncat "$FWREPORT_TEST_CONSOLE" && exec sleep 600\n'


@pytest.mark.parametrize("setup_name, said, console", [
    # EDK2 finds no boot option on an empty disk and starts its own shell, which then
    # waits at its prompt: not a hang, and not booted again.
    ("disk", r'the firmware found nothing to boot on the disk \S+empty\.img: after \d+ s '
             r'its boot manager started Boot0001 "EFI Internal Shell" instead', None),
    ("uboot-disk", r"U-Boot's standard boot found no EFI image on the disk \S+empty\.img: "
                   r"after \d+ s it was back at its prompt", None),
    # A stick U-Boot could read is not taken for one it lost to a busy host.
    ("uboot-usb", r"U-Boot's standard boot found no EFI image on the disk \S+empty\.img: "
                  r"after \d+ s it was back at its prompt", EMPTY_STICK),
], ids=["disk", "uboot-disk", "uboot-usb"])
def test_an_empty_disk_is_said_to_hold_nothing_to_boot(setup_name, said, console, tmp_path):
    empty = tmp_path / "empty.img"
    empty.touch()
    env = dict(os.environ)
    if console is not None:
        stand_in = tmp_path / "bin" / "qemu-system-aarch64"
        stand_in.parent.mkdir()
        stand_in.write_text(REPLAYING_QEMU)
        stand_in.chmod(0o755)
        env.update(PATH=f"{stand_in.parent}{os.pathsep}{env['PATH']}",
                   FWREPORT_TEST_CONSOLE=str(console))
    done = run_runner("--firmware", setup_name, "--disk", str(empty), env=env)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 2 and re.fullmatch("run-firmware: " + said, lines[1]), lines
    assert "booting again" not in done.stderr


def test_a_disk_larger_than_the_sd_card_boots_whole_on_a_grown_card(tmp_path):
    disk = tmp_path / "big.img"
    done = subprocess.run(["cp", "--sparse=always", REPO / "build" / "fwreport-esp.img", disk])
    assert done.returncode == 0
    os.truncate(disk, 100 << 20)
    # The last sector is the disk's own: a card cut to 64 MiB would lose it.
    with open(disk, "r+b") as file:
        file.seek((100 << 20) - 512)
        file.write(b"last sector")
    done = run_runner("--firmware", "rpi3", "--disk", str(disk),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    assert (f"run-firmware: {disk} holds 104,857,600 bytes, more than a 64 MiB SD card: it "
            "boots as a copy grown to 128 MiB, as QEMU takes only SD cards whose size is a "
            "power of two") in done.stderr.splitlines()
    assert done.stdout.splitlines()[-1] == "Exit status: EFI_SUCCESS (U-Boot reported no failure)"
    assert disk.stat().st_size == 100 << 20


@contextlib.contextmanager
def tiny_file_system(folder, size, fill=False):
    """A tmpfs of `size` mounted on `folder` (the tests run as root), filled up if asked
    (fill="ro" mounts it read-only)."""
    folder.mkdir()
    options = f"size={size}" + (",ro" if fill == "ro" else "")
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
    try:
        if fill is True:
            with open(folder / "filler", "wb", buffering=0) as filler, \
                    contextlib.suppress(OSError):
                while True:
                    filler.write(bytes(4096))
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", folder], check=True)


# TMPDIR read-only, full from the start, then with room for less and less of what a
# boot writes there: the runner's copy of the image, the disk, the SD card's copy of
# it, QEMU's overlay of the card; on the GRUB set-ups GRUB itself, on the installed ones
# the package too.
ROOM = [("64k", "ro"), ("64k", True), ("8k", False), ("256k", False), ("384k", False),
        ("512k", False), ("560k", False), ("640k", False), ("768k", False)]


# (set-up, the runner's exit status when the image ran): shim refuses the image.
FULL_TMPDIR_SET_UPS = [("rpi3", 0), ("rpi3-bootefi", 0), ("disk", 0), ("grub", 0),
                       ("uboot-grub", 0), ("menu-disk", 0), ("rpi3-menu-disk", 0),
                       ("installed", 0), ("shim", 1), ("boot-entry", 0), ("uboot-boot-entry", 0)]


@pytest.mark.parametrize("setup_name, booted", FULL_TMPDIR_SET_UPS,
                         ids=[name for name, _ in FULL_TMPDIR_SET_UPS])
def test_a_full_tmpdir_is_one_line(setup_name, booted, image_path, tmp_path):
    failed = 0
    for number, (size, fill) in enumerate(ROOM):
        with tiny_file_system(tmp_path / f"tmp-{number}", size, fill) as place:
            done = run_runner("--firmware", setup_name, "--image", str(image_path),
                              env=dict(os.environ, TMPDIR=str(place)))
        if done.returncode == booted and "Exit status: " in done.stdout:
            continue
        failed += 1
        lines = done.stderr.splitlines()
        assert done.returncode == 2 and len(lines) == 2, (size, done.stderr)
        assert lines[1].startswith("run-firmware: "), lines
        # It names what it could not write there, in words of its own, not Python's.
        assert str(place) in lines[1] and "Errno" not in lines[1], (size, lines)
    assert failed > 0


# (set-up, its line for the image that refuses its own self-relocation): booted from a
# disk made of RUN_IMAGE, not from the disk file of make disk or make signed-disk.
RUN_IMAGE_ON_DISK_SET_UPS = [
    ("disk", 'Exit status: Load Error (from the boot manager: BdsDxe: failed to start '
             'Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Load Error)'),
    ("secure-boot", 'Exit status: Access Denied (from the boot manager: BdsDxe: failed to '
                    'load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): '
                    'Access Denied)'),
]


@pytest.mark.parametrize("setup_name, status", RUN_IMAGE_ON_DISK_SET_UPS)
def test_run_image_is_what_the_disk_set_ups_boot(setup_name, status,
                                                 image_refusing_self_relocation):
    done = subprocess.run(
        ["make", "-C", REPO, "--no-print-directory", "-s", "run", f"FIRMWARE={setup_name}",
         f"RUN_IMAGE={image_refusing_self_relocation}"],
        env=make_environment(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=300)
    assert done.returncode != 0, done.stdout
    assert done.stdout.splitlines() == [status], done.stderr
