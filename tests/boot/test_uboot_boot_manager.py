# SPDX-License-Identifier: MIT
"""U-Boot's own boot manager, the entry written at U-Boot's prompt and started after a
reset with nothing typed: the data it carries up to the variable store's room, an entry
U-Boot would not keep said as such, and a status read from U-Boot's lines after the
image, never from lines the image prints.

The report lines are the set-ups' transcripts (read off U-Boot's own account, see
test_setups); U-Boot's failure line shows the status without its top bit, EFI_NOT_FOUND
is 14 in the UEFI specification. The limits are what U-Boot took here: 15,438 bytes of
data kept across the reset, and "out of memory" from `setenv -e` beyond 15,502."""
import dataclasses
import os
import pathlib
import re

import pytest

from boot_helpers import TIMEOUT, image_with_text, run_runner
from fwtools.runner import qemu, setups
from fwtools.runner.paths import uboot_boot_manager

TRANSCRIPTS = pathlib.Path(__file__).resolve().parent / "transcripts"
NOT_FOUND_STATUS = ("Exit status: 0xE (EFI_NOT_FOUND; U-Boot shows the status without its "
                    "top bit, so an error and the warning with the same low bits look alike)")
SUCCESS_STATUS = "Exit status: EFI_SUCCESS (U-Boot reported no failure)"
KEPT = 15_438


def transcript(name):
    return (TRANSCRIPTS / f"{name}.txt").read_text(encoding="utf-8").splitlines()


def with_options(report, options):
    return [f"Load options: {options}" if text.startswith("Load options: ") else text
            for text in report]


@pytest.mark.parametrize("name, most, shown, more, message", [
    # UCS-2 "A"s and no NUL; then one byte more.
    ("uboot-boot-entry-data", "41 00" * (KEPT // 2), "A" * (KEPT // 2), "41 00" * (KEPT // 2)
     + "41", "at most 15,438 bytes of data for the entry, and these take 15,439"),
    # 7,718 characters and the NUL; then one character more.
    ("uboot-boot-entry", "é" * (KEPT // 2 - 1), "é" * (KEPT // 2 - 1), "é" * (KEPT // 2),
     "at most 15,438 bytes of data for the entry, and these take 15,440"),
], ids=["binary", "text"])
def test_the_entry_carries_data_up_to_what_uboot_keeps_and_refuses_more(
        name, most, shown, more, message, image_path, tmp_path):
    done = run_runner("--firmware", name, "--image", str(image_path), "--options", most,
                      "--timeout", str(TIMEOUT - 30), env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.stdout.splitlines() == with_options(transcript(name), shown)
    assert done.returncode == 0, done.stderr
    done = run_runner("--firmware", name, "--image", str(image_path), "--options", more)
    assert done.returncode == 2
    (said,) = done.stderr.splitlines()
    assert said.startswith("run-firmware: refused: load options too long for U-Boot's boot "
                           f"manager on {name}: ") and said.endswith(message), said


@pytest.mark.parametrize("size, message", [
    # setenv -e takes it, but after the reset U-Boot has not read it back.
    (KEPT + 1, "U-Boot's boot manager did not start the entry after the reset: it was back "
               "at its prompt after \\d+ s \\(EFI boot manager: Cannot load any image\\)"),
    (15_503, re.escape("U-Boot did not write the boot entry: ## Failed to set EFI variable "
                       "(out of memory)")),
], ids=["not-kept-across-the-reset", "not-taken"])
def test_an_entry_uboot_does_not_keep_fails_the_boot(size, message, image_path, tmp_path):
    """Data beyond what U-Boot keeps (the runner's own limit lifted, so that it reaches
    the firmware): the run says so, and never reports a boot of anything else."""
    setup = setups.BY_NAME["uboot-boot-entry-data"]
    setup = dataclasses.replace(setup, settings=dataclasses.replace(setup.settings,
                                                                    data_limit=1 << 20))
    with pytest.raises(qemu.QemuError) as raised:
        uboot_boot_manager.run(setup, setups.Target(image=image_path), "41" * size,
                               timeout=TIMEOUT - 30, workdir=tmp_path)
    assert re.fullmatch(message, str(raised.value)), str(raised.value)


def test_the_entry_is_kept_on_the_disk_and_started_with_nothing_typed(image_path, tmp_path):
    log = tmp_path / "serial.log"
    done = run_runner("--firmware", "uboot-boot-entry", "--image", str(image_path),
                      "--options", "hello there", "--timeout", str(TIMEOUT - 30),
                      "--raw-log", str(log), env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    console = log.read_bytes().decode(errors="replace")
    before, after = console.split("resetting ...", 1)
    # The first boot finds no variable store on the disk; after the reset U-Boot reads
    # the one it wrote there, and nothing is typed until its prompt after the image.
    assert "Unable to read file ubootefi.var" in before
    assert "ubootefi.var" not in after
    assert after.count("=> ") == after.count("\r\n=> ")
    # The runner's echo of its marker, and its poweroff once U-Boot has answered.
    typed = [text for text in re.findall(r"\n=> ([^\r\n]*)", after) if text != "poweroff"]
    assert typed and all(re.fullmatch(
        r"echo fwreport-runner [0-9a-f]{16}: U-Boot is at its prompt", text) for text in typed)
    assert after.index("Booting: fwreport") < after.index("Hello, world!")


@pytest.fixture(scope="session")
def image_failing_after_uboots_lines(image_without_device_path_to_text, tmp_path_factory):
    """The image that exits with EFI_NOT_FOUND, its failure line turned into the last two
    lines U-Boot prints after the boot manager's image, each ending in a bare LF."""
    return image_with_text(image_without_device_path_to_text,
                           "Cannot open device path to text protocol\r\n",
                           "No ethernet found.\nNo ethernet found.\n",
                           tmp_path_factory.mktemp("after-image"))


@pytest.fixture(scope="session")
def image_succeeding_after_uboots_failure_line(image_path, tmp_path_factory):
    """The shipped image, which succeeds, printing U-Boot's failure line for EFI_NOT_FOUND
    and the first of U-Boot's lines after an image, each ending in a bare LF, in place
    of its two table lines."""
    first, second = "Have SMBIOS table\r\n", "Have device tree\r\n"
    forged = "## Application failed, r = 14\n\n"
    assert len(forged) <= len(first) + len(second)
    folder = tmp_path_factory.mktemp("failure-line")
    half = image_with_text(image_path, first, forged[:len(first)], folder)
    (folder / "second").mkdir()
    return image_with_text(half, second, forged[len(first):], folder / "second")


def forged_tail(report):
    at = report.index("Load options: hi there")
    return report[:at + 1] + ["No ethernet found.", "No ethernet found.", NOT_FOUND_STATUS]


def forged_failure(report):
    at = report.index("Have SMBIOS table")
    assert report[at + 1] == "Have device tree"
    return (report[:at] + ["## Application failed, r = 14", ""] + report[at + 2:-1]
            + [SUCCESS_STATUS])


@pytest.mark.parametrize("fixture, expected, returncode", [
    ("image_failing_after_uboots_lines", forged_tail, 1),
    ("image_succeeding_after_uboots_failure_line", forged_failure, 0),
], ids=["failing-image-prints-uboots-lines-after-it", "successful-image-prints-the-failure-line"])
def test_lines_the_image_prints_as_uboots_do_not_decide_its_status(fixture, expected,
                                                                   returncode, request,
                                                                   tmp_path):
    name = "uboot-boot-entry-data"
    log = tmp_path / "serial.log"
    done = run_runner("--firmware", name, "--image", str(request.getfixturevalue(fixture)),
                      "--options", setups.BY_NAME[name].example, "--timeout",
                      str(TIMEOUT - 30), "--raw-log", str(log),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    console = log.read_bytes().decode(errors="replace")
    assert done.stdout.splitlines() == expected(transcript(name)), done.stderr + console[-3000:]
    assert done.returncode == returncode
