"""The package installed: `make installed-disk` lays a disk out as an installed Debian
arm64 machine (Debian's signed GRUB on a GPT disk's EFI system partition, the package on
an ext4 root), and EDK2 and U-Boot boot it to GRUB's menu, whose "Firmware report" runs
the image from /boot and comes back to the menu.

The disk is read back with tools of its own kind, not with the code that wrote it: sfdisk
for the partition table, mtools for the EFI system partition, debugfs and e2fsck for the
root file system; the expected texts are written out here."""
import json
import os
import pathlib
import re
import subprocess
import time

import pytest

from boot_helpers import TIMEOUT, run_runner

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = REPO / "build"
DISK = BUILD / "fwreport-installed.img"
GRUB = (BUILD / "packages" / "grub-efi-arm64-signed" / "usr" / "lib" / "grub"
        / "arm64-efi-signed" / "grubaa64.efi.signed")
MAKE_INSTALLED_DISK = REPO / "tools" / "make-installed-disk"
TRANSCRIPTS = pathlib.Path(__file__).resolve().parent / "transcripts"
ROOT_OFFSET = 69632 * 512

ROOT_UUID = "46575250-2f2f-4000-8000-0000726f6f74"
# As grub-install writes it next to Debian's signed GRUB.
ESP_CONFIG = (f"search.fs_uuid {ROOT_UUID} root\n"
              "set prefix=($root)'/boot/grub'\n"
              "configfile $prefix/grub.cfg\n")
# The entry of /etc/grub.d/20_fwreport for an ext4 root on the disk's second GPT partition.
ENTRY = f"""\
menuentry 'Firmware report' $menuentry_id_option 'fwreport' {{
	insmod part_gpt
	insmod ext2
	set root='hd0,gpt2'
	if [ x$feature_platform_search_hint = xy ]; then
	  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,gpt2 --hint-efi=hd0,gpt2 \
--hint-baremetal=ahci0,gpt2  {ROOT_UUID}
	else
	  search --no-floppy --fs-uuid --set=root {ROOT_UUID}
	fi
	chainloader '/boot/fwreport.efi'
	boot
	echo "Press Escape to return to the menu"
	sleep --interruptible 600
}}
"""


@pytest.fixture(scope="session")
def package():
    found = sorted(BUILD.glob("fwreport_*_arm64.deb"))
    if len(found) != 1 or not DISK.is_file() or not GRUB.is_file():
        pytest.fail("the package, GRUB or build/fwreport-installed.img is missing: run the "
                    "tests through `make test` (or `make installed-disk`)")
    return found[0]


@pytest.fixture(scope="session")
def package_files(package, tmp_path_factory):
    folder = tmp_path_factory.mktemp("package")
    subprocess.run(["dpkg-deb", "-x", package, folder], check=True)
    return {path.relative_to(folder).as_posix(): path.read_bytes()
            for path in folder.rglob("*") if path.is_file()}


def esp_file(disk, path):
    return subprocess.run(["mcopy", "-n", "-i", f"{disk}@@1M", path, "-"], check=True,
                          capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout


def root_file(disk, path):
    done = subprocess.run(["debugfs", "-R", f"cat /{path}", f"{disk}?offset={ROOT_OFFSET}"],
                          check=True, capture_output=True)
    return done.stdout


def test_the_disk_is_laid_out_as_an_installed_machine(package, package_files):
    table = json.loads(subprocess.run(["sfdisk", "--json", DISK], check=True,
                                      capture_output=True, text=True).stdout)["partitiontable"]
    assert table["label"] == "gpt"
    assert [(part["start"], part["size"], part["type"]) for part in table["partitions"]] == [
        (2048, 67584, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
        (69632, 59392, "0FC63DAF-8483-4772-8E79-3D69D8477DE4")]

    grub = GRUB.read_bytes()
    assert esp_file(DISK, "::/EFI/debian/grubaa64.efi") == grub
    assert esp_file(DISK, "::/EFI/BOOT/BOOTAA64.EFI") == grub
    assert esp_file(DISK, "::/EFI/debian/grub.cfg").decode() == ESP_CONFIG

    checked = subprocess.run(["e2fsck", "-f", "-n", f"{DISK}?offset={ROOT_OFFSET}"],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    for path, data in package_files.items():
        assert root_file(DISK, path) == data, path
    config = root_file(DISK, "boot/grub/grub.cfg").decode()
    assert ("### BEGIN /etc/grub.d/20_fwreport ###\n" + ENTRY
            + "### END /etc/grub.d/20_fwreport ###\n") in config


def test_the_same_package_gives_the_same_disk(package, tmp_path):
    disks = [tmp_path / "one.img", tmp_path / "two.img"]
    for disk in disks:
        # Files unpacked a second apart have change times a second apart: the disk must
        # not record them.
        time.sleep(1.1)
        subprocess.run([MAKE_INSTALLED_DISK, "--timestamp", "1797847200", package, GRUB, disk],
                       check=True, capture_output=True)
    assert disks[0].read_bytes() == disks[1].read_bytes()


_MENU = re.compile(rb"\*Firmware report")


@pytest.mark.parametrize("firmware", ["installed", "uboot-installed"])
def test_the_menu_entry_shows_the_report_and_comes_back_to_the_menu(package, firmware,
                                                                    tmp_path):
    """The disk of `make installed-disk`, as `make run` boots it: the report as the
    set-up's transcript has it and, on the console, GRUB's menu, the report, the entry's
    last line, and the menu again."""
    raw_log = tmp_path / "serial.log"
    done = run_runner("--firmware", firmware, "--disk", str(DISK), "--timeout",
                      str(TIMEOUT - 30), "--raw-log", str(raw_log),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    expected = (TRANSCRIPTS / f"{firmware}.txt").read_text(encoding="utf-8").splitlines()
    assert done.stdout.splitlines() == expected, done.stderr
    assert done.returncode == 0
    console = raw_log.read_bytes()
    menus = [match.start() for match in _MENU.finditer(console)]
    report = console.find(b"Hello, world!")
    last_line = console.find(b"Press Escape to return to the menu")
    assert len(menus) == 2 and menus[0] < report < last_line < menus[1], (menus, report,
                                                                          last_line)
