# SPDX-License-Identifier: MIT
"""What a person at a screen sees: the disks booted by EDK2 from removable media with a
graphical console, frames taken with QEMU's screendump (read as the runner reads them,
fwtools.runner.screen) and read with tesseract (tests/support/ocr.py).

The menu disk keeps every line of the report readable on the screen until a key is sent
(Esc, the key its entry names), and then shows its menu. The bare disk's boot manager
goes on to the firmware's setup menu once the image has returned: its last frame is that
menu, with no line of the report on it (docs/disks.md says so). The report lines are the
transcript the serial console gives (transcripts/), not what the screen code reads."""
import functools
import os
import pathlib
import shutil
import time

import pytest

import ocr
from boot_helpers import TIMEOUT, run_runner
from fwtools.runner import boot, qemu, screen, setups
from fwtools.runner.paths import removable_media
from fwtools.runner.qemu_control import Control

REPO = pathlib.Path(__file__).resolve().parents[2]
TRANSCRIPTS = REPO / "tests" / "boot" / "transcripts"
# Edits allowed between a line and what tesseract read of it, blanks dropped: it reads
# the firmware's font nearly, not quite, exactly ("Pci(0x1,0x0)" has come back with a
# letter or a comma changed).
TOLERANCE = 3
# Frames taken while the report is on the screen, this far apart: beyond the menu's own
# 5 s countdown, which would show the menu again if the entry did not wait.
FRAMES = 4
FRAME_INTERVAL = 2.5
SETUP_MENU = ["Device Manager", "Boot Manager", "Boot Maintenance Manager"]
ESC = b"\x1b"


def report_lines(name):
    """The report's lines as the serial console gives them, without the status line."""
    return (TRANSCRIPTS / f"{name}.txt").read_text(encoding="utf-8").splitlines()[:-1]


class Screen:
    """A QEMU booting `disk` on the disk set-up's EDK2 with a graphical console."""

    def __init__(self, disk, folder):
        setup = setups.BY_NAME["disk"]
        self.folder = folder
        self.control = Control()
        args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
                + removable_media.medium_args("virtio", disk)
                + list(setup.screen) + self.control.args())
        self.process = qemu.start_qemu(args, folder, folder / "serial.log",
                                       self.control.pass_fds())
        self.control.connect(60)
        self.reader = boot.LineReader(self.process, TIMEOUT - 30, "screen boot", setup)
        self.count = 0

    def frame(self):
        self.count += 1
        path = self.folder / f"frame-{self.count}.ppm"
        self.control.command("screendump", filename=str(path))
        return screen.read_ppm(path.read_bytes())

    def settled_frame(self):
        """A frame once two frames in a row are the same."""
        last = self.frame()
        while True:
            time.sleep(0.5)
            current = self.frame()
            if current == last:
                return current
            last = current

    def close(self):
        self.process.kill()
        self.control.close()


def shipped(name):
    path = REPO / "build" / name
    if not path.is_file():
        pytest.fail(f"{path} is missing: run the tests through `make test`")
    return path


@pytest.fixture
def menu_disk():
    return shipped("fwreport-menu.img")


@pytest.fixture
def bare_disk():
    return shipped("fwreport-esp.img")


@functools.lru_cache(maxsize=8)
def _read_once(frame):
    return tuple(ocr.read_text(frame))


def read_text(frame):
    """What tesseract reads on `frame`; a frame with the very pixels of one read before
    (a screen that did not change between two frames) is not read again, since the
    reading depends on nothing else."""
    return list(_read_once(frame))


def missing(read, lines):
    """The lines that are not on the screen as lines of their own."""
    return [line for line in lines if not ocr.shows_line(read, line, TOLERANCE)]


def anywhere(read, lines):
    """The lines that are on the screen, even as part of a longer line."""
    return [line for line in lines if ocr.shows_text(read, line, TOLERANCE)]


def test_menu_disk_keeps_the_report_on_screen_until_a_key(menu_disk, tmp_path):
    report = report_lines("menu-disk")
    machine = Screen(menu_disk, tmp_path)
    try:
        machine.reader.wait_for(b"Press Esc to return to the menu.", "before the report ended",
                                before_image=True)
        for _ in range(FRAMES):
            read = read_text(machine.settled_frame())
            assert missing(read, report) == [], read
            assert ocr.shows_line(read, "Press Esc to return to the menu.", TOLERANCE), read
            time.sleep(FRAME_INTERVAL)
        machine.process.send(ESC)
        machine.reader.wait_for(b"GNU GRUB", "before the menu came back")
        read = read_text(machine.settled_frame())
        assert anywhere(read, ["Firmware report", "Power off"]) == ["Firmware report",
                                                                    "Power off"], read
        assert anywhere(read, report) == [], read
    finally:
        machine.close()


def test_menu_disk_shows_its_entries(menu_disk, tmp_path):
    machine = Screen(menu_disk, tmp_path)
    try:
        machine.reader.wait_for(b"Power off", "before the menu", before_image=True)
        read = read_text(machine.settled_frame())
    finally:
        machine.close()
    entries = ["Firmware report", "Firmware settings", "Restart", "Power off",
               "`e' to edit the commands"]
    assert anywhere(read, entries) == entries, read


def test_bare_disk_ends_in_the_setup_menu_with_no_report_line(bare_disk, tmp_path):
    machine = Screen(bare_disk, tmp_path)
    try:
        machine.reader.wait_for(b'BdsDxe: starting Boot0000 "UiApp"',
                                "before the setup menu", before_image=True)
        machine.reader.wait_for(b"Boot Maintenance Manager", "while the setup menu was drawn")
        read = read_text(machine.settled_frame())
    finally:
        machine.close()
    assert anywhere(read, SETUP_MENU) == SETUP_MENU, read
    assert anywhere(read, report_lines("disk")) == [], read


# The text columns of the menu disk's screens where a report line does not fit: the
# Raspberry Pi 3's U-Boot draws 80 on its 640x480 frame, as its saved screen shows, and
# a longer line goes on in the next row. tesseract reads that font less exactly: it took
# "File path: /\EFI\fwreport/fwreport.efi" for "File path: /\NEFINfuwreport/fureport
# .efi", 4 edits.
SCREEN_COLUMNS = {"menu-disk": None, "rpi3-menu-disk": 80}
SCREEN_TOLERANCE = {"menu-disk": TOLERANCE, "rpi3-menu-disk": TOLERANCE + 2}


def screen_rows(lines, columns):
    """`lines` as rows of `columns` characters at most (None: as they are)."""
    if columns is None:
        return list(lines)
    return [line[start:start + columns] for line in lines
            for start in range(0, max(len(line), 1), columns)]


@pytest.mark.parametrize("name", list(SCREEN_COLUMNS))
def test_runner_saves_the_last_screen_as_png(name, image_path, tmp_path):
    from PIL import Image  # an independent reader of what the runner wrote
    picture = tmp_path / "screen.png"
    done = run_runner("--firmware", name, "--image", str(image_path),
                      "--screen", str(picture), "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    with Image.open(picture) as png:
        png.load()
        assert (png.format, png.mode) == ("PNG", "RGB")
        frame = screen.Frame(png.width, png.height, png.tobytes())
    read = ocr.read_text(frame)
    shown = screen_rows(report_lines(name) + ["Press Esc to return to the menu."],
                        SCREEN_COLUMNS[name])
    assert [line for line in shown
            if not ocr.shows_line(read, line, SCREEN_TOLERANCE[name])] == [], read
    assert [path.name for path in tmp_path.iterdir()] == ["screen.png"]


# QEMU found first on PATH, which leaves out the display device the runner adds: the
# boot goes on over the serial console, but QEMU then has no screen to take.
NO_DISPLAY_QEMU = """#!/usr/bin/python3
import os, shutil, sys
args = sys.argv[1:]
for index, arg in enumerate(args):
    if arg == "-device" and args[index + 1:] and args[index + 1].startswith("virtio-gpu-pci"):
        del args[index:index + 2]
        break
os.execv({qemu!r}, [{qemu!r}, *args])
"""


def test_a_run_whose_screen_could_not_be_saved_fails_with_one_line(image_path, tmp_path):
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    stand_in = bin_folder / "qemu-system-aarch64"
    stand_in.write_text(NO_DISPLAY_QEMU.format(qemu=shutil.which("qemu-system-aarch64")))
    stand_in.chmod(0o755)
    picture = tmp_path / "screen.png"
    done = run_runner("--firmware", "disk", "--image", str(image_path),
                      "--screen", str(picture), "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path),
                               PATH=f"{bin_folder}:{os.environ['PATH']}"))
    # The image's report is all there; only the picture is missing, and the run says so.
    assert done.stdout.splitlines() == (TRANSCRIPTS / "disk.txt").read_text().splitlines()
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1].startswith(
        "run-firmware: the screen could not be saved: "), done.stderr
    assert not picture.exists()


@pytest.mark.parametrize("image, shown, not_shown", [
    ("image_path", SETUP_MENU, ["Auto Boot Time-out"]),
    ("image_without_device_path_to_text", ["UEFI Interactive Shell"], []),
], ids=["success", "failure"])
def test_the_bare_disks_screen_is_the_firmwares_before_the_runner_types_at_it(
        image, shown, not_shown, request, tmp_path):
    """The runner types at the firmware after the image (at the setup menu to its Boot
    Maintenance Manager, at the shell an echo) until it answers: the picture is the
    screen the firmware showed before that, and on a screen its setup menu is drawn on
    25 rows, not the serial console's 50, which the runner follows all the same."""
    from PIL import Image
    picture = tmp_path / "screen.png"
    done = run_runner("--firmware", "disk", "--image", str(request.getfixturevalue(image)),
                      "--screen", str(picture), "--timeout", str(TIMEOUT - 30))
    assert done.returncode == (0 if image == "image_path" else 1), done.stderr
    with Image.open(picture) as png:
        png.load()
        frame = screen.Frame(png.width, png.height, png.convert("RGB").tobytes())
    read = ocr.read_text(frame)
    assert anywhere(read, shown) == shown, read
    assert anywhere(read, not_shown) == [], read


def test_runner_refuses_a_screen_where_the_set_up_has_none(image_path, tmp_path):
    done = run_runner("--firmware", "uboot-grub", "--image", str(image_path),
                      "--screen", str(tmp_path / "screen.png"))
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].startswith(
        "run-firmware: error: --screen goes with a set-up that has a screen, not uboot-grub: ")
    assert list(tmp_path.iterdir()) == []
