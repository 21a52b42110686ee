# SPDX-License-Identifier: MIT
"""Every tool that promises it exits with 128 plus the signal's number when INT, TERM or
HUP stops it, after its one line; make, stopped the same way, dies of the signal itself,
which a shell reports as 128 plus its number (see make_environment.make_died_of).

Each tool is stopped while it waits on a program it started: a stand-in of that program,
first on PATH, says that it runs (a file in a folder of the test's own) and then waits,
so the signal finds the tool at work, however slowly it got there."""
import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from boot_helpers import PYTHON, REPO
from child_process import default_signals
from debian_test_keys import TEST_KEY_PASSWORD
from make_environment import make_died_of, make_environment

TOOLS = REPO / "tools"
# Only keeps a broken run from hanging the suite; the tests wait for the stand-in.
SAFETY_LIMIT = 600

STAND_IN = """#!/bin/sh
# A stand-in for {name}: the real one answers a version question; any other run says
# that it started and waits until it is killed.
case "$1" in --version|-version) exec {real} "$@";; esac
: > "$STAND_IN_STARTED/{name}.$$"
exec sleep 3600
"""


def stand_in(folder, name):
    path = folder / "bin" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(STAND_IN.format(name=name, real=shutil.which(name) or "false"))
    path.chmod(0o755)


def wait_for_stand_in(started, process):
    """Returns once a stand-in runs; fails if the tool ended first."""
    deadline = time.monotonic() + SAFETY_LIMIT
    while not any(started.iterdir()):
        if process.poll() is not None:
            pytest.fail("the tool ended before it started its program: "
                        + process.communicate()[1])
        assert time.monotonic() < deadline, "the tool never started its program"
        time.sleep(0.05)


@contextlib.contextmanager
def tool_at_work(folder, stood_in, command, image_path, key_pair, preexec_fn=default_signals()):
    """Starts the case's `command` in a session of its own, with a stand-in for
    `stood_in` first on PATH, and yields (its process, its arguments) once the stand-in
    runs; a tool still running afterwards is killed with its process group."""
    started = folder / "started"
    (folder / "tmp").mkdir()
    started.mkdir()
    stand_in(folder, stood_in)
    image = folder / "fwreport.efi"
    image.write_bytes(image_path.read_bytes())
    arguments = command(folder, image, *key_pair)
    env = make_environment(TMPDIR=str(folder / "tmp"), STAND_IN_STARTED=str(started),
                           PATH=f"{folder / 'bin'}{os.pathsep}{os.environ['PATH']}")
    process = subprocess.Popen(arguments, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, preexec_fn=preexec_fn)
    try:
        wait_for_stand_in(started, process)
        yield process, arguments
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()


def pending_signals(pid):
    """The signals sent to process `pid` that none of its threads has taken yet: those
    pending for the whole process and for each thread (/proc's ShdPnd and SigPnd)."""
    pending = 0
    status_files = [pathlib.Path(f"/proc/{pid}/status"),
                    *pathlib.Path(f"/proc/{pid}/task").glob("*/status")]
    for status in status_files:
        try:
            fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines()
                          if ":\t" in line)
        except OSError:
            continue  # a thread that has just ended
        pending |= int(fields.get("ShdPnd", "0"), 16) | int(fields.get("SigPnd", "0"), 16)
    return pending


def wait_until_taken(pid, number):
    """Returns once signal `number` sent to `pid` is no longer pending: a thread of the
    process has run its handler, or the process has gone."""
    deadline = time.monotonic() + SAFETY_LIMIT
    while pending_signals(pid) & (1 << (number - 1)):
        assert time.monotonic() < deadline, f"{signal.Signals(number).name} was never taken"
        time.sleep(0.01)


def password_file(folder):
    path = folder / "key-password"
    path.write_text(TEST_KEY_PASSWORD + "\n")
    path.chmod(0o600)
    return path


# (id, the program stood in for, the command in the test's folder, the tool's last line
# before NAME; "make" rows are make targets, stopped through their process group)
TOOL_CASES = [
    ("run-firmware", "qemu-system-aarch64",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "run-firmware", "--firmware",
                                       "edk2-kernel", "--image", image],
     "run-firmware: interrupted by {name}; QEMU was killed and its files removed"),
    ("run-firmware-removable-media", "qemu-system-aarch64",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "run-firmware", "--firmware", "disk",
                                       "--disk", REPO / "build" / "fwreport-esp.img"],
     "run-firmware: interrupted by {name}; QEMU was killed and its files removed"),
    ("matrix", "qemu-system-aarch64",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "matrix", "--image", image, "--only",
                                       "edk2-kernel,uboot", "--output", folder / "matrix.md"],
     "matrix: interrupted by {name}; every QEMU was killed and its files removed"),
    ("benchmark-run", "make",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "benchmark-run", "--runs", "1"],
     "benchmark-run: interrupted by {name}; QEMU was killed and its files removed"),
    ("make-esp-image", "mformat",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "make-esp-image", image,
                                       folder / "disk.img"],
     "make-esp-image: interrupted by {name}; removed the partial disk image"),
    ("lava-jobs", "mformat",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "lava-jobs", folder / "lava",
                                       "--artifacts-url", "https://lab.example/fwreport",
                                       "--image", image],
     "lava-jobs: interrupted by {name}; partial files removed"),
    ("sign-image", "sbsign",
     lambda folder, image, key, cert: [PYTHON, TOOLS / "sign-image", "--key", key, "--cert",
                                       cert, "--key-password-file", password_file(folder),
                                       image, folder / "signed.efi"],
     "sign-image: interrupted by {name}; removed its temporary files"),
    ("unpack-package", "apt-get",
     lambda folder, image, key, cert: [TOOLS / "unpack-package", "hello",
                                       folder / "unpacked" / "hello"],
     "unpack-package: interrupted by {name}; removed its partial folder"),
    ("make-sign", "sbsign",
     lambda folder, image, key, cert: ["make", "-C", REPO, "--no-print-directory", "-s",
                                       "sign", f"KEY={key}", f"CERT={cert}",
                                       f"KEY_PASSWORD_FILE={password_file(folder)}",
                                       f"SIGNED_IMAGE={folder / 'signed.efi'}"],
     "sign-image: interrupted by {name}; removed its temporary files"),
]


@pytest.mark.parametrize("stood_in, command, line", [case[1:] for case in TOOL_CASES],
                         ids=[case[0] for case in TOOL_CASES])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda number: signal.Signals(number).name)
def test_a_stopped_tool_exits_with_128_plus_the_signal_number(stood_in, command, line, number,
                                                             image_path, test_key_pair,
                                                             tmp_path):
    with tool_at_work(tmp_path, stood_in, command, image_path, test_key_pair) as (
            process, arguments):
        through_make = arguments[0] == "make"
        # make and bash (a shell tool) act on a signal only once the program they wait on
        # has ended; Ctrl-C and a closing terminal reach it too, signalling the group.
        if arguments[0] != PYTHON:
            os.killpg(process.pid, number)
        else:
            process.send_signal(number)
        _, stderr = process.communicate(timeout=SAFETY_LIMIT)
    name = signal.Signals(number).name
    assert line.format(name=name) in stderr.splitlines(), stderr
    assert "Traceback" not in stderr, stderr
    if through_make:
        assert make_died_of(process.returncode, stderr, number), (process.returncode, stderr)
    else:
        assert process.returncode == 128 + number, stderr


# A tool started with a signal ignored leaves it ignored: nohup starts it with HUP
# ignored, and a shell script's background job with INT ignored.
PYTHON_TOOL_CASES = [case for case in TOOL_CASES
                     if not case[0].startswith("make-") and case[0] != "unpack-package"]


@pytest.mark.parametrize("stood_in, command, line", [case[1:] for case in PYTHON_TOOL_CASES],
                         ids=[case[0] for case in PYTHON_TOOL_CASES])
@pytest.mark.parametrize("ignored", [signal.SIGHUP, signal.SIGINT],
                         ids=["HUP-under-nohup", "INT-in-a-background-job"])
def test_a_signal_ignored_when_the_tool_started_stays_ignored(stood_in, command, line, ignored,
                                                              image_path, test_key_pair,
                                                              tmp_path):
    with tool_at_work(tmp_path, stood_in, command, image_path, test_key_pair,
                      preexec_fn=default_signals(ignored=(ignored,))) as (process, _):
        # Pending signals are taken lowest number first: a tool that heeded the ignored
        # one would end by it, before TERM (15) is looked at.
        process.send_signal(ignored)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=SAFETY_LIMIT)
    assert line.format(name="SIGTERM") in stderr.splitlines(), stderr
    assert process.returncode == 128 + signal.SIGTERM, stderr


@pytest.mark.parametrize("stood_in, command, line", [case[1:] for case in PYTHON_TOOL_CASES],
                         ids=[case[0] for case in PYTHON_TOOL_CASES])
def test_a_second_signal_during_the_clean_up_changes_nothing(stood_in, command, line,
                                                             image_path, test_key_pair,
                                                             tmp_path):
    # Ctrl-C, then a kill (TERM) while the tool is cleaning up or leaving: sent once the
    # kernel has handed it the INT, so that the INT is the first the tool can see.
    with tool_at_work(tmp_path, stood_in, command, image_path, test_key_pair) as (process, _):
        process.send_signal(signal.SIGINT)
        wait_until_taken(process.pid, signal.SIGINT)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=SAFETY_LIMIT)
    assert "Traceback" not in stderr, stderr
    assert stderr.splitlines()[-1] == line.format(name="SIGINT"), stderr
    assert process.returncode == 128 + signal.SIGINT, stderr
    assert list((tmp_path / "tmp").iterdir()) == [], "the clean-up was cut short"


# A tool whose main thread is blocked, on a pipe here, when the signal is handled in
# another thread: Python never wakes the main thread by itself, just as when a signal
# lands a moment before the main thread blocks. The signal is handled in a thread of the
# tool's own once the main thread is seen blocked in the pipe's read.
BLOCKED_TOOL = """
import os, pathlib, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from fwtools.cli import interruption

def main():
    reader, _ = os.pipe()
    blocked = threading.get_native_id()

    def land_elsewhere():
        wchan = pathlib.Path(f"/proc/self/task/{blocked}/wchan")
        while not wchan.read_text().endswith("pipe_read"):
            time.sleep(0.01)
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

    threading.Thread(target=land_elsewhere).start()
    os.read(reader, 1)
    return 0

interruption.run_main(main, "blocked-tool", "nothing to clean up")
"""


def test_a_signal_taken_outside_the_blocked_main_thread_still_stops_the_tool(tmp_path):
    tool = tmp_path / "blocked-tool"
    tool.write_text(BLOCKED_TOOL)
    done = subprocess.run([PYTHON, tool, str(TOOLS)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=SAFETY_LIMIT)
    assert done.stderr == "blocked-tool: interrupted by SIGTERM; nothing to clean up\n"
    assert done.returncode == 128 + signal.SIGTERM
