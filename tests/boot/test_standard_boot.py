# SPDX-License-Identifier: MIT
"""U-Boot's standard boot, nothing typed: the image's status is read from U-Boot's lines
after the image, never from lines the image prints. An image can print U-Boot's words
with a bare LF, which U-Boot's console turns into the CR LF of its own lines: a failing
image that prints "EFI LOAD FAILED: continuing..." still fails with U-Boot's own "##
Application failed", and a successful one that prints "## Application failed" in the
middle of its report still succeeds, with all its lines.

The report lines are the set-ups' transcripts (read off each firmware's own account, see
test_setups); U-Boot's failure line shows the status without its top bit, and
EFI_NOT_FOUND is 14 in the UEFI specification. A stand-in firmware, which waits for keys
at a prompt that the image prints and eats them there, shows that the runner types again
at U-Boot's own prompt.

Over the network (uboot-net) the image is U-Boot's last boot command: no line of U-Boot's
follows it but the failure line, and then its prompt, so the runner types at every
prompt, and the line before the one typed at U-Boot's own tells the status."""
import os
import pathlib
import re

import pytest

from boot_helpers import TIMEOUT, image_with_text, run_runner
from fwtools.runner import qemu, setups
from fwtools.runner.paths import removable_media

TRANSCRIPTS = pathlib.Path(__file__).resolve().parent / "transcripts"
AFTER_IMAGE = "EFI LOAD FAILED: continuing..."
NOT_FOUND = "## Application failed, r = 14"
NOT_FOUND_STATUS = ("Exit status: 0xE (EFI_NOT_FOUND; U-Boot shows the status without its "
                    "top bit, so an error and the warning with the same low bits look alike)")
SUCCESS_STATUS = "Exit status: EFI_SUCCESS (U-Boot reported no failure)"


@pytest.fixture(scope="session")
def image_failing_after_uboots_line(image_without_device_path_to_text, tmp_path_factory):
    """The image that exits with EFI_NOT_FOUND, its failure line turned into the line
    U-Boot's standard boot prints after every image, ending in a bare LF."""
    return image_with_text(image_without_device_path_to_text,
                           "Cannot open device path to text protocol\r\n", AFTER_IMAGE + "\n",
                           tmp_path_factory.mktemp("after-image"))


@pytest.fixture(scope="session")
def image_succeeding_after_uboots_failure_line(image_path, tmp_path_factory):
    """The shipped image, which succeeds, printing U-Boot's failure line for EFI_NOT_FOUND,
    ending in a bare LF, in place of its two table lines, the middle of its report on
    U-Boot: the line is longer than either text, so it takes both, one after the other."""
    first, second = "Have SMBIOS table\r\n", "Have device tree\r\n"
    forged = NOT_FOUND + "\n"
    assert len(forged) <= len(first) + len(second)
    folder = tmp_path_factory.mktemp("failure-line")
    half = image_with_text(image_path, first, forged[:len(first)], folder)
    (folder / "second").mkdir()
    return image_with_text(half, second, forged[len(first):], folder / "second")


def transcript(name):
    return (TRANSCRIPTS / f"{name}.txt").read_text(encoding="utf-8").splitlines()


def forged_return(report):
    return report[:report.index("Load options: <none>") + 1] + [AFTER_IMAGE, NOT_FOUND_STATUS]


def forged_failure(report):
    at = report.index("Have SMBIOS table")
    assert report[at + 1] == "Have device tree"
    return report[:at] + [NOT_FOUND] + report[at + 2:-1] + [SUCCESS_STATUS]


# (forged image's fixture, the report it must show from the set-up's transcript, exit
# status, and the serial console's lines from the image's last line on: the forged
# line ends as U-Boot's own do, and U-Boot's real account follows it, up to its line
# after the image, AFTER)
FORGERIES = {
    "after-image-line": ("image_failing_after_uboots_line", forged_return, 1,
                         f"Load options: <none>\r\r\n{AFTER_IMAGE}\r\n{NOT_FOUND}\r\n"
                         "AFTER"),
    "failure-line": ("image_succeeding_after_uboots_failure_line", forged_failure, 0,
                     f"\r\r\n{NOT_FOUND}\r\nLoad options: <none>\r\r\n.*"
                     "\nBoot device: [^\r\n]*\r\r\nAFTER"),
}
# What U-Boot prints right after the image: its line for a returned image, or over the
# network, where the image is its last boot command, its prompt.
AFTER_THE_IMAGE = {"uboot-disk": f"{AFTER_IMAGE}\r\n", "rpi3": f"{AFTER_IMAGE}\r\n",
                   "uboot-net": "=> "}


@pytest.mark.parametrize("forgery", list(FORGERIES))
@pytest.mark.parametrize("name", list(AFTER_THE_IMAGE))
def test_lines_the_image_prints_as_uboots_do_not_decide_its_status(name, forgery, request,
                                                                   tmp_path):
    fixture, expected, returncode, console_end = FORGERIES[forgery]
    console_end = console_end.replace("AFTER", AFTER_THE_IMAGE[name])
    log = tmp_path / "serial.log"
    done = run_runner("--firmware", name, "--image", str(request.getfixturevalue(fixture)),
                      "--timeout", str(TIMEOUT - 30), "--raw-log", str(log),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    console = log.read_bytes().decode(errors="replace")
    assert done.stdout.splitlines() == expected(transcript(name)), done.stderr + console[-3000:]
    assert done.returncode == returncode
    assert re.search(console_end, console, re.DOTALL), console[-3000:]


def uboot_stand_in(before_keys: bytes, after_keys: bytes) -> str:
    """A stand-in for U-Boot and an image: it prints `before_keys`, which ends at a
    prompt, eats the keys typed there (writes them to the file named by its argument),
    prints `after_keys`, which ends at U-Boot's own prompt, and there echoes what is
    typed and runs `echo`, as U-Boot does."""
    return f"""
import os, sys

def say(text):
    os.write(1, text)

def typed_line():
    line = b""
    while not line.endswith(b"\\r"):
        line += os.read(0, 1)
    return line[:-1]

say({before_keys!r})
keys = typed_line()
with open(sys.argv[1], "wb") as eaten:
    eaten.write(keys)
say({after_keys!r})
while True:
    line = typed_line()
    say(line + b"\\r\\n")
    if line.startswith(b"echo "):
        say(line[5:] + b"\\r\\n")
    say(b"=> ")
"""


# An image that prints U-Boot's line for a returned image and then its prompt, where it
# eats the keys typed: U-Boot's own prompt comes only after them. Each line ends as on
# U-Boot's console: the image's CR LF as CR CR LF, U-Boot's own LF and the image's bare
# LF as CR LF.
STAND_IN = uboot_stand_in(
    b"U-Boot 2023.01\r\nFound EFI removable media binary efi/boot/bootaa64.efi\r\n"
    b"Booting /efi\\boot\\bootaa64.efi\r\n"
    b"Hello, world!\r\r\nEFI LOAD FAILED: continuing...\r\n=> ",
    b"Boot device: <none>\r\r\nEFI LOAD FAILED: continuing...\r\nNo ethernet found.\r\n=> ")


def test_keys_eaten_at_a_prompt_the_image_printed_are_typed_again(image_path, tmp_path,
                                                                 monkeypatch):
    eaten = tmp_path / "eaten"
    command = ["/usr/bin/python3", "-c", STAND_IN, str(eaten)]
    monkeypatch.setattr(qemu, "start_qemu", lambda args, workdir, raw_log=None, pass_fds=():
                        qemu.QemuProcess(command, pathlib.Path(workdir), raw_log))
    shown = []
    setup = setups.BY_NAME["uboot-disk"]
    result = removable_media.run(
        setup, setups.Target(image=image_path), "", timeout=TIMEOUT, workdir=tmp_path,
        on_line=lambda line: shown.append((line, eaten.exists())))
    image_lines = ["Hello, world!", AFTER_IMAGE, "=> Boot device: <none>"]
    assert (result.lines, result.succeeded, result.status_line) == (
        image_lines, True, SUCCESS_STATUS), result.console
    # Lines that cannot be U-Boot's are shown as they come, before the keys were typed;
    # the rest once U-Boot has answered.
    assert shown == [("Hello, world!", False), (AFTER_IMAGE, True),
                     ("=> Boot device: <none>", True)]
    assert re.fullmatch(rb"echo fwreport-runner [0-9a-f]{16}: U-Boot is at its prompt",
                        eaten.read_bytes())


def line(text, uboot_ending=True):
    return removable_media.StandardBootLine(text, uboot_ending)


IMAGE = [line("Hello, world!", False), line("Boot device: <none>", False)]
# U-Boot's lines after an image, then at its prompt the runner's echo typed.
AFTER = [line(AFTER_IMAGE), line(""), line("No ethernet found."),
         line("=> echo fwreport-runner 0123456789abcdef: U-Boot is at its prompt")]


@pytest.mark.parametrize("lines, image_lines, failure", [
    (IMAGE + AFTER, 2, None),
    (IMAGE + [line(NOT_FOUND)] + AFTER, 2, "14"),
    # The image's own line ends in CR CR LF: not U-Boot's, whatever it says.
    (IMAGE + [line(NOT_FOUND, False)] + AFTER, 3, None),
    (IMAGE + [line(AFTER_IMAGE, False)] + AFTER, 3, None),
    # Printed with a bare LF, they end as U-Boot's do: only the last "EFI LOAD FAILED"
    # and the line right before it count.
    (IMAGE + [line(NOT_FOUND), line(AFTER_IMAGE)] + IMAGE + AFTER, 6, None),
    (IMAGE + [line(NOT_FOUND)] + IMAGE + AFTER, 5, None),
    (IMAGE + [line(NOT_FOUND), line(AFTER_IMAGE), line("0x14")] + [line(NOT_FOUND)] + AFTER,
     5, "14"),
    # A successful image whose last line is exactly U-Boot's failure line cannot be told
    # from a failure.
    ([line(NOT_FOUND)] + AFTER, 0, "14"),
], ids=["success", "failure", "image-failure-line", "image-after-line", "forged-return",
        "forged-failure", "forged-return-then-failure", "last-line-cannot-be-told"])
def test_the_image_ends_at_uboots_last_line_after_an_image(lines, image_lines, failure):
    end, found = removable_media.image_end(lines)
    assert (end, found and found.group(1)) == (image_lines, failure)


def test_uboot_at_its_prompt_without_its_line_after_an_image_is_refused():
    with pytest.raises(removable_media.RemovableMediaError,
                       match="^U-Boot was back at its prompt without its \"EFI LOAD FAILED: "
                             "continuing...\" line for the image it started$"):
        removable_media.image_end(IMAGE + AFTER[1:])


# U-Boot's network boot and an image that prints U-Boot's prompt and eats the keys typed
# there; then it fails, and U-Boot's failure line and its own prompt follow.
NETWORK_STAND_IN = uboot_stand_in(
    b"U-Boot 2023.01\r\nBytes transferred = 8704 (2200 hex)\r\nBooting /fwreport.efi\r\n"
    b"Hello, world!\r\r\n=> ",
    b"Boot device: <none>\r\r\n## Application failed, r = 14\r\n=> ")


def test_over_the_network_keys_eaten_at_the_images_prompt_are_typed_again(
        image_path, tmp_path, monkeypatch):
    eaten = tmp_path / "eaten"
    command = ["/usr/bin/python3", "-c", NETWORK_STAND_IN, str(eaten)]
    monkeypatch.setattr(qemu, "start_qemu", lambda args, workdir, raw_log=None, pass_fds=():
                        qemu.QemuProcess(command, pathlib.Path(workdir), raw_log))
    shown = []
    result = setups.uboot_dhcp.run(
        setups.BY_NAME["uboot-net"], setups.Target(image=image_path), "", timeout=TIMEOUT,
        workdir=tmp_path, on_line=lambda line: shown.append((line, eaten.exists())))
    assert (result.lines, result.succeeded, result.status_line) == (
        ["Hello, world!", "=> Boot device: <none>"], False, NOT_FOUND_STATUS), result.console
    # What came before the first prompt is shown as it comes; what came after it only
    # once U-Boot has answered.
    assert shown == [("Hello, world!", False), ("=> Boot device: <none>", True)]
    assert re.fullmatch(rb"echo fwreport-runner [0-9a-f]{16}: U-Boot is at its prompt",
                        eaten.read_bytes())


# U-Boot's prompt with the runner's echo typed at it: over the network, the last line.
TYPED = line("=> echo fwreport-runner 0123456789abcdef: U-Boot is at its prompt")


@pytest.mark.parametrize("lines, image_lines, failure", [
    (IMAGE + [TYPED], 2, None),
    (IMAGE + [line(NOT_FOUND), TYPED], 2, "14"),
    # The image's own line ends in CR CR LF: not U-Boot's.
    (IMAGE + [line(NOT_FOUND, False), TYPED], 3, None),
    # No line of U-Boot's follows an image here: its line for a returned image on a disk
    # is the image's, and only the line right before the prompt counts.
    (IMAGE + [line(NOT_FOUND), line(AFTER_IMAGE), TYPED], 4, None),
    (IMAGE + [line(AFTER_IMAGE), line(NOT_FOUND), TYPED], 3, "14"),
    # A prompt the image printed, typed at, is one of its lines.
    (IMAGE + [line("=> Boot device: <none>"), line(NOT_FOUND), TYPED], 3, "14"),
], ids=["success", "failure", "image-failure-line", "disk-return-line",
        "disk-return-line-then-failure", "images-prompt"])
def test_with_no_line_after_the_image_it_ends_at_uboots_prompt(lines, image_lines, failure):
    end, found = removable_media.image_end(lines, after_image=None)
    assert (end, found and found.group(1)) == (image_lines, failure)
