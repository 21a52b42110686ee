"""The image started by Debian's signed GRUB on each GRUB set-up: load options full of
what GRUB's parser treats specially arrive exactly, up to the longest word GRUB's parser
takes and no further, and what GRUB shows of a failing or unloadable image, whose lines
cannot pass for the runner's.

The expected report lines are the firmware's own (see test_firmware_boots); the file
path is the one GRUB itself prints before it starts the image ("/File(\\EFI\\fwreport)/
File(fwreport.efi)"), and the limit is where GRUB itself stops with "fatal error: token
too large, exceeds YYLMAX". Every options text is a case of its own, but one boot of each
set-up starts the image with all of them in turn, from one menu entry (grub.run_many)."""
import dataclasses
import os
import pathlib
import re

import pytest

from boot_helpers import TIMEOUT, once_per_test_run, qemu_processes_in, run_runner
from firmware import boot, grub, qemu, removable_media, setups

TRANSCRIPTS = pathlib.Path(__file__).resolve().parent / "transcripts"
GRUB_SET_UPS = ["grub", "uboot-grub", "rpi3-grub"]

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
def test_grub_itself_stops_one_character_beyond_the_limit(text, image_path, tmp_path):
    # Booted without the runner's check: GRUB's own words show where its limit is.
    with pytest.raises(grub.GrubError) as raised:
        grub._boot_once(setups.BY_NAME["grub"], image_path, [text], TIMEOUT - 30, None,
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


@pytest.mark.parametrize("name", GRUB_SET_UPS + ["menu-disk"])
def test_a_failing_image_is_told_apart_though_grub_hides_its_code(
        name, image_refusing_self_relocation, tmp_path):
    done = run_on(name, image_refusing_self_relocation, setups.BY_NAME[name].example, tmp_path)
    assert done.stdout.splitlines() == [FAILED], done.stderr
    assert done.returncode == 1
    # What GRUB showed: its own error line and, in the runner's entry, $? 21
    # (GRUB_ERR_BAD_OS); no status code.
    console = (tmp_path / "serial.log").read_bytes()
    assert b"error: unknown error." in console
    if name != "menu-disk":
        assert re.search(rb"fwreport-runner [0-9a-f]{16}: run 0 boot status 21\r?\n", console)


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


@pytest.mark.parametrize("firmware, place, shown", MENU_ENTRIES)
def test_menu_disk_entries_do_what_they_say(firmware, place, shown, image_path, tmp_path):
    """The entries beside "Firmware report", picked with the arrow keys on the serial
    console: the firmware's settings where EDK2 has them (U-Boot has none, and GRUB says
    so), a restart (the firmware starts again), power off (QEMU ends)."""
    setup = setups.BY_NAME[firmware]
    disk = grub.menu_disk(setups.BY_NAME["menu-disk"], setups.Target(image=image_path),
                          tmp_path)
    args = (qemu.board_args(setup.machine, setup.firmware, tmp_path)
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
            if firmware == "uboot-disk" and place == 1:
                reader.wait_for(b"Press any key to continue...", "after GRUB's error")
                process.send(b"\r")
                reader.wait_for(b"Power off", "before the menu came back")
    assert b"Hello, world!" not in process.output[started:]
