# SPDX-License-Identifier: MIT
"""The tools that make the package and the disks, writing into a file system with room
for less and less of what they write (their output and their temporary files there
both): each ends with one line that names the place it could not write, in its own
words, and leaves no partial file behind."""
import contextlib
import os
import subprocess

import pytest

from delivery_setup import MAKE_ESP_IMAGE, REPO

BUILD = REPO / "build"
GRUB = (BUILD / "packages" / "grub-efi-arm64-signed" / "usr" / "lib" / "grub"
        / "arm64-efi-signed" / "grubaa64.efi.signed")
VERSION = subprocess.run(["dpkg-parsechangelog", "-l", REPO / "debian" / "changelog",
                          "-SVersion"], capture_output=True, text=True, check=True).stdout.strip()
PACKAGE = BUILD / f"fwreport_{VERSION}_arm64.deb"

# (id, the command, given the folder it writes into)
TOOLS = [
    ("make-esp-image", lambda folder: [MAKE_ESP_IMAGE, BUILD / "fwreport.efi",
                                       folder / "disk.img"]),
    ("make-esp-image-menu", lambda folder: [
        MAKE_ESP_IMAGE, "--grub", GRUB, "--menu", REPO / "menu-disk" / "grub.cfg",
        BUILD / "fwreport.efi", folder / "menu.img"]),
    ("make-esp-image-menu-uboot-script", lambda folder: [
        MAKE_ESP_IMAGE, "--grub", GRUB, "--menu", REPO / "menu-disk" / "grub.cfg",
        "--uboot-script", REPO / "menu-disk" / "boot.cmd", BUILD / "fwreport.efi",
        folder / "menu.img"]),
    ("make-deb", lambda folder: [REPO / "tools" / "make-deb", folder]),
    ("make-installed-disk", lambda folder: [REPO / "tools" / "make-installed-disk", PACKAGE,
                                            GRUB, folder / "installed.img"]),
]
SIZES = ["4k", "8k", "16k", "64k", "256k", "1m", "4m"]


@contextlib.contextmanager
def tiny_file_system(folder, size):
    """A tmpfs of `size` mounted on `folder` (the tests run as root)."""
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", folder], check=True)


@pytest.mark.parametrize("name, command", TOOLS, ids=[tool[0] for tool in TOOLS])
def test_a_full_file_system_is_one_line_that_names_it(name, command, tmp_path):
    failed = 0
    for size in SIZES:
        with tiny_file_system(tmp_path / size, size) as place:
            done = subprocess.run(command(place), capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL,
                                  env=dict(os.environ, TMPDIR=str(place)))
            left = sorted(path.name for path in place.iterdir())
        if done.returncode == 0:
            continue
        failed += 1
        last = done.stderr.splitlines()[-1]
        tool = name.partition("-menu")[0]
        assert done.returncode == 1, (size, done.stderr)
        assert last.startswith(f"{tool}: ") and str(place) in last, (size, last)
        assert "Errno" not in done.stderr and "Traceback" not in done.stderr, (size, last)
        assert left == [], (size, left)
    assert failed > 0
