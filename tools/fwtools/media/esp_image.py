# SPDX-License-Identifier: MIT
"""The disk image that UEFI firmware boots from removable media, as a USB stick holds it.

Every AArch64 UEFI firmware looks for \\EFI\\BOOT\\BOOTAA64.EFI on a FAT file system of
a disk it finds and starts it when no boot option of its own comes first. `make_esp_image`
writes such a disk: an MBR disk with one FAT32 EFI system partition, the same bytes for
the same inputs, made without root or loop devices (mtools writes the file system).
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

from fwtools.files import file_errors, input_files, output_files
from fwtools.cli.errors import UserError

REMOVABLE_MEDIA_PATH = ("EFI", "BOOT", "BOOTAA64.EFI")

# Disk layout. The partition starts at 1 MiB, as partitioning tools align it; its size
# gives FAT32 with one sector per cluster just over the 65525 clusters FAT32 needs.
SECTOR = 512
PARTITION_START = 2048
PARTITION_SECTORS = 67584
DISK_SECTORS = PARTITION_START + PARTITION_SECTORS
# Fixed identifiers instead of the random ones partitioning and formatting tools pick.
DISK_SIGNATURE = 0x46575250
VOLUME_SERIAL = 0x46575245
VOLUME_LABEL = "FWREPORT"
MBR_TYPE_EFI_SYSTEM = 0xEF
# 1980-01-01 00:00:00 UTC, the earliest time a FAT directory entry can hold, and
# 2107-12-31 23:59:59 UTC, the latest: it counts the years from 1980 in 7 bits (one
# second later, mtools wrote 1980-01-01).
EARLIEST_FAT_TIME = 315532800
LATEST_FAT_TIME = 4354819199



# mtools reads no configuration of the user's, and writes times in UTC.
_MTOOLS_ENVIRONMENT = dict(os.environ, TZ="UTC0", MTOOLS_SKIP_CHECK="1", MTOOLSRC=os.devnull)


class DiskImageError(UserError):
    """The disk image could not be made; the message is one line for the user."""


def make_esp_image(efi_image, disk_image, *, files=(), timestamp=None, log=None,
                   at=REMOVABLE_MEDIA_PATH):
    """Writes `disk_image`: an MBR disk with one FAT32 EFI system partition holding the
    file `efi_image` as `at`, \\EFI\\BOOT\\BOOTAA64.EFI unless told otherwise (a disk
    whose firmware must start the image from a boot entry alone holds no such file),
    and, besides it, each (SOURCE, PATH) of `files`: the file SOURCE as PATH, a tuple of
    names such as ("EFI", "BOOT", "grub.cfg") (the folders are made as needed).

    Needs no root and no loop device (the file system is written by mtools). The bytes
    depend only on the contents and names of the files, `timestamp` (seconds since the Unix
    epoch for every directory entry; default SOURCE_DATE_EPOCH, else 1980-01-01) and the
    mtools version, which mformat records in the boot sector. `log`, if given, is called
    with a line for each step. Raises DiskImageError."""
    efi_image = pathlib.Path(efi_image)
    disk_image = pathlib.Path(disk_image)
    try:
        efi_bytes = input_files.read_regular_file(efi_image, "EFI image", input_files.IMAGE_LIMIT)
    except input_files.InputFileError as error:
        raise DiskImageError(str(error)) from None
    sources = [pathlib.Path(source) for source, _ in files]
    try:
        for source in sources:
            input_files.check_regular_file(source, "file for the disk", input_files.IMAGE_LIMIT)
    except input_files.InputFileError as error:
        raise DiskImageError(str(error)) from None
    check_disk_output(disk_image, [(efi_image, "the EFI image itself")]
                      + [(source, f"{source}, a file for the disk") for source in sources])
    for tool in ("mformat", "mmd", "mcopy"):
        if shutil.which(tool) is None:
            raise DiskImageError(f"{tool} not found (install the Debian package mtools)")
    timestamp = disk_time(timestamp)

    # Runs at once that write the same disk image each finish their own and rename it
    # into place.
    partial = output_files.Partial(disk_image)
    partition = f"{partial.path}@@{PARTITION_START * SECTOR}"
    env = mtools_environment(timestamp)
    # mcopy copies the bytes that were checked, from a copy of its own: the file itself
    # may change, or grow past the limit, after it was read.
    with partial, tempfile.TemporaryDirectory(prefix="esp-image-") as folder:
        copy = pathlib.Path(folder) / efi_image.name
        file_errors.write(copy, efi_bytes)
        at = tuple(at)
        steps = [fat32_steps(partition, VOLUME_SERIAL, VOLUME_LABEL)]
        if len(at) > 1:
            steps.append((f"making {_dos_path(at[:-1])}",
                          ["mmd", "-i", partition, *("::/" + "/".join(at[:depth])
                                                     for depth in range(1, len(at)))]))
        steps.append((f"copying {efi_image.name} to {_dos_path(at)}",
                      ["mcopy", "-i", partition, str(copy), "::/" + "/".join(at)]))
        folders = {tuple(at[:depth]) for depth in range(1, len(at))}
        for source, path in zip(sources, (tuple(path) for _, path in files)):
            for depth in range(1, len(path)):
                if path[:depth] not in folders:
                    folders.add(path[:depth])
                    steps.append((f"making {_dos_path(path[:depth])}",
                                  ["mmd", "-i", partition, "::/" + "/".join(path[:depth])]))
            steps.append((f"copying {source.name} to {_dos_path(path)}",
                          ["mcopy", "-i", partition, str(source.resolve()),
                           "::/" + "/".join(path)]))
        with file_errors.naming(partial.path):
            partial.file.truncate(DISK_SECTORS * SECTOR)
            partial.file.write(master_boot_record())
            partial.file.close()
        run_steps(steps, env, log, disk_image)


def check_disk_output(disk_image, sources):
    """Refuses, with DiskImageError, to write `disk_image` where it could not be written
    (output_files.check_outputs: into a folder that is not there or is read-only, over
    something that is not a regular file), or over one of `sources`, (path, what it is)
    pairs of the files it is made from."""
    try:
        output_files.check_outputs([output_files.Output(disk_image, "disk image")])
    except output_files.OutputError as error:
        raise DiskImageError(str(error)) from None
    if disk_image.exists():
        for source, what in sources:
            if disk_image.samefile(source):
                raise DiskImageError(f"disk image {disk_image}: is {what}, which it would "
                                     "overwrite")


# The GPT partition type of an EFI system partition (UEFI 2.10, 5.3.3).
GPT_TYPE_EFI_SYSTEM = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"


def write_gpt(disk, partitions: str, disk_guid: str, place=None) -> None:
    """Writes a GPT partition table on the file `disk` with sfdisk: the disk's GUID, its
    first usable sector 2048, and `partitions`, sfdisk's lines ("start=..., size=...,
    type=..., uuid=..."). Raises DiskImageError with sfdisk's last line, naming `place`
    (default `disk`)."""
    script = (f"label: gpt\nlabel-id: {disk_guid}\nunit: sectors\nfirst-lba: 2048\n"
              + partitions)
    try:
        done = subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel",
                               str(disk)], input=script, capture_output=True, text=True)
    except FileNotFoundError:
        raise DiskImageError("sfdisk not found (install the Debian package fdisk)") from None
    if done.returncode != 0:
        detail = (done.stderr or done.stdout).strip().splitlines()
        raise DiskImageError("sfdisk failed while writing the GPT partition table of "
                             f"{place or disk}" + (f": {detail[-1]}" if detail else
                                                   f" (exit status {done.returncode})"))


def run_steps(steps, env, log=None, place=None):
    """Runs each (what, command) of `steps` with the environment `env`, calling `log` with
    `what` first; raises DiskImageError with the tool's last line when one fails, which
    names `place`, the file the steps write, if given (a tool's "No space left on
    device" names none)."""
    for what, command in steps:
        if log:
            log(what)
        try:
            done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True)
        except FileNotFoundError:
            raise DiskImageError(f"{command[0]} not found") from None
        if done.returncode != 0:
            said = file_errors.reason_line(done.stderr or done.stdout)
            raise DiskImageError(
                f"{command[0]} failed while {what}" + (f" in {place}" if place else "")
                + (f": {said}" if said else f" (exit status {done.returncode})"))


def fat32_steps(partition, volume_serial, volume_label):
    """The mformat step that writes a FAT32 file system of PARTITION_SECTORS sectors, one
    a cluster, at PARTITION_START of the disk, for the mtools image name `partition`
    ("DISK@@OFFSET")."""
    return ("formatting the FAT32 partition",
            ["mformat", "-i", partition, "-F", "-c", "1", "-H", str(PARTITION_START),
             "-T", str(PARTITION_SECTORS), "-h", "64", "-s", "32",
             "-N", f"{volume_serial:08x}", "-v", volume_label, "::"])


def mtools_environment(timestamp):
    """mtools's environment: no configuration of the user's, UTC, and `timestamp` for
    every directory entry it writes."""
    return dict(_MTOOLS_ENVIRONMENT, SOURCE_DATE_EPOCH=str(timestamp))


# The menu disk: GRUB starts from removable media and reads its menu from beside itself;
# the image lies in a folder of its own, as a distribution installs such tools. U-Boot's
# standard boot runs a script image \boot.scr before it starts GRUB (menu-disk/boot.cmd
# says what it is for).
MENU_CONFIG_PATH = ("EFI", "BOOT", "grub.cfg")
MENU_IMAGE_PATH = ("EFI", "fwreport", "fwreport.efi")
MENU_SCRIPT_PATH = ("boot.scr",)
# A U-Boot script image records the time it was made in 32 bits: mkimage writes a later
# SOURCE_DATE_EPOCH as another time (2**32 came out as 1970-01-01).
SCRIPT_IMAGE_LATEST = 2**32 - 1
SCRIPT_IMAGE_NAME = "fwreport menu disk"


def make_menu_disk(grub_image, menu, efi_image, disk_image, *, uboot_script=None,
                   timestamp=None, log=None):
    """Writes `disk_image` as make_esp_image does, with the file `grub_image` (GRUB) as
    \\EFI\\BOOT\\BOOTAA64.EFI, the file `menu` as its grub.cfg beside it and
    `efi_image` as \\EFI\\fwreport\\fwreport.efi; with `uboot_script`, that U-Boot
    script made into a script image (uboot_script_image) as \\boot.scr. The script
    image records `timestamp` too, so that it is the same for the same inputs. Raises
    DiskImageError."""
    files = [(menu, MENU_CONFIG_PATH), (efi_image, MENU_IMAGE_PATH)]
    if uboot_script is None:
        make_esp_image(grub_image, disk_image, timestamp=timestamp, log=log, files=files)
        return
    try:
        input_files.check_regular_file(uboot_script, "U-Boot script", input_files.IMAGE_LIMIT)
    except input_files.InputFileError as error:
        raise DiskImageError(str(error)) from None
    check_disk_output(pathlib.Path(disk_image),
                      [(pathlib.Path(uboot_script), f"{uboot_script}, the U-Boot script")])
    timestamp = disk_time(timestamp, SCRIPT_IMAGE_LATEST,
                          "the latest time a U-Boot script image records")
    with tempfile.TemporaryDirectory(prefix="menu-disk-") as folder:
        script_image = pathlib.Path(folder) / MENU_SCRIPT_PATH[-1]
        uboot_script_image(uboot_script, script_image, timestamp, log)
        make_esp_image(grub_image, disk_image, timestamp=timestamp, log=log,
                       files=files + [(script_image, MENU_SCRIPT_PATH)])


def uboot_script_image(script, image, timestamp, log=None):
    """Writes `image`: the U-Boot script `script` as a script image, made by U-Boot's own
    mkimage, which records `timestamp` as its time (it reads SOURCE_DATE_EPOCH). Raises
    DiskImageError."""
    if shutil.which("mkimage") is None:
        raise DiskImageError("mkimage not found (install the Debian package u-boot-tools)")
    run_steps([(f"making {pathlib.Path(script).name} into a U-Boot script image",
                ["mkimage", "-A", "arm64", "-T", "script", "-C", "none",
                 "-n", SCRIPT_IMAGE_NAME, "-d", str(script), str(image)])],
              mtools_environment(timestamp), log, image)


def _dos_path(names):
    return "\\" + "\\".join(names)


def master_boot_record():
    """The first sector of the disk: no boot code, the fixed disk signature and one
    partition entry of type EFI system partition covering the partition."""
    def chs(lba):
        # Cylinder/head/sector as old tools expect them, for 255 heads of 63 sectors.
        cylinder, rest = divmod(lba, 255 * 63)
        if cylinder > 1023:
            return bytes((0xFE, 0xFF, 0xFF))
        head, sector = divmod(rest, 63)
        return bytes((head, ((cylinder >> 2) & 0xC0) | (sector + 1), cylinder & 0xFF))

    entry = (bytes((0x00,)) + chs(PARTITION_START) + bytes((MBR_TYPE_EFI_SYSTEM,))
             + chs(PARTITION_START + PARTITION_SECTORS - 1)
             + PARTITION_START.to_bytes(4, "little")
             + PARTITION_SECTORS.to_bytes(4, "little"))
    sector = bytearray(SECTOR)
    sector[440:444] = DISK_SIGNATURE.to_bytes(4, "little")
    sector[446:462] = entry
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


def timestamp_from_environment():
    """SOURCE_DATE_EPOCH, or 1980-01-01 when it is not set; raises DiskImageError."""
    text = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if not text:
        return EARLIEST_FAT_TIME
    # As SOURCE_DATE_EPOCH is defined: ASCII digits (int() would also take "1_000" or
    # digits of other scripts). A sign is read, so that the time is refused as a time.
    if not re.fullmatch(r"-?[0-9]+", text):
        raise DiskImageError(f"SOURCE_DATE_EPOCH={text!r} is not a whole number of seconds")
    return int(text)


def _utc(timestamp):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(timestamp))


def disk_time(timestamp, latest=LATEST_FAT_TIME, holder="the latest time FAT records"):
    """The time for every file of a disk: `timestamp`, or when it is None
    SOURCE_DATE_EPOCH (1980-01-01 if that is not set), once it lies between FAT's
    earliest time and `latest`, which `holder` says ("the latest time FAT records").
    Anything else is refused, with DiskImageError: a time a file system cannot hold
    would be written as another one, and disks of the same inputs could differ."""
    given = timestamp is None and os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if timestamp is None:
        timestamp = timestamp_from_environment()
    named = f"SOURCE_DATE_EPOCH={given}" if given else f"timestamp {timestamp}"
    if timestamp < EARLIEST_FAT_TIME:
        raise DiskImageError(f"{named} is before 1980-01-01, which FAT cannot record")
    if timestamp > latest:
        raise DiskImageError(f"{named} is after {_utc(latest)}, {holder}")
    return timestamp


def add_file(disk_image, source, target):
    """Copies the file `source` into the disk's FAT partition as `target` (an mtools path
    such as "::/EFI/BOOT/grubaa64.efi"). Raises DiskImageError."""
    partition = f"{pathlib.Path(disk_image).resolve()}@@{PARTITION_START * SECTOR}"
    done = subprocess.run(["mcopy", "-o", "-i", partition, str(pathlib.Path(source).resolve()),
                           target], env=_MTOOLS_ENVIRONMENT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if done.returncode != 0:
        detail = (done.stderr or done.stdout).strip().splitlines()
        raise DiskImageError(f"mcopy failed while copying {source} to {target}"
                             + (f": {detail[-1]}" if detail else ""))



def remove_tree(disk_image, target):
    """Removes the folder `target` (an mtools path such as "::/EFI") and all it holds from
    the disk's FAT partition. Raises DiskImageError."""
    partition = f"{pathlib.Path(disk_image).resolve()}@@{PARTITION_START * SECTOR}"
    done = subprocess.run(["mdeltree", "-i", partition, target], env=_MTOOLS_ENVIRONMENT,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        detail = (done.stderr or done.stdout).strip().splitlines()
        raise DiskImageError(f"mdeltree failed while removing {target}"
                             + (f": {detail[-1]}" if detail else ""))


def read_file(disk_image, source, limit):
    """The bytes of the file `source` (an mtools path such as "::/EFI/BOOT/BOOTAA64.EFI")
    on the disk's FAT partition, at most `limit` of them. Raises DiskImageError."""
    partition = f"{pathlib.Path(disk_image).resolve()}@@{PARTITION_START * SECTOR}"
    with tempfile.TemporaryDirectory(prefix="fwreport-esp-read-") as folder:
        copy = pathlib.Path(folder) / "file"
        done = subprocess.run(["mcopy", "-n", "-i", partition, source, str(copy)],
                              env=_MTOOLS_ENVIRONMENT, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            detail = (done.stderr or done.stdout).strip().splitlines()
            raise DiskImageError(f"mcopy failed while reading {source} from {disk_image}"
                                 + (f": {detail[-1]}" if detail else ""))
        try:
            input_files.check_regular_file(copy, f"{source} on {disk_image}", limit)
            return copy.read_bytes()
        except input_files.InputFileError as error:
            raise DiskImageError(str(error)) from None


# GRUB's environment block as grub-editenv writes it (and grub-install leaves an empty one
# in /boot/grub): two comment lines, a name=value line for each variable, then '#' up to
# 1,024 bytes. GRUB's load_env reads it.
GRUB_ENVIRONMENT_SIZE = 1024
GRUB_ENVIRONMENT_HEADER = (b"# GRUB Environment Block\n"
                           b"# WARNING: Do not edit this file by tools other than "
                           b"grub-editenv!!!\n")


def grub_environment_block(variables=None):
    """The environment block holding `variables` (a dict of names and values: printable
    ASCII, no backslash, which GRUB would take for an escape), in their order."""
    variables = variables or {}
    for name, value in variables.items():
        if not name.isidentifier() or not all(" " <= c <= "~" and c != "\\" for c in value):
            raise ValueError(f"{name}={value!r} cannot go into a GRUB environment block")
    block = GRUB_ENVIRONMENT_HEADER + b"".join(f"{name}={value}\n".encode("ascii")
                                               for name, value in variables.items())
    if len(block) > GRUB_ENVIRONMENT_SIZE:
        raise ValueError("the variables do not fit in a GRUB environment block")
    return block.ljust(GRUB_ENVIRONMENT_SIZE, b"#")
