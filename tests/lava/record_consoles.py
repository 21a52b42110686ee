# SPDX-License-Identifier: MIT
"""Records the consoles of failing images in LAVA's own dispatcher, which
test_lava_jobs.py replays through the jobs' monitors.

Usage (as root, after `make test-prerequisites`): /usr/bin/python3 tests/lava/record_consoles.py

For the shipped image and for each way an image fails (it prints nothing, it stops part
way), the jobs are written by tools/lava-jobs with that image and run by tools/lava-local; each
job's console, as its monitor read it, is copied to recordings/JOB.WAY.txt. The images
are the shipped image changed as tests/boot/conftest.py changes it for its fixtures
image_refusing_self_relocation and image_without_device_path_to_text.
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from fwtools.checks import check_image  # noqa: E402

RECORDINGS = pathlib.Path(__file__).resolve().parent / "recordings"
# The marker of the jobs whose consoles are recorded: the replay gives its monitors the same.
MARKER = "0123456789abcdef"
# The jobs whose consoles are kept: each reporter of lava_job on each firmware that has it
# (secure-boot and ms-keys refuse an unsigned image before it runs, failing or not).
JOBS = ("edk2", "edk2-dt", "edk2-kernel", "disk", "usb", "uboot-disk", "uboot-usb", "rpi3",
        "rpi3-bootefi")
# EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID as the UEFI specification gives it.
DEVICE_PATH_TO_TEXT_GUID = "8b843e20-8132-4852-90cc-551a4e4a7f1c"


def prints_nothing(image):
    """A dynamic table that names a record spacing but no records: the image's own
    self-relocation refuses it with EFI_LOAD_ERROR before it prints."""
    data = bytearray(image)
    address, how = check_image.entry_dynamic_address(bytes(data))
    assert address is not None, how
    struct.pack_into("<qQqQ", data, address, 9, 24, 0, 0)  # DT_RELAENT
    return bytes(data)


def stops_part_way(image):
    """The device path to text protocol asked for by another GUID: the image prints its
    greeting, identity and load options, then its complaint, and exits with
    EFI_NOT_FOUND."""
    data = bytearray(image)
    guid = uuid.UUID(DEVICE_PATH_TO_TEXT_GUID).bytes_le
    assert data.count(guid) == 1
    data[data.find(guid)] ^= 0xFF
    return bytes(data)


WAYS = {"passing": lambda image: image, "nothing": prints_nothing,
        "part-way": stops_part_way}


def main():
    image = (REPO / "build" / "fwreport.efi").read_bytes()
    RECORDINGS.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="record-consoles-") as folder:
        for way, change in WAYS.items():
            place = pathlib.Path(folder) / way
            place.mkdir()
            (place / "fwreport.efi").write_bytes(change(image))
            subprocess.run([sys.executable, REPO / "tools" / "lava-jobs", "--image",
                            place / "fwreport.efi", f"--artifacts-url=file://{place}/artifacts",
                            "--marker", MARKER, place], check=True)
            # lava-local exits with 1 when the jobs fail, as they must.
            subprocess.run([sys.executable, REPO / "tools" / "lava-local", "--output",
                            place / "runs"] + [place / "jobs" / f"{job}.yaml" for job in JOBS])
            for job in JOBS:
                shutil.copyfile(place / "runs" / job / "console.txt",
                                RECORDINGS / f"{job}.{way}.txt")


if __name__ == "__main__":
    main()
