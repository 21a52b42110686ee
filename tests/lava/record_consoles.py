# SPDX-License-Identifier: MIT
"""Records the consoles of failing images in LAVA's own dispatcher, which
test_lava_jobs.py replays through the jobs' monitors.

Usage (as root, after `make test-prerequisites`):
/usr/bin/python3 tests/lava/record_consoles.py [JOB...] (by default every job of JOBS)

For the shipped image and for each way an image fails (it prints nothing, it stops part
way), the jobs are written by tools/lava-jobs with that image and run by tools/lava-local; each
job's console, as its monitor read it, is copied to recordings/JOB.WAY.txt. The images
are the shipped image changed by tests/support/failing_images.py, as the boot suites'
fixtures image_refusing_self_relocation and image_without_device_path_to_text are.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
# Run by hand, not by pytest, which puts these on the path itself.
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "support")]
import failing_images  # noqa: E402

RECORDINGS = pathlib.Path(__file__).resolve().parent / "recordings"
# The marker of the jobs whose consoles are recorded: the replay gives its monitors the same.
MARKER = "0123456789abcdef"
# The jobs whose consoles are kept: each reporter of lava_job on each firmware that has it
# (secure-boot and ms-keys refuse an unsigned image before it runs, failing or not).
JOBS = ("edk2", "edk2-dt", "edk2-kernel", "disk", "usb", "uboot-disk", "uboot-usb", "rpi3",
        "rpi3-bootefi", "uboot-tftp", "pxe")
# The shipped image, one that prints nothing (its self-relocation refuses it before it
# prints) and one that stops part way (it prints its greeting, identity and load options,
# then its complaint, and exits with EFI_NOT_FOUND).
WAYS = {"passing": lambda image: image,
        "nothing": failing_images.refusing_self_relocation,
        "part-way": failing_images.without_device_path_to_text}


def main():
    jobs = sys.argv[1:] or JOBS
    unknown = [job for job in jobs if job not in JOBS]
    if unknown:
        sys.exit(f"record_consoles.py: no recorded job named {', '.join(unknown)}")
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
                            place / "runs"] + [place / "jobs" / f"{job}.yaml" for job in jobs])
            for job in jobs:
                shutil.copyfile(place / "runs" / job / "console.txt",
                                RECORDINGS / f"{job}.{way}.txt")


if __name__ == "__main__":
    main()
