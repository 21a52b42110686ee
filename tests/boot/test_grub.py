# SPDX-License-Identifier: MIT
"""The image started by Debian's signed GRUB on each GRUB set-up: load options full of
what GRUB's parser treats specially arrive exactly, up to the longest word GRUB's parser
takes and no further, and what GRUB shows of a failing or unloadable image, whose lines
cannot pass for the runner's.

The expected report lines are the firmware's own (see tests/support/reports.py); the file
path is the one GRUB itself prints before it starts the image ("/File(\\EFI\\fwreport)/
File(fwreport.efi)"), and the limit is where GRUB itself stops with "fatal error: token
too large, exceeds YYLMAX". Every options text is a case of its own, but one boot of each
set-up starts the image with all of them in turn, from one menu entry (grub.run_many)."""
import dataclasses
import os
import pathlib
import random
import re
import subprocess

import pytest

from fwtools.media import esp_image
from boot_helpers import REPO, TIMEOUT, once_per_test_run, qemu_processes_in, run_runner
from fwtools.runner import boot, qemu, setups
from fwtools.runner.paths import grub, removable_media
from make_environment import make_environment

TRANSCRIPTS = pathlib.Path(__file__).resolve().parent / "transcripts"
MENU_CONFIG = REPO / "menu-disk" / "grub.cfg"
# The last line of the menu disk's entry and of the package's, after the image.
ENTRYS_LAST_LINE = "Press Esc to return to the menu."
# grub-net is GRUB and its grub.cfg over PXE, served by QEMU's TFTP server.
GRUB_SET_UPS = ["grub", "uboot-grub", "rpi3-grub", "grub-net"]

# Texts that mean something to GRUB's parser, to the runner's menu entry or to a reader
# of the console.
HOSTILE = {
    "none": "",
    "quotes": "it's \"quoted\" 'single' '\\'' \"\" '' end'",
    "variables-and-separators": "$x ${y} $? $root; echo hi && false || true | cat > f < g",
    "braces-backslashes-comments": "{ } }{ \\ \\\\ \\' \\\" \\$x a\\ b #comment # end\\",
    "blanks": "  two  leading, inner\ttab and trailing  ",
    "chainloader-flags": "--help -h --force -- menuentry x { boot }",
    "runner-lookalikes": "fwreport-runner: boot status 1 error: unknown error. "
                         "fwreport-runner: chainloader status 0",
}


def expected_report(name, options):
    """The set-up's transcript with its example options replaced by `options`."""
    setup = setups.BY_NAME[name]
    lines = (TRANSCRIPTS / f"{name}.txt").read_text(encoding="utf-8").splitlines()
    example = f"Load options: {setup.example}"
    return [f"Load options: {options or '<none>'}" if line == example else line
            for line in lines]


def run_on(name, image, options, tmp_path):
    return run_runner("--firmware", name, "--image", str(image), "--options", options,
                      "--timeout", str(TIMEOUT - 30), "--raw-log", str(tmp_path / "serial.log"),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))


# The longest options: GRUB's parser takes a word of 8,191 characters, quotes included;
# a single quote inside takes four ('\''). They share the boot of the others: GRUB limits
# each word, not the entry (one of 167,013 characters, twenty 8,189-letter options, ran
# whole on EDK2 and on U-Boot).
LONGEST = ["x" * 8189, "'" * 2047 + "x"]


@pytest.fixture(scope="module")
def runs_on(image_path, tmp_path_factory):
    """runs_on(name): the BootResult of each text of HOSTILE and LONGEST on the GRUB
    set-up `name`, by its text, from one boot of that set-up for the whole test run."""
    found = {}

    def runs(name):
        if name not in found:
            found[name] = once_per_test_run(
                tmp_path_factory, f"grub-runs-{name}",
                lambda folder: boot_every_text(name, image_path, folder))
        if "error" in found[name]:
            pytest.fail(found[name]["error"])
        return {text: boot.BootResult(**result)
                for text, result in zip(found[name]["texts"], found[name]["results"])}
    return runs


def boot_every_text(name, image_path, folder):
    texts = list(HOSTILE.values()) + LONGEST
    log = folder / "serial.log"
    try:
        results = grub.run_many(setups.BY_NAME[name], setups.Target(image=image_path), texts,
                                timeout=TIMEOUT - 30, workdir=folder, raw_log=log)
    except qemu.QemuError as error:
        return {"error": f"{error} (the console is in {log})"}
    return {"texts": texts, "results": [dataclasses.asdict(result) for result in results]}


@pytest.mark.parametrize("text", list(HOSTILE.values()), ids=list(HOSTILE))
@pytest.mark.parametrize("name", GRUB_SET_UPS)
def test_options_with_grubs_special_characters_arrive_exactly(name, text, runs_on):
    result = runs_on(name)[text]
    assert result.lines + [result.status_line] == expected_report(name, text)
    assert result.succeeded


@pytest.mark.parametrize("text", LONGEST, ids=["8189-letters", "2047-quotes-and-a-letter"])
@pytest.mark.parametrize("name", GRUB_SET_UPS)
def test_the_longest_options_arrive(name, text, runs_on):
    result = runs_on(name)[text]
    assert result.lines + [result.status_line] == expected_report(name, text)
    assert result.succeeded


@pytest.mark.parametrize("text", ["x" * 8190, "'" * 2047 + "xx"],
                         ids=["8190-letters", "2047-quotes-and-two-letters"])
@pytest.mark.parametrize("name", ["grub", "grub-net"])
def test_grub_itself_stops_one_character_beyond_the_limit(name, text, image_path, tmp_path):
    # Booted without the runner's check: GRUB's own words show where its limit is, the
    # same for a grub.cfg read from a disk and over TFTP.
    with pytest.raises(grub.GrubError) as raised:
        grub._boot_once(setups.BY_NAME[name], image_path, [text], TIMEOUT - 30, None,
                        tmp_path, None)
    assert str(raised.value) == ("GRUB could not read the runner's menu: fatal error: token "
                                 "too large, exceeds YYLMAX")
    assert qemu_processes_in(tmp_path) == []


def test_a_menu_grub_cannot_parse_ends_the_boot_with_grubs_words(image_path, tmp_path,
                                                               monkeypatch):
    # A quote left unescaped, as a runner that did not quote would write it.
    monkeypatch.setattr(grub, "runner_config", lambda options_texts, marker: (
        "set timeout=0\nmenuentry \"fwreport\" {\n"
        "  chainloader '/EFI/fwreport/fwreport.efi' 'it's'\n}\n"))
    with pytest.raises(grub.GrubError) as raised:
        grub._boot_once(setups.BY_NAME["grub"], image_path, ["it's"], TIMEOUT - 30, None,
                        tmp_path, None)
    assert str(raised.value) == "GRUB could not read the runner's menu: error: syntax error."


@pytest.mark.parametrize("text, message", [
    ("x" * 8190, "quoted they are 8,192 characters (each ' takes 4, and 2 for the quotes), "
                 "and GRUB takes at most 8,191"),
    ("'" * 2047 + "xx", "quoted they are 8,192 characters"),
    ("caf\u00e9", "non-ASCII text ('\u00e9')"),
    ("one\ntwo", "control character U+000A"),
    ("a\rb", "control character U+000D"),
], ids=["8190-letters", "2047-quotes-and-two-letters", "non-ascii", "newline", "carriage-return"])
@pytest.mark.parametrize("name", GRUB_SET_UPS)
def test_options_grub_cannot_carry_are_refused_with_one_line(name, text, message, image_path):
    done = run_runner("--firmware", name, "--image", str(image_path), "--options", text)
    assert done.returncode == 2
    assert done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert line.startswith("run-firmware: refused: ") and message in line, line


FAILED = ('Exit status: not EFI_SUCCESS, code not known (GRUB said "error: unknown error."; '
          "GRUB does not show the image's status code)")


@pytest.mark.parametrize("name", GRUB_SET_UPS + ["menu-disk", "rpi3-menu-disk"])
def test_a_failing_image_is_told_apart_though_grub_hides_its_code(
        name, image_refusing_self_relocation, tmp_path):
    done = run_on(name, image_refusing_self_relocation, setups.BY_NAME[name].example, tmp_path)
    assert done.stdout.splitlines() == [FAILED], done.stderr
    assert done.returncode == 1
    # What GRUB showed: its own error line and, in the runner's entry, $? 21
    # (GRUB_ERR_BAD_OS); no status code.
    console = (tmp_path / "serial.log").read_bytes()
    assert b"error: unknown error." in console
    if not setups.BY_NAME[name].settings.menu:
        assert re.search(rb"fwreport-runner [0-9a-f]{16}: run 0 boot status 21\r?\n", console)
    else:
        assert re.search(rb"fwreport-runner [0-9a-f]{16}: boot status 21\r?\n", console)


# The runner's line after a successful `boot`, as it would read without the boot's own
# marker: a failing image that prints it must still count as failed.
RUNNERS_OLD_LINE = "fwreport-runner: boot status 0"


@pytest.fixture(scope="session")
def image_forging_the_runners_line(image_without_device_path_to_text, tmp_path_factory):
    """The image that cannot open the device path to text protocol and exits with
    EFI_NOT_FOUND, its failure line turned into the runner's old line for a success."""
    data = image_without_device_path_to_text.read_bytes()
    failure = "Cannot open device path to text protocol\r\n".encode("utf-16-le")
    forged = (RUNNERS_OLD_LINE + "\r\n").encode("utf-16-le")
    assert data.count(failure) == 1 and len(forged) < len(failure)
    path = tmp_path_factory.mktemp("forging") / "fwreport.efi"
    path.write_bytes(data.replace(failure, forged.ljust(len(failure), b"\0")))
    return path


@pytest.mark.parametrize("name", ["grub", "uboot-grub"])
def test_a_failing_image_that_prints_the_runners_line_is_not_believed(
        name, image_forging_the_runners_line, tmp_path):
    example = setups.BY_NAME[name].example
    done = run_on(name, image_forging_the_runners_line, example, tmp_path)
    report = expected_report(name, example)
    printed = report[:report.index(f"Load options: {example}") + 1] + [RUNNERS_OLD_LINE]
    assert done.stdout.splitlines() == printed + [FAILED], done.stderr
    assert done.returncode == 1


@pytest.mark.parametrize("name", ["grub", "uboot-grub"])
def test_a_file_grub_cannot_load_fails_with_grubs_words(name, tmp_path):
    not_an_image = tmp_path / "zeros.efi"
    not_an_image.write_bytes(bytes(4096))
    done = run_on(name, not_an_image, "", tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == (
        "run-firmware: GRUB did not load the image: error: cannot load image.")
    assert qemu_processes_in(tmp_path) == []


@pytest.mark.parametrize("name", ["grub", "uboot-grub", "menu-disk", "installed",
                                  "uboot-installed"])
def test_an_image_whose_last_line_reads_as_grubs_error_succeeded(
        name, image_ending_in_an_error_line, tmp_path):
    example = setups.BY_NAME[name].example
    done = run_on(name, image_ending_in_an_error_line, example, tmp_path)
    report = expected_report(name, example)
    assert report[-2].startswith("Boot device: ")
    assert done.stdout.splitlines() == (
        report[:-2] + ["error: boot: " + report[-2].removeprefix("Boot device: ")]
        + ["Exit status: EFI_SUCCESS (GRUB reported no error)"]), done.stderr
    assert done.returncode == 0


@pytest.mark.parametrize("name", ["menu-disk", "rpi3-menu-disk", "installed",
                                  "uboot-installed"])
def test_a_failing_image_that_prints_the_entrys_last_line_failed(
        name, image_printing_the_entrys_last_line, tmp_path):
    done = run_on(name, image_printing_the_entrys_last_line, "", tmp_path)
    report = expected_report(name, "")
    options = next(at for at, line in enumerate(report) if line.startswith("Load options: "))
    assert done.stdout.splitlines() == report[:options + 1] + [ENTRYS_LAST_LINE, FAILED], \
        done.stderr
    assert done.returncode == 1


@pytest.fixture(scope="session")
def truncated_grub(tmp_path_factory):
    """The first half of Debian's signed GRUB."""
    data = grub.GRUB_EFI.read_bytes()
    path = tmp_path_factory.mktemp("truncated-grub") / "grubaa64.efi.signed"
    path.write_bytes(data[:len(data) // 2])
    return path


# What each firmware says when it cannot start the first half of GRUB: EDK2's boot
# manager refuses to load it, U-Boot for QEMU's board runs it and reports a failure, the
# Raspberry Pi's U-Boot crashes on it (and would reset and try again for ever).
EDK2_CANNOT_LOAD_GRUB = ('the firmware did not start GRUB: BdsDxe: failed to load Boot0001 '
                         '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Unsupported')
UBOOT_CANNOT_START_GRUB = "the firmware did not start GRUB: ## Application failed, r = 4294967292"
PI_CRASHES_IN_GRUB = 'the firmware did not start GRUB: "Synchronous Abort" handler, esr 0x02000000'
TRUNCATED_GRUB = {
    "grub": EDK2_CANNOT_LOAD_GRUB,
    "uboot-grub": UBOOT_CANNOT_START_GRUB,
    "rpi3-grub": PI_CRASHES_IN_GRUB,
    "menu-disk": EDK2_CANNOT_LOAD_GRUB,
    "rpi3-menu-disk": PI_CRASHES_IN_GRUB,
}


@pytest.mark.parametrize("name", list(TRUNCATED_GRUB))
def test_a_grub_the_firmware_cannot_start_is_named_at_once(name, truncated_grub, image_path,
                                                           tmp_path, monkeypatch):
    # Not a hung firmware: no boot again, and the firmware's own words.
    monkeypatch.setattr(grub, "GRUB_EFI", truncated_grub)
    retries = []
    setup = setups.BY_NAME[name]
    with pytest.raises(grub.GrubError) as raised:
        grub.run(setup, setups.Target(image=image_path), setup.example, timeout=TIMEOUT - 30,
                 workdir=tmp_path, raw_log=tmp_path / "serial.log", on_retry=retries.append)
    assert (str(raised.value), retries) == (TRUNCATED_GRUB[name], [])
    assert qemu_processes_in(tmp_path) == []


def not_an_image(folder):
    """4,096 bytes of noise, the same in every run."""
    path = folder / "noise.efi"
    path.write_bytes(random.Random(4096).randbytes(4096))
    return path


def menu_without_marker(folder):
    """The menu disk's menu as it was before its entry said its status for the runner:
    without the lines that load the runner's marker."""
    text = MENU_CONFIG.read_text(encoding="ascii")
    old = re.sub(r'(?m)^if \[ -s "\$cmdpath/grubenv" \]; then\n.*\nfi\n', "", text)
    assert old != text and "load_env" not in old
    path = folder / "grub.cfg"
    path.write_text(old, encoding="ascii")
    return path


# (what is wrong with the menu disk, what makes it so, the runner's line)
BROKEN_MENU_DISKS = [
    ("no-image", lambda disk, folder: esp_image.remove_tree(disk, "::/EFI/fwreport"),
     "GRUB did not load the image: error: file `/EFI/fwreport/fwreport.efi' not found."),
    ("not-an-image", lambda disk, folder: esp_image.add_file(
        disk, not_an_image(folder), "::/EFI/fwreport/fwreport.efi"),
     "GRUB did not load the image: error: cannot load image."),
    ("menu-without-marker", lambda disk, folder: esp_image.add_file(
        disk, menu_without_marker(folder), "::/EFI/BOOT/grub.cfg"),
     "the menu disk's entry ran with no status line for the runner: its grub.cfg loads no "
     "marker from \\EFI\\BOOT\\grubenv (make menu-disk writes a disk whose menu does)"),
]


@pytest.mark.parametrize("break_it, line", [case[1:] for case in BROKEN_MENU_DISKS],
                         ids=[case[0] for case in BROKEN_MENU_DISKS])
def test_a_menu_disk_that_cannot_reach_the_image_says_why_at_once(break_it, line, image_path,
                                                                  tmp_path):
    made = tmp_path / "made"
    made.mkdir()
    disk = grub.menu_disk(setups.BY_NAME["menu-disk"], setups.Target(image=image_path), made)
    break_it(disk, made)
    before = disk.read_bytes()
    done = run_runner("--firmware", "menu-disk", "--disk", str(disk), "--timeout",
                      str(TIMEOUT - 30), env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.splitlines() == [setups.BY_NAME["menu-disk"].booting,
                                        f"run-firmware: {line}"]
    # The runner's marker went on a copy.
    assert disk.read_bytes() == before


MENU_DISK_SET_UPS = [setup.name for setup in setups.SET_UPS
                     if setup.boot_path is grub and setup.settings.menu]


@pytest.mark.parametrize("name", MENU_DISK_SET_UPS)
def test_the_built_menu_disk_prints_the_transcript_as_it_is(name, tmp_path):
    """The file make menu-disk wrote, the one that goes on a stick or an SD card, on each
    firmware that boots it: the runner's marker goes on a copy."""
    built = REPO / "build" / "fwreport-menu.img"
    if not built.is_file():
        pytest.fail(f"{built} is missing: run the tests through `make test`")
    before = built.stat()
    done = run_runner("--firmware", name, "--disk", str(built), "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.stdout.splitlines() == expected_report(name, ""), done.stderr
    assert done.returncode == 0
    after = built.stat()
    assert (after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size)


def test_make_run_boots_run_image_on_the_menu_disk(image_refusing_self_relocation):
    done = subprocess.run(
        ["make", "-C", REPO, "--no-print-directory", "-s", "run", "FIRMWARE=menu-disk",
         f"RUN_IMAGE={image_refusing_self_relocation}"],
        env=make_environment(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=TIMEOUT)
    assert done.stdout.splitlines() == [FAILED], done.stderr
    assert done.returncode != 0


ESC = b"\x1b"
# GRUB's line under its menu while it counts down to the default entry.
COUNTDOWN = b"The highlighted entry will be executed automatically in"


def test_after_esc_the_menu_disk_menu_waits(image_path, tmp_path):
    """As a person boots the disk, with no marker of the runner's: the report starts by
    itself after the countdown; Esc brings the menu back, which then waits: no
    countdown, and no report again. A key moves the highlight only once GRUB has drawn
    the menu and, were it counting down, its countdown line."""
    setup = setups.BY_NAME["menu-disk"]
    disk = grub.menu_disk(setup, setups.Target(image=image_path), tmp_path)
    args = (qemu.board_args(setup.machine, setup.board_firmware, tmp_path)
            + removable_media.medium_args("virtio", disk))
    with qemu.start_qemu(args, tmp_path, tmp_path / "serial.log") as process:
        reader = boot.LineReader(process, TIMEOUT - 30, "menu disk", setup)
        reader.wait_for(ENTRYS_LAST_LINE.encode(), "before the report ended")
        first = process.position
        process.send(ESC)
        reader.wait_for(b"*Firmware report", "before the menu came back")
        process.send(DOWN)
        reader.wait_for(b"*Firmware settings", "while the entry was picked")
    console = bytes(process.output)
    assert COUNTDOWN in console[:first]
    assert console.count(b"Hello, world!") == 1
    assert COUNTDOWN not in console[first:]
    # With no marker, the entry prints nothing of the runner's.
    assert b"fwreport-runner" not in console


def test_menu_disk_refuses_options(image_path):
    done = run_runner("--firmware", "menu-disk", "--image", str(image_path), "--options", "x")
    assert done.returncode == 2
    assert done.stderr == ("run-firmware: refused: --firmware menu-disk boots the menu disk's "
                           "own entry, which passes no load options (in GRUB's menu, e on the "
                           "entry changes them)\n")


@pytest.mark.parametrize("text, line", [
    ("", "chainloader '/EFI/fwreport/fwreport.efi'"),
    ("a b", "chainloader '/EFI/fwreport/fwreport.efi' 'a b'"),
    ("it's", "chainloader '/EFI/fwreport/fwreport.efi' 'it'\\''s'"),
])
def test_chainloader_line(text, line):
    assert grub.chainloader_line("/EFI/fwreport/fwreport.efi", text) == line


DOWN = b"\x1b[B"
# (firmware, the entry's place below "Firmware report", what the console shows next)
MENU_ENTRIES = [
    pytest.param("disk", 1, b'BdsDxe: starting Boot0000 "UiApp"', id="edk2-firmware-settings"),
    pytest.param("uboot-disk", 1, b"error: can't find command `fwsetup'.",
                 id="uboot-firmware-settings-missing"),
    pytest.param("disk", 2, b"UEFI firmware (version", id="edk2-restart"),
    pytest.param("uboot-disk", 2, b"U-Boot 2023.01", id="uboot-restart"),
    pytest.param("disk", 3, None, id="edk2-power-off"),
    pytest.param("uboot-disk", 3, None, id="uboot-power-off"),
]


@pytest.mark.parametrize("setup_name, place, shown", MENU_ENTRIES)
def test_menu_disk_entries_do_what_they_say(setup_name, place, shown, image_path, tmp_path):
    """The entries beside "Firmware report", picked with the arrow keys on the serial
    console: the firmware's settings where EDK2 has them (U-Boot has none, and GRUB says
    so), a restart (the firmware starts again), power off (QEMU ends)."""
    setup = setups.BY_NAME[setup_name]
    disk = grub.menu_disk(setups.BY_NAME["menu-disk"], setups.Target(image=image_path),
                          tmp_path)
    args = (qemu.board_args(setup.machine, setup.board_firmware, tmp_path)
            + removable_media.medium_args("virtio", disk))
    with qemu.start_qemu(args, tmp_path, tmp_path / "serial.log") as process:
        reader = boot.LineReader(process, TIMEOUT - 30, "menu disk", setup)
        reader.wait_for(b"Power off", "before GRUB's menu", before_image=True)
        started = process.position
        for _ in range(place):
            process.send(DOWN)
            # GRUB redraws the entry it highlights: the next key waits for that.
            reader.wait_for(re.compile(rb"\*(Firmware settings|Restart|Power off)"),
                            "while the entry was picked")
        process.send(b"\r")
        if shown is None:
            process.wait(TIMEOUT - 30)
        else:
            reader.wait_for(shown, "after the entry was started")
            if setup_name == "uboot-disk" and place == 1:
                reader.wait_for(b"Press any key to continue...", "after GRUB's error")
                process.send(b"\r")
                reader.wait_for(b"Power off", "before the menu came back")
    assert b"Hello, world!" not in process.output[started:]


# The Raspberry Pi 3's U-Boot, as its printenv shows it: it loads an EFI program at
# kernel_addr_r=0x00080000, its device tree is at fdtcontroladdr=f3830, and
# loadaddr=0x1000000. U-Boot on QEMU's virt board loads at 0x40400000, far below its
# device tree (0x4edb6db0 with 256 MiB).
PI_MOVED = (b"boot.scr: loading efi/boot/bootaa64.efi at 0x1000000, not 0x00080000, clear of "
            b"the device tree at f3830")
SCRIPT_RUN = b"Found U-Boot script /boot.scr"
# (firmware, the disk without its boot.scr, what the console shows, what it never shows)
MENU_DISK_SCRIPT = [
    pytest.param("uboot-disk", False, [SCRIPT_RUN, b"Power off"], [b"boot.scr:"],
                 id="virt-board-unchanged"),
    pytest.param("rpi3", False, [SCRIPT_RUN, PI_MOVED, b"Power off"], [],
                 id="raspberry-pi-moved"),
    # U-Boot gives GRUB up and goes on to its next boot targets.
    pytest.param("rpi3", True, [b"ERROR: invalid device tree", b"EFI LOAD FAILED: continuing..."],
                 [b"Welcome to GRUB!"], id="raspberry-pi-without-the-script"),
]


@pytest.mark.parametrize("setup_name, without_script, shown, not_shown", MENU_DISK_SCRIPT)
def test_the_menu_disks_script_moves_grub_only_where_it_would_cover_the_device_tree(
        setup_name, without_script, shown, not_shown, image_path, tmp_path):
    """The menu disk, nothing typed, on each U-Boot, up to GRUB's menu: its boot.scr
    loads GRUB elsewhere on the Raspberry Pi 3, which without it cannot start GRUB, and
    changes nothing on QEMU's virt board."""
    setup = setups.BY_NAME[setup_name]
    disk = grub.menu_disk(setups.BY_NAME["menu-disk"], setups.Target(image=image_path),
                          tmp_path)
    if without_script:
        subprocess.run(["mdel", "-i", f"{disk}@@{esp_image.PARTITION_START * esp_image.SECTOR}",
                        "::/boot.scr"], check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if setup.settings.medium == "sd":
        disk = removable_media.sd_card(disk, tmp_path)
    args = (qemu.board_args(setup.machine, setup.board_firmware, tmp_path)
            + removable_media.medium_args(setup.settings.medium, disk))
    with qemu.start_qemu(args, tmp_path, tmp_path / "serial.log") as process:
        reader = boot.LineReader(process, TIMEOUT - 30, "menu disk", setup)
        for text in shown:
            reader.wait_for(text, f"before {text.decode()!r}", before_image=True)
    console = bytes(process.output)
    assert [text for text in not_shown if text in console] == []
