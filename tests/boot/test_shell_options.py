# SPDX-License-Identifier: MIT
"""Load options on real firmware: random texts made of what the EDK2 shell parses either
are refused before anything boots or reach the image exactly, and every path carries
options up to its limit and refuses them above it.

The random texts come from a fixed seed; FWREPORT_FUZZ_COUNT, FWREPORT_FUZZ_SEED and
FWREPORT_FUZZ_PER_BOOT make longer or other runs. One boot runs the image once for each
text of a group, from one startup.nsh, as edk2_shell.run_many does for the runner.
"""
import os
import random

import pytest

from fwtools.runner import boot, qemu, setups
from fwtools.runner.paths import edk2_kernel, edk2_shell, uboot
from boot_helpers import TIMEOUT, run_runner
from reports import edk2_shell_report, kernel_report, uboot_report

FUZZ_COUNT = int(os.environ.get("FWREPORT_FUZZ_COUNT", "120"))
FUZZ_SEED = os.environ.get("FWREPORT_FUZZ_SEED", "fwreport")
FUZZ_PER_BOOT = int(os.environ.get("FWREPORT_FUZZ_PER_BOOT", "40"))
# Refusals of each group that also go through the runner, as a user would meet them.
REFUSALS_THROUGH_THE_RUNNER = 3
SUCCESS = "Exit status: 0x0 (EFI_SUCCESS)"

# Pieces of text and their weights: the shell's special characters, the letters and
# digits of its redirection words and flags, and a few whole forms.
PIECES = {
    " ": 12, "\t": 2, ">": 7, "<": 3, "|": 1, "^": 5, "%": 4, "#": 3, '"': 5,
    "1": 2, "2": 3, "0": 1, "a": 3, "v": 3, "-": 3, "?": 2, "b": 2, "x": 3, "f": 1,
    " >v ": 2, " > ": 1, " 2>> ": 1, " <a ": 1, " -?": 1, " -b": 1, "-?": 1, "%x%": 1, "^%": 1,
    "^#": 1, '^"': 1, "%lasterror%": 1, "%1": 1, "xyz": 2,
}


def random_text(generator):
    pieces = generator.choices(list(PIECES), weights=list(PIECES.values()),
                               k=generator.randint(1, 12))
    text = "".join(pieces)
    # Most texts lose their trailing blanks, which the shell path always refuses, so
    # that more of them get as far as the firmware.
    return text if generator.random() < 0.15 else text.rstrip(" \t")


def fuzz_groups():
    groups = []
    for start in range(0, FUZZ_COUNT, FUZZ_PER_BOOT):
        size = min(FUZZ_PER_BOOT, FUZZ_COUNT - start)
        groups.append(pytest.param(start, size,
                                   id=f"seed-{FUZZ_SEED}-texts-{start}-{start + size - 1}"))
    return groups


def sorted_texts(start, size):
    """The group's texts: those the shell path refuses (with their messages) and those
    it carries."""
    generator = random.Random(f"{FUZZ_SEED}-{start}")
    refused, carried = [], []
    for _ in range(size):
        text = random_text(generator)
        try:
            edk2_shell.command_line(text)
        except boot.OptionsRefused as refusal:
            refused.append((text, str(refusal)))
        else:
            carried.append(text)
    return refused, carried


@pytest.mark.parametrize("start, size", fuzz_groups())
def test_random_shell_texts_are_refused_or_arrive_exactly(start, size, image_path, tmp_path):
    refused, carried = sorted_texts(start, size)
    for text, message in refused:
        assert message and "\n" not in message, repr(text)
    for text, message in refused[:REFUSALS_THROUGH_THE_RUNNER]:
        done = run_runner("--image", str(image_path), f"--options={text}")
        assert (done.returncode, done.stdout, done.stderr) == (
            2, "", f"run-firmware: refused: {message}\n"), repr(text)
    if not carried:
        return
    seen = []
    try:
        results = edk2_shell.run_many(setups.BY_NAME["edk2"], image_path, carried,
                                      timeout=120 + 2 * len(carried), workdir=tmp_path,
                                      on_line=seen.append, raw_log=tmp_path / "serial.log")
    except edk2_shell.ScriptStopped as stop:
        pytest.fail(f"{stop} at the text {carried[stop.index]!r}")
    except qemu.QemuError as error:
        started = seen.count("Hello, world!")
        pytest.fail(f"{error} after {started} of {len(carried)} runs had printed; the run "
                    f"that hung is one of {carried[max(started - 1, 0):started + 1]!r}")
    failures = []
    for text, result in zip(carried, results):
        expected = edk2_shell_report(["Have ACPI 2.0 table"],
                                     "fwreport.efi" + (" " + text if text else ""))
        if result.lines != expected or result.status_line != SUCCESS:
            failures.append(f"{text!r}: {result.lines[5:6] or result.lines} "
                            f"{result.status_line}")
    assert not failures, f"{len(failures)} of {len(carried)} texts changed:\n" + "\n".join(failures)


def long_text(first, letter, size):
    """`first`, then `letter` up to `size` bytes of UTF-8, with a blank after every
    50,000 characters: the runner takes words of at most 131,071 bytes (the most one
    argument of a program may hold) and joins them with single blanks."""
    room = size - len(first.encode())
    run = letter * 50_000 + " "
    return first + (run * (room // len(run) + 1))[:room]


def as_words(text):
    return ["--", *text.split(" ")]


# (boot path, options at the path's limit, the image's load options line, what the
# refusal of one character more says)
SHELL_ROOM = edk2_shell.SCRIPT_LINE_LIMIT - len("fwreport.efi ")
LIMITS = [
    # '%' and '#' are written with a caret each, so they count twice.
    pytest.param("edk2", long_text("50% #", "q", SHELL_ROOM - 2),
                 lambda text: edk2_shell_report(["Have ACPI 2.0 table"],
                                                "fwreport.efi " + text)[5],
                 "a script line holds at most 7999 characters", id="edk2-shell-7986-escaped"),
    pytest.param("edk2-kernel", long_text("", "k", 131_071), lambda text: kernel_report(text)[5],
                 "which Linux limits to 131,071 characters", id="edk2-kernel-131071"),
    pytest.param("uboot", long_text("é", "u", 1_053_663), lambda text: uboot_report(text)[6],
                 "bootargs holds at most 1,053,663 bytes of UTF-8", id="uboot-1053663-bytes"),
    # The same bootargs, fetched over TFTP: the device tree bootefi builds holds as much.
    pytest.param("uboot-tftp", long_text("é", "t", 1_053_663),
                 lambda text: uboot_report(text)[6],
                 "bootargs holds at most 1,053,663 bytes of UTF-8",
                 id="uboot-tftp-1053663-bytes"),
    # The entry's data is the text in UCS-2 and its closing NUL: 3,996 characters and the
    # NUL fill the 7,994 bytes the variable store takes.
    pytest.param("boot-entry", "e" * 3996, lambda text: f"Load options: {text}",
                 "its data takes at most 7,994 bytes here, and these take 7,996",
                 id="boot-entry-3996-characters-and-the-nul"),
]


@pytest.mark.parametrize("setup_name, text, options_line, refusal", LIMITS)
def test_options_at_the_limit_arrive_and_one_more_is_refused(setup_name, text, options_line,
                                                             refusal, image_path, tmp_path):
    done = run_runner("--firmware", setup_name, "--image", str(image_path),
                      "--timeout", str(TIMEOUT - 20), *as_words(text),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    assert options_line(text) in done.stdout.splitlines()
    over = run_runner("--firmware", setup_name, "--image", str(image_path),
                      *as_words(text + "+"))
    assert over.returncode == 2 and over.stdout == ""
    assert len(over.stderr.splitlines()) == 1 and refusal in over.stderr, over.stderr


# Each path's own check of the options, and the U-Boot blob that is written from them.
CHECKS = {
    "edk2-shell": lambda text: edk2_shell.check_options(setups.BY_NAME["edk2"], text),
    "edk2-kernel": lambda text: edk2_kernel.check_options(setups.BY_NAME["edk2-kernel"], text),
    "uboot": lambda text: uboot.check_options(setups.BY_NAME["uboot"], text),
    "uboot-blob": uboot.options_blob,
}


@pytest.mark.parametrize("check", list(CHECKS.values()), ids=list(CHECKS))
@pytest.mark.parametrize("text", ["a\udcff", "\ud83d\ude00", "x\udc80y"])
def test_text_that_is_not_valid_is_refused_with_one_line(check, text):
    with pytest.raises(boot.OptionsRefused) as refusal:
        check(text)
    assert "not valid text" in str(refusal.value) and "\n" not in str(refusal.value)


# Command lines the shell does not run to the end, let through unchecked: the run that
# stopped the script is named at once instead of the boot running into its timeout.
STOPPED_SCRIPTS = [
    pytest.param('"a||b"', "the EDK2 shell ended the script without a message",
                 id="ended-without-a-message"),
    pytest.param('"#"', "the EDK2 shell stopped the script: Invalid Parameter (line number 7)",
                 id="script-error"),
]


@pytest.mark.parametrize("command_text, message", STOPPED_SCRIPTS)
def test_a_stopped_script_names_its_run(command_text, message, image_path, tmp_path,
                                        monkeypatch):
    checked = edk2_shell.command_line_text
    monkeypatch.setattr(edk2_shell, "command_line_text",
                        lambda options: command_text if options == "bad" else checked(options))
    with pytest.raises(edk2_shell.ScriptStopped) as stop:
        edk2_shell.run_many(setups.BY_NAME["edk2"], image_path, ["good", "bad", "later"],
                            timeout=TIMEOUT, workdir=tmp_path)
    assert (str(stop.value), stop.value.index) == (message, 1)


# The shell's redirection words, as run-firmware --help lists them: ">, >>, 1>, 2>, 1>>,
# 2>>, each also with a or v after it; <, <a, <v".
REDIRECTION_LIST = "(>, >>, 1>, 2>, 1>>, 2>>, each also with a or v after it; <, <a, <v)"
REDIRECTION_WORDS = [">", ">>", "1>", "2>", "1>>", "2>>",
                     ">a", ">>a", "1>a", "2>a", "1>>a", "2>>a",
                     ">v", ">>v", "1>v", "2>v", "1>>v", "2>>v",
                     "<", "<a", "<v"]
QUOTE_ESCAPE = "'^^' right before"
# Every form the EDK2 shell would change, each with the words its refusal must hold.
REFUSED_FORMS = [
    *[(text, f"the word '{word}' between spaces outside double quotes")
      for word in REDIRECTION_WORDS
      for text in (f"x {word} path y", f"{word} path", f'"a b" {word} path', f"x {word} {word} z")],
    *[(text, "a word starting '-?'")
      for text in ("-?", '"-?"', "-^?", "-?x", "a -?", "a\t-?", 'a "-?" b', "-^^?")],
    *[(text, "'|' outside double quotes") for text in ("a|b", "a | b", '"a|b" |')],
    *[(text, "two '|' inside one double-quoted part")
      for text in ('"a||b"', '"| |"', '"a|b^|c|d"')],
    ('^^"x"', QUOTE_ESCAPE + " '\"'"), ('a ^^"', QUOTE_ESCAPE + " '\"'"),
    ('"a^^|b"', QUOTE_ESCAPE + " '|'"),
    *[(text, "an unpaired double quote") for text in ('a"b', '"a" "b', '^"a"', '"')],
    *[(text, f"'%{digit}'") for text, digit in (("%1", "1"), ("50%2 x", "2"), ("a %0", "0"))],
    *[(text, "'^' right before '%'") for text in ("^%", "a^%b")],
    *[(text, "ending in a blank") for text in ("a ", "a\t", "  ")],
    ("gr\u00fc\u00df", "non-ASCII text"), ("\u2603", "non-ASCII text"),
    ("a\nb", "control character U+000A"), ("a\x1bb", "control character U+001B"),
    ("a\x7f", "control character U+007F"),
    ("x" * 7987, "a script line holds at most 7999 characters"),
    ("%" * 3994, "a script line holds at most 7999 characters"),
]


def test_run_firmware_help_lists_the_refused_forms():
    done = run_runner("--help")
    help_text = " ".join(done.stdout.split())
    assert done.returncode == 0
    assert " ".join(setups.SHELL_CARRIES.split()) in help_text
    assert REDIRECTION_LIST in help_text


@pytest.mark.parametrize("text, refusal", REFUSED_FORMS,
                         ids=[repr(text)[1:-1][:24] for text, _ in REFUSED_FORMS])
def test_every_form_the_shell_would_change_is_refused(text, refusal):
    for setup_name in ("edk2", "edk2-dt"):
        with pytest.raises(boot.OptionsRefused) as refused:
            setups.BY_NAME[setup_name].boot_path.check_options(setups.BY_NAME[setup_name], text)
        assert refusal in str(refused.value) and "\n" not in str(refused.value), text
    done = run_runner("--check-options", f"--options={text}")
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr == f"run-firmware: refused: {refused.value}\n"


# Forms the shell passes unchanged, and the text after the program's name on the script
# line that carries each: the shell's own escapes, '^%' and '^#', and '^^#' for a caret the
# shell would take from before a '#'.
PASSED_REDIRECTION_FORMS = [
    (text, text) for word in REDIRECTION_WORDS
    for text in (f"x {word}", f'x "{word} path" y', f"x {word}\tpath", f"x\t{word} path",
                 f"x {word}y z", f"x ^{word} path")]
PASSED_OTHER_FORMS = [
    (text, text) for text in ("x 3> y", "x >A y", "x >x y", "x 0< y", "x <b y", "a -b", "a -x?",
                              "a b?-? c", "^^", '^"', "^> x", "^| x", '"a|b" "c|d"',
                              '"a|b^|c"', '"" x', "a\tb", "\t-b", "x -", "x - ?")
] + [("50%", "50^%"), ("%x%", "^%x^%"), ("%lasterror%", "^%lasterror^%"), ("#", "^#"),
     ('"a#b"', '"a^#b"'), ("^#", "^^#"), ("a ^^#", "a ^^^#"), ("100% # x", "100^% ^# x"),
     ("^x", "^x"), ("%", "^%"), ("a%%b", "a^%^%b")]


@pytest.mark.parametrize("forms", [PASSED_REDIRECTION_FORMS, PASSED_OTHER_FORMS],
                         ids=["redirection-words", "other-forms"])
def test_forms_the_shell_passes_reach_the_image_unchanged(forms, image_path, tmp_path):
    texts = [text for text, _ in forms]
    for text, line in forms:
        assert edk2_shell.command_line(text) == "fwreport.efi " + line, text
    results = edk2_shell.run_many(setups.BY_NAME["edk2"], image_path, texts,
                                  timeout=120 + 2 * len(texts), workdir=tmp_path,
                                  raw_log=tmp_path / "serial.log")
    changed = [f"{text!r}: {result.lines[5:6] or result.lines} {result.status_line}"
               for text, result in zip(texts, results)
               if result.lines[5:6] != [f"Load options: fwreport.efi {text}"]
               or result.status_line != SUCCESS]
    assert not changed, "\n".join(changed)
