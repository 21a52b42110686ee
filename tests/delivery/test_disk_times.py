# SPDX-License-Identifier: MIT
"""The one time every file of a disk carries (SOURCE_DATE_EPOCH, or --timestamp): a disk
whose file systems cannot all hold it is refused with one line, since the time would be
written as another one; one they can hold is written as given, to its last second, on
each file system of the disk."""
import calendar
import os
import re
import subprocess
import time

import pytest

from delivery_setup import MAKE_ESP_IMAGE, REPO

BUILD = REPO / "build"
MAKE_INSTALLED_DISK = REPO / "tools" / "make-installed-disk"
GRUB = (BUILD / "packages" / "grub-efi-arm64-signed" / "usr" / "lib" / "grub"
        / "arm64-efi-signed" / "grubaa64.efi.signed")
VERSION = subprocess.run(["dpkg-parsechangelog", "-l", REPO / "debian" / "changelog",
                          "-SVersion"], capture_output=True, text=True, check=True).stdout.strip()
PACKAGE = BUILD / f"fwreport_{VERSION}_arm64.deb"

# The times at the edges, from the formats themselves: a FAT directory entry holds the
# years 1980 to 2107; mkfs.ext4 -d writes the times of the files it copies in 32 bits.
FAT_EARLIEST = calendar.timegm((1980, 1, 1, 0, 0, 0))
FAT_LATEST = calendar.timegm((2107, 12, 31, 23, 59, 59))
EXT4_32_BIT_LATEST = 2**31 - 1
# A U-Boot script image (the menu disk's \\boot.scr) records its time in 32 bits unsigned.
SCRIPT_IMAGE_LATEST = 2**32 - 1
FAT_LINE = "is before 1980-01-01, which FAT cannot record"

# (id, tool, its arguments but the disk)
DISKS = [
    ("esp", MAKE_ESP_IMAGE, [BUILD / "fwreport.efi"]),
    ("menu", MAKE_ESP_IMAGE, ["--grub", GRUB, "--menu", REPO / "menu-disk" / "grub.cfg",
                              BUILD / "fwreport.efi"]),
    ("menu-uboot-script", MAKE_ESP_IMAGE, [
        "--grub", GRUB, "--menu", REPO / "menu-disk" / "grub.cfg",
        "--uboot-script", REPO / "menu-disk" / "boot.cmd", BUILD / "fwreport.efi"]),
    ("installed", MAKE_INSTALLED_DISK, [PACKAGE, GRUB]),
]
LATEST = {"esp": FAT_LATEST, "menu": FAT_LATEST, "menu-uboot-script": SCRIPT_IMAGE_LATEST,
          "installed": EXT4_32_BIT_LATEST}
LATEST_LINE = {
    "esp": "is after 2107-12-31 23:59:59 UTC, the latest time FAT records",
    "menu": "is after 2107-12-31 23:59:59 UTC, the latest time FAT records",
    "menu-uboot-script": "is after 2106-02-07 06:28:15 UTC, the latest time a U-Boot script "
                         "image records",
    "installed": "is after 2038-01-19 03:14:07 UTC, the latest time mkfs.ext4 -d writes "
                 "into the root file system",
}


def make_disk(tool, arguments, disk, seconds, through_environment):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if through_environment:
        env["SOURCE_DATE_EPOCH"] = seconds
        options = []
    else:
        options = ["--timestamp", seconds]
    return subprocess.run([tool, *options, *arguments, disk], env=env, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)


def refused_times(disk_id):
    later = sorted({LATEST[disk_id] + 1, FAT_LATEST + 1, 2**40})
    return ([(-1, FAT_LINE), (0, FAT_LINE), (FAT_EARLIEST - 1, FAT_LINE)]
            + [(seconds, LATEST_LINE[disk_id]) for seconds in later])


@pytest.mark.parametrize("through_environment", [True, False],
                         ids=["SOURCE_DATE_EPOCH", "--timestamp"])
@pytest.mark.parametrize("disk_id, tool, arguments", DISKS, ids=[disk[0] for disk in DISKS])
def test_a_time_the_disk_cannot_hold_is_refused_with_one_line(disk_id, tool, arguments,
                                                              through_environment, tmp_path):
    for seconds, said in refused_times(disk_id):
        done = make_disk(tool, arguments, tmp_path / "disk.img", str(seconds),
                         through_environment)
        named = (f"SOURCE_DATE_EPOCH={seconds}" if through_environment
                 else f"timestamp {seconds}")
        assert done.returncode == 1, (seconds, done.stderr)
        assert done.stderr.splitlines() == [f"{tool.name}: {named} {said}"], seconds
        assert list(tmp_path.iterdir()) == [], seconds


def fat_times(disk, offset):
    """The date and minute, as mdir shows them, of every directory entry of the FAT file
    system at `offset`."""
    listing = subprocess.run(["mdir", "-i", f"{disk}@@{offset}", "-/", "::"], check=True,
                             capture_output=True, text=True,
                             env=dict(os.environ, TZ="UTC0", MTOOLS_SKIP_CHECK="1")).stdout
    return set(re.findall(r" (\d{4}-\d\d-\d\d) +(\d+:\d\d) *$", listing, re.MULTILINE))


def ext4_times(disk, offset, path):
    """The four times of `path` on the ext4 file system at `offset`, in seconds, with the
    epoch bits of their extra fields."""
    shown = subprocess.run(["debugfs", "-R", f"stat {path}", f"{disk}?offset={offset}"],
                           check=True, capture_output=True, text=True).stdout
    times = re.findall(r"^ *(?:c|a|m|cr)time: 0x([0-9a-f]+):([0-9a-f]+)", shown, re.MULTILINE)
    assert len(times) == 4, shown
    return {int(low, 16) + ((int(extra, 16) & 3) << 32) for low, extra in times}


def script_image_time(disk, offset):
    """The time U-Boot's dumpimage lists for the script image \\boot.scr of the FAT file
    system at `offset`, as it shows it in UTC."""
    image = disk.with_suffix(".scr")
    with open(image, "wb") as copy:
        subprocess.run(["mtype", "-i", f"{disk}@@{offset}", "::/boot.scr"], check=True,
                       stdout=copy, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    listed = subprocess.run(["dumpimage", "-l", image], check=True, capture_output=True,
                            text=True, env=dict(os.environ, TZ="UTC0")).stdout
    image.unlink()
    (created,) = re.findall(r"^Created: +(.*)$", listed, re.MULTILINE)
    return created


def fat_minute(seconds):
    moment = time.gmtime(seconds)
    return time.strftime("%Y-%m-%d", moment), f"{moment.tm_hour}:{moment.tm_min:02}"


@pytest.mark.parametrize("disk_id, tool, arguments", DISKS, ids=[disk[0] for disk in DISKS])
def test_the_earliest_and_latest_times_are_written_as_given(disk_id, tool, arguments,
                                                            tmp_path):
    for seconds in (FAT_EARLIEST, LATEST[disk_id]):
        disk = tmp_path / f"{seconds}.img"
        done = make_disk(tool, arguments, disk, str(seconds), through_environment=True)
        assert done.returncode == 0, done.stderr
        # Both kinds of disk put their FAT partition at 1 MiB.
        assert fat_times(disk, 2048 * 512) == {fat_minute(seconds)}, seconds
        if disk_id == "menu-uboot-script":
            assert script_image_time(disk, 2048 * 512) == time.asctime(time.gmtime(seconds))
        if disk_id == "installed":
            root = 69632 * 512  # the root partition, after the EFI system partition
            for path in ("/boot/fwreport.efi", "/", "/lost+found", "<7>", "<8>"):
                assert ext4_times(disk, root, path) == {seconds}, (seconds, path)
        disk.unlink()
