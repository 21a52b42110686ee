# SPDX-License-Identifier: MIT
"""What the runner is handed besides good options: bytes that are not UTF-8, files that
are no image, and a TMPDIR whose name QEMU's option syntax would otherwise misread."""
import os
import subprocess

import pytest

from boot_helpers import PYTHON, REPO, RUNNER, qemu_processes_in, run_runner

SET_UP_NAMES = ["edk2", "edk2-dt", "edk2-kernel", "uboot", "disk", "secure-boot"]
NOT_UTF8 = [b"a\xffb", b"\xc3", b"ok \xed\xa0\x80 surrogate", b"\xf8\x88\x80\x80\x80"]


@pytest.mark.parametrize("setup_name", SET_UP_NAMES)
@pytest.mark.parametrize("given", ["environment", "argument"])
def test_options_that_are_not_utf8_are_refused_on_every_path(setup_name, given, image_path):
    for options in NOT_UTF8:
        if given == "environment":
            command = ["--options-env", "FWREPORT_TEST_OPTIONS"]
            env = {**os.environb, b"FWREPORT_TEST_OPTIONS": options}
        else:
            command, env = [b"--options", options], None
        done = subprocess.run(
            [os.fsencode(PYTHON), bytes(RUNNER), b"--firmware",
             setup_name.encode(), b"--image", bytes(image_path), *map(os.fsencode, command)],
            env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        assert done.returncode == 2, (options, done.stderr)
        assert done.stdout == b""
        (line,) = done.stderr.decode().splitlines()
        assert line.startswith("run-firmware: refused: load options with the byte 0x")
        assert line.endswith("are not UTF-8 text; give them as UTF-8")


def odd_files(folder):
    fifo = folder / "pipe"
    os.mkfifo(fifo)
    return {"a directory": folder, "a named pipe": fifo, "a character device": "/dev/zero",
            "no such file": folder / "missing.efi"}


@pytest.mark.parametrize("option, setup_name", [("--image", "edk2"), ("--image", "uboot"),
                                              ("--disk", "disk"), ("--disk", "secure-boot")])
def test_files_that_are_no_image_are_refused_before_booting(option, setup_name, tmp_path):
    for kind, path in odd_files(tmp_path).items():
        done = run_runner("--firmware", setup_name, option, str(path),
                          env=dict(os.environ, TMPDIR=str(tmp_path)))
        assert done.returncode == 2, done.stderr
        assert done.stdout == ""
        (line,) = done.stderr.splitlines()
        assert line.startswith("run-firmware: ") and kind in line, line
        assert qemu_processes_in(tmp_path) == []


def test_an_image_larger_than_any_image_is_refused(tmp_path):
    huge = tmp_path / "huge.efi"
    with open(huge, "wb") as file:
        file.truncate(65 * 1024 * 1024)
    done = run_runner("--firmware", "edk2", "--image", str(huge))
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert "more than the 64 MiB accepted" in line


@pytest.mark.parametrize("setup_name", ["edk2", "uboot", "edk2-kernel"])
def test_boots_in_a_temporary_folder_named_with_commas_and_colons(setup_name, image_path,
                                                                  tmp_path):
    temporary = tmp_path / "a,b:c,,d:"
    temporary.mkdir()
    done = run_runner("--firmware", setup_name, "--image", str(image_path), "--options", "x",
                      env=dict(os.environ, TMPDIR=str(temporary)))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Hello, world!"
    assert "Load options: x" in lines or "Load options: fwreport.efi x" in lines


def test_disk_in_a_folder_named_with_commas_and_colons(tmp_path):
    folder = tmp_path / "x,y:z"
    folder.mkdir()
    disk = folder / "stick.img"
    disk.write_bytes((REPO / "build" / "fwreport-esp.img").read_bytes())
    done = run_runner("--firmware", "disk", "--disk", str(disk),
                      env=dict(os.environ, TMPDIR=str(folder)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == (
        "Exit status: EFI_SUCCESS (the boot manager reported no failure)")


def test_options_that_start_with_a_dash_are_options_not_flags(image_path, tmp_path):
    done = run_runner("--firmware", "edk2-kernel", "--image", str(image_path),
                      "--options", "-? --help -b", env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert "Load options: -? --help -b" in done.stdout.splitlines(), done.stderr
    assert done.returncode == 0


# A timeout is a plain decimal number of seconds above 0 and at most a day; float()
# alone would take "nan" (never exceeded: the boot never timed out), "inf" and "1e309"
# (infinity), "1_0" and blanks, and a huge value broke the waits with a traceback.
TIMEOUTS = [
    ("120", True), ("1", True), ("0.5", True), (".5", True), ("86400", True),
    ("nan", False), ("NaN", False), ("inf", False), ("-inf", False), ("infinity", False),
    ("-1", False), ("0", False), ("0.0", False), ("1e309", False), ("1e3", False),
    ("86401", False), ("9" * 400, False), ("10 ", False), (" 10", False), ("1_0", False),
    ("abc", False), ("", False), ("0x10", False), ("+5", False), ("5\n", False),
]


# --save-wait is held to the same rule as --timeout: a few of its values show it.
SAVE_WAITS = [("120", True), ("0.5", True), ("nan", False), ("0", False), ("86401", False)]


@pytest.mark.parametrize("option, value, accepted",
                         [("--timeout", *case) for case in TIMEOUTS]
                         + [("--save-wait", *case) for case in SAVE_WAITS],
                         ids=[f"timeout-{value!r}"[:32] for value, _ in TIMEOUTS]
                         + [f"save-wait-{value!r}" for value, _ in SAVE_WAITS])
def test_only_a_sane_number_of_seconds_is_taken_as_the_timeout(option, value, accepted):
    done = run_runner("--firmware", "edk2", f"{option}={value}", "--check-options")
    if accepted:
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
    else:
        assert done.returncode == 2
        assert done.stderr.splitlines() == [
            f"run-firmware: {option} {value!r} is not a number of seconds above 0 and at "
            "most 86400 (a day)"]


# Every other tool that takes --timeout, found by reading the tools, holds it to the same
# rule: a refused value ends it before it boots anything, with its usage and the reason.
OTHER_TIMED_TOOLS = sorted(
    path.name for path in (REPO / "tools").iterdir()
    if path.is_file() and path.name != "run-firmware"
    and '"--timeout"' in path.read_text(encoding="utf-8", errors="replace"))


def test_every_timed_tool_is_found():
    assert {"matrix", "benchmark-run", "benchmark-silence", "lava-local"} <= set(
        OTHER_TIMED_TOOLS)


@pytest.mark.parametrize("tool", OTHER_TIMED_TOOLS)
@pytest.mark.parametrize("value", ["nan", "inf", "1e309", "-1", "0", "86401", "9" * 400])
def test_every_timed_tool_refuses_what_is_not_a_sane_number_of_seconds(tool, value):
    done = subprocess.run([PYTHON, str(REPO / "tools" / tool), f"--timeout={value}"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (
        f"{tool}: error: argument --timeout: {value!r} is not a number of seconds above 0 "
        "and at most 86400 (a day)"), done.stderr


# Outputs the run could not write at its end, or that would overwrite one another or
# the very file it boots: (the options, with {dir} for a folder of the test's, holding
# `link` to itself, and {disk} for a copy of the disk; the one line that refuses them).
CLASHING_OUTPUTS = [
    (["--firmware", "edk2", "--transcript", "{dir}/out", "--raw-log", "{dir}/out"],
     "--transcript {dir}/out and --raw-log {dir}/out are the same file: one would "
     "overwrite the other"),
    (["--firmware", "disk", "--screen", "{dir}/out.png", "--transcript", "{dir}/link/out.png"],
     "--transcript {dir}/link/out.png and --screen {dir}/out.png are the same file: one "
     "would overwrite the other"),
    (["--firmware", "disk", "--disk", "{disk}", "--raw-log", "{disk}"],
     "--raw-log {disk} is the disk image {disk}, which it would overwrite"),
    (["--firmware", "edk2", "--image", "{dir}/image.efi", "--transcript", "{dir}/image.efi"],
     "--transcript {dir}/image.efi is the image {dir}/image.efi, which it would overwrite"),
    (["--firmware", "edk2", "--transcript", "{dir}/missing/out.txt"],
     "{dir}/missing: no such folder"),
    # The raw log of a boot that stalled is kept beside it, named for the boot.
    (["--firmware", "edk2", "--transcript", "{dir}/log.stalled-2", "--raw-log", "{dir}/log"],
     "--transcript {dir}/log.stalled-2 and --raw-log {dir}/log.stalled-2 are the same file: "
     "one would overwrite the other"),
]


@pytest.mark.parametrize("options, line", CLASHING_OUTPUTS,
                         ids=["two-outputs", "two-outputs-by-another-name", "over-the-disk",
                              "over-the-image", "no-folder", "over-a-stalled-boots-log"])
def test_outputs_that_clash_are_refused_before_booting(options, line, image_path, tmp_path):
    disk = tmp_path / "stick.img"
    disk.write_bytes((REPO / "build" / "fwreport-esp.img").read_bytes())
    (tmp_path / "image.efi").write_bytes(image_path.read_bytes())
    (tmp_path / "link").symlink_to(tmp_path)
    before = sorted(tmp_path.iterdir())
    done = run_runner(*[option.format(dir=tmp_path, disk=disk) for option in options],
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (
        2, "", ["run-firmware: " + line.format(dir=tmp_path, disk=disk)])
    assert sorted(tmp_path.iterdir()) == before
    assert disk.read_bytes() == (REPO / "build" / "fwreport-esp.img").read_bytes()
