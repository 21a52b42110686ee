# SPDX-License-Identifier: MIT
"""The package installed: `make installed-disk` lays a disk out as an installed Debian
arm64 machine (Debian's signed GRUB on a GPT disk's EFI system partition, the package on
an ext4 root, or with /boot on a partition of its own), and EDK2 and U-Boot boot it to
GRUB's menu, whose "Firmware report" runs the image from /boot and comes back to the
menu.

The disk is read back with tools of its own kind, not with the code that wrote it: sfdisk
for the partition table, mtools for the EFI system partition, debugfs and e2fsck for the
root file system; the expected texts are written out here."""
import hashlib
import json
import os
import pathlib
import random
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
# With a separate /boot: /boot first, the root after it.
BOOT_OFFSET, SEPARATE_ROOT_OFFSET = 69632 * 512, 94208 * 512

ROOT_UUID = "46575250-2f2f-4000-8000-0000726f6f74"
BOOT_UUID = "46575250-2f2f-4000-8000-0000626f6f74"


def esp_config(uuid, prefix):
    """As grub-install writes it next to Debian's signed GRUB."""
    return (f"search.fs_uuid {uuid} root\n"
            f"set prefix=($root)'{prefix}'\n"
            "configfile $prefix/grub.cfg\n")


def entry(uuid, path):
    """The entry of /etc/grub.d/20_fwreport for an ext4 /boot, the root's or its own, on
    the disk's second GPT partition."""
    return f"""\
menuentry 'Firmware report' $menuentry_id_option 'fwreport' {{
	insmod part_gpt
	insmod ext2
	set root='hd0,gpt2'
	if [ x$feature_platform_search_hint = xy ]; then
	  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,gpt2 --hint-efi=hd0,gpt2 \
--hint-baremetal=ahci0,gpt2  {uuid}
	else
	  search --no-floppy --fs-uuid --set=root {uuid}
	fi
	chainloader '{path}'
	set fwreport_loaded="$?"
	if [ -n "$fwreport_marker" ]; then
	  echo "fwreport-runner ${{fwreport_marker}}: chainloader status $fwreport_loaded"
	fi
	boot
	set fwreport_booted="$?"
	if [ -n "$fwreport_marker" ]; then
	  echo "fwreport-runner ${{fwreport_marker}}: boot status $fwreport_booted"
	fi
	echo
	echo "Press Esc to return to the menu."
	while sleep --interruptible 3600; do true; done
}}
"""


def config_with(text):
    return ("### BEGIN /etc/grub.d/20_fwreport ###\n" + text
            + "### END /etc/grub.d/20_fwreport ###\n")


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


def ext4_file(disk, path, offset=ROOT_OFFSET):
    done = subprocess.run(["debugfs", "-R", f"cat /{path}", f"{disk}?offset={offset}"],
                          check=True, capture_output=True)
    return done.stdout


def ext4_folder(disk, path, offset):
    done = subprocess.run(["debugfs", "-R", f"ls -p /{path}", f"{disk}?offset={offset}"],
                          check=True, capture_output=True, text=True)
    return sorted(line.split("/")[5] for line in done.stdout.splitlines() if line.strip())


def e2fsck(disk, offset):
    checked = subprocess.run(["e2fsck", "-f", "-n", f"{disk}?offset={offset}"],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def partition_table(disk):
    table = json.loads(subprocess.run(["sfdisk", "--json", disk], check=True,
                                      capture_output=True, text=True).stdout)["partitiontable"]
    assert table["label"] == "gpt"
    return [(part["start"], part["size"], part["type"]) for part in table["partitions"]]


def test_the_disk_is_laid_out_as_an_installed_machine(package, package_files, empty_grubenv):
    assert partition_table(DISK) == [
        (2048, 67584, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
        (69632, 59392, "0FC63DAF-8483-4772-8E79-3D69D8477DE4")]

    grub = GRUB.read_bytes()
    assert esp_file(DISK, "::/EFI/debian/grubaa64.efi") == grub
    assert esp_file(DISK, "::/EFI/BOOT/BOOTAA64.EFI") == grub
    assert esp_file(DISK, "::/EFI/debian/grub.cfg").decode() == esp_config(ROOT_UUID,
                                                                           "/boot/grub")

    e2fsck(DISK, ROOT_OFFSET)
    for path, data in package_files.items():
        assert ext4_file(DISK, path) == data, path
    config = ext4_file(DISK, "boot/grub/grub.cfg").decode()
    assert config_with(entry(ROOT_UUID, "/boot/fwreport.efi")) in config
    # As Debian's 00_header writes it, before the entries.
    assert config.index(LOAD_ENV) < config.index("### BEGIN /etc/grub.d/20_fwreport ###")
    assert ext4_file(DISK, "boot/grub/grubenv") == empty_grubenv


LOAD_ENV = """\
if [ -s $prefix/grubenv ]; then
  set have_grubenv=true
  load_env
fi
"""


@pytest.fixture(scope="session")
def empty_grubenv(tmp_path_factory):
    """The environment block that grub-install leaves, as GRUB's grub-editenv makes it."""
    path = tmp_path_factory.mktemp("grubenv") / "grubenv"
    subprocess.run(["grub-editenv", path, "create"], check=True)
    return path.read_bytes()


@pytest.fixture(scope="session")
def separate_boot_disk(package, tmp_path_factory):
    disk = tmp_path_factory.mktemp("separate-boot") / "installed.img"
    subprocess.run([MAKE_INSTALLED_DISK, "--separate-boot", package, GRUB, disk], check=True,
                   capture_output=True)
    return disk


def test_a_separate_boot_partition_holds_boot(package_files, separate_boot_disk, empty_grubenv):
    disk = separate_boot_disk
    assert partition_table(disk) == [
        (2048, 67584, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
        (69632, 24576, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
        (94208, 34816, "0FC63DAF-8483-4772-8E79-3D69D8477DE4")]
    assert esp_file(disk, "::/EFI/debian/grub.cfg").decode() == esp_config(BOOT_UUID, "/grub")
    for offset in (BOOT_OFFSET, SEPARATE_ROOT_OFFSET):
        e2fsck(disk, offset)
    for path, data in package_files.items():
        if path.startswith("boot/"):
            assert ext4_file(disk, path.removeprefix("boot/"), BOOT_OFFSET) == data, path
        else:
            assert ext4_file(disk, path, SEPARATE_ROOT_OFFSET) == data, path
    assert ext4_folder(disk, "boot", SEPARATE_ROOT_OFFSET) == [".", ".."]
    config = ext4_file(disk, "grub/grub.cfg", BOOT_OFFSET).decode()
    assert config_with(entry(BOOT_UUID, "/fwreport.efi")) in config
    assert LOAD_ENV in config
    assert ext4_file(disk, "grub/grubenv", BOOT_OFFSET) == empty_grubenv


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


# What the report says from a separate /boot, the disk's second partition (0x11000 and
# 0x6000 sectors), as each firmware turns GRUB's path of a file in the top folder into
# text.
SEPARATE_BOOT_LINES = {
    "installed": ("File path: fwreport.efi",
                  "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/"
                  "HD(2,GPT,46575250-424F-4F54-8000-000000000001,0x11000,0x6000)"),
    "uboot-installed": ("File path: //fwreport.efi",
                        "Boot device: /VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/"
                        "VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,00)/"
                        "HD(2,GPT,46575250-424f-4f54-8000-000000000001,0x11000,0x6000)"),
}


@pytest.mark.parametrize("setup_name", ["installed", "uboot-installed"])
@pytest.mark.parametrize("separate_boot", [False, True], ids=["boot-on-root", "separate-boot"])
def test_the_menu_entry_shows_the_report_and_comes_back_to_the_menu(
        package, setup_name, separate_boot, request, tmp_path):
    """The disk of `make installed-disk`, as `make run` boots it, and the same with a
    separate /boot: the report as the set-up's transcript has it and, on the console,
    GRUB's menu, the report, the entry's last line, and the menu again."""
    disk = request.getfixturevalue("separate_boot_disk") if separate_boot else DISK
    before = hashlib.sha256(disk.read_bytes()).digest()
    raw_log = tmp_path / "serial.log"
    done = run_runner("--firmware", setup_name, "--disk", str(disk), "--timeout",
                      str(TIMEOUT - 30), "--raw-log", str(raw_log),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    expected = (TRANSCRIPTS / f"{setup_name}.txt").read_text(encoding="utf-8").splitlines()
    if separate_boot:
        expected[-3:-1] = SEPARATE_BOOT_LINES[setup_name]
    assert done.stdout.splitlines() == expected, done.stderr
    assert done.returncode == 0
    console = raw_log.read_bytes()
    menus = [match.start() for match in _MENU.finditer(console)]
    report = console.find(b"Hello, world!")
    last_line = console.find(b"Press Esc to return to the menu.")
    assert len(menus) == 2 and menus[0] < report < last_line < menus[1], (menus, report,
                                                                          last_line)
    # The menu waits for a choice: GRUB drew no countdown, which it draws before it reads
    # a key.
    assert b"executed automatically" not in console
    # The runner's marker went on a copy of the disk.
    assert hashlib.sha256(disk.read_bytes()).digest() == before


@pytest.fixture(scope="session")
def broken_disks(tmp_path_factory):
    """Copies of the disk of `make installed-disk` without /boot/fwreport.efi, and with
    the first half of GRUB in place of GRUB on its EFI system partition."""
    folder = tmp_path_factory.mktemp("broken-installed")
    no_image = folder / "no-image.img"
    subprocess.run(["cp", "--sparse=always", DISK, no_image], check=True)
    subprocess.run(["debugfs", "-w", "-R", "rm /boot/fwreport.efi",
                    f"{no_image}?offset={ROOT_OFFSET}"], check=True, capture_output=True)
    assert b"fwreport.efi" not in subprocess.run(
        ["debugfs", "-R", "ls /boot", f"{no_image}?offset={ROOT_OFFSET}"], check=True,
        capture_output=True).stdout
    truncated = folder / "truncated-grub.img"
    subprocess.run(["cp", "--sparse=always", DISK, truncated], check=True)
    half = folder / "half-grub.efi"
    half.write_bytes(GRUB.read_bytes()[:GRUB.stat().st_size // 2])
    for path in ("::/EFI/debian/grubaa64.efi", "::/EFI/BOOT/BOOTAA64.EFI"):
        subprocess.run(["mcopy", "-o", "-i", f"{truncated}@@1M", half, path], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    noise = folder / "noise.efi"
    noise.write_bytes(random.Random(4096).randbytes(4096))
    return {"no-image": ["--disk", no_image], "truncated-grub": ["--disk", truncated],
            "not-an-image": ["--image", noise]}


# (firmware, what is wrong, the runner's line): GRUB's words, or the firmware's.
CANNOT_REACH = [
    ("installed", "no-image",
     "GRUB did not load the image: error: file `/boot/fwreport.efi' not found."),
    ("uboot-installed", "no-image",
     "GRUB did not load the image: error: file `/boot/fwreport.efi' not found."),
    ("installed", "not-an-image", "GRUB did not load the image: error: cannot load image."),
    ("uboot-installed", "not-an-image", "GRUB did not load the image: error: cannot load image."),
    ("installed", "truncated-grub",
     'the firmware did not start GRUB: BdsDxe: failed to load Boot0001 "UEFI Misc Device" '
     'from PciRoot(0x0)/Pci(0x1,0x0): Unsupported'),
    ("uboot-installed", "truncated-grub",
     "the firmware did not start GRUB: ## Application failed, r = 4294967292"),
]


@pytest.mark.parametrize("setup_name, broken, line", CANNOT_REACH,
                         ids=[f"{setup_name}-{broken}" for setup_name, broken, _ in CANNOT_REACH])
def test_a_boot_that_cannot_reach_the_image_says_why_at_once(setup_name, broken, line,
                                                             broken_disks, tmp_path):
    # Not an image that ran and failed, nor a hung firmware booted again.
    done = run_runner("--firmware", setup_name, *map(str, broken_disks[broken]), "--timeout",
                      str(TIMEOUT - 30), env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.splitlines() == [f"Booting an installed system on "
                                        f"{'U-Boot' if setup_name.startswith('uboot') else 'EDK2'}"
                                        " in QEMU...", f"run-firmware: {line}"]
