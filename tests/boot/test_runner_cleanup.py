# SPDX-License-Identifier: MIT
"""A run that is stopped leaves nothing behind: `make run` sent TERM, HUP or INT the way
`timeout` and a closing terminal send them (to its whole process group) ends with one
line, and no QEMU, no temporary folder and no half-saved machine outlive it; a runner
killed outright takes its QEMU with it.

The EDK2 shell runs start with no saved machine, so that the signal finds the boot that
saves one (a warm run is over in about half a second)."""
import os
import pathlib
import signal
import subprocess
import time

import pytest

from boot_helpers import PYTHON, REPO, qemu_processes_in
from child_process import default_signals
from make_environment import make_died_of, make_environment

# Only keeps a broken run from hanging the suite: the tests wait for QEMU itself, and
# before its QEMU a first run may boot the firmware cold to save it, on a loaded machine.
SAFETY_LIMIT = 900


def has_written(pid):
    """Whether process `pid` has written anything: a QEMU that has is at work (on the
    temporary file of a drive's snapshot, its console or its control channel)."""
    try:
        counters = (pathlib.Path("/proc") / str(pid) / "io").read_text().split()
    except OSError:
        return False
    return int(counters[counters.index("wchar:") + 1]) > 0


def wait_for_qemu(folder, process):
    """Returns once a QEMU started in `folder` is at work, so that what follows finds a
    boot in progress; fails if `process` ends first."""
    deadline = time.monotonic() + SAFETY_LIMIT
    while not any(has_written(pid) for pid in qemu_processes_in(folder)):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"no QEMU ran within {SAFETY_LIMIT} s"
        time.sleep(0.1)


def wait_until_gone(folder, limit=20):
    deadline = time.monotonic() + limit
    while qemu_processes_in(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    return qemu_processes_in(folder)


@pytest.mark.parametrize("setup_name", ["edk2", "edk2-kernel", "disk"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT],
                         ids=lambda number: signal.Signals(number).name)
def test_make_run_stopped_by_a_signal_leaves_nothing(setup_name, number, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    states = tmp_path / "states"
    make = subprocess.Popen(
        ["make", "-C", REPO, "--no-print-directory", "-s", "run", f"FIRMWARE={setup_name}"],
        env=make_environment(TMPDIR=str(temporary), FWREPORT_SAVED_STATES=str(states)),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True, preexec_fn=default_signals())
    try:
        wait_for_qemu(temporary, make)
        os.killpg(make.pid, number)
        _, stderr = make.communicate(timeout=60)
    finally:
        if make.poll() is None:
            os.killpg(make.pid, signal.SIGKILL)
    name = signal.Signals(number).name
    assert (f"run-firmware: interrupted by {name}; QEMU was killed and its files removed"
            in stderr.splitlines()), stderr
    assert make_died_of(make.returncode, stderr, number), (make.returncode, stderr)
    assert wait_until_gone(temporary) == []
    assert list(temporary.iterdir()) == []
    # At most the lock of the machine that was being saved, and the digest cache of the
    # files behind its key, written before the save began; no part of the machine.
    assert [path.suffix for path in states.glob("*")
            if path.name != "digests.cache"] in ([], [".lock"])


def test_runner_killed_outright_takes_its_qemu_along(image_path, tmp_path):
    runner = subprocess.Popen(
        [PYTHON, REPO / "tools" / "run-firmware", "--firmware", "edk2", "--cold", "--image",
         image_path],
        env=dict(os.environ, TMPDIR=str(tmp_path)), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_qemu(tmp_path, runner)
        runner.kill()
        runner.wait(30)
    finally:
        runner.kill()
    assert wait_until_gone(tmp_path) == []


# A stand-in for setpriv, first on PATH: it says that it runs (a file named by its
# process ID, which QEMU would keep) and waits for a line on a FIFO before it runs the
# real setpriv, so that the runner can be killed after it forked QEMU's process and
# before the parent-death signal is set, the moment a killed run can land on by chance.
HELD_SETPRIV = """#!/bin/sh
: > "$FWREPORT_TEST_HELD/started.$$"
read line < "$FWREPORT_TEST_HELD/go"
exec /usr/bin/setpriv "$@"
"""


def held_process_end(pid):
    """Waits until process `pid` either is QEMU ("qemu") or has ended ("ended")."""
    deadline = time.monotonic() + SAFETY_LIMIT
    proc = pathlib.Path("/proc") / str(pid)
    while True:
        try:
            state = (proc / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return "ended"
        if state in ("Z", "X"):
            return "ended"
        try:
            if pathlib.Path(os.readlink(proc / "exe")).name == "qemu-system-aarch64":
                return "qemu"
        except OSError:
            pass
        assert time.monotonic() < deadline, f"process {pid} neither ended nor ran QEMU"
        time.sleep(0.05)


# The paths that start QEMU: the cold boot that saves a machine (with its control
# channel; the one a killed run once left running, alone, for half an hour), a plain
# cold boot, and a boot that keeps its screen (with a control channel of its own).
@pytest.mark.parametrize("arguments", [
    ["--firmware", "edk2"],
    ["--firmware", "edk2", "--cold"],
    ["--firmware", "disk", "--screen", "{folder}/screen.png"],
], ids=["saving", "cold", "screen"])
def test_a_runner_killed_before_its_qemu_could_be_tied_to_it_takes_it_along(arguments,
                                                                             image_path,
                                                                             tmp_path):
    held = tmp_path / "held"
    held.mkdir()
    os.mkfifo(held / "go")
    stand_in = tmp_path / "bin" / "setpriv"
    stand_in.parent.mkdir()
    stand_in.write_text(HELD_SETPRIV)
    stand_in.chmod(0o755)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    runner = subprocess.Popen(
        [PYTHON, REPO / "tools" / "run-firmware", "--image", image_path,
         *(argument.format(folder=tmp_path) for argument in arguments)],
        env=dict(os.environ, TMPDIR=str(temporary), FWREPORT_TEST_HELD=str(held),
                 FWREPORT_SAVED_STATES=str(tmp_path / "states"),
                 PATH=f"{stand_in.parent}{os.pathsep}{os.environ['PATH']}"),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True)
    try:
        deadline = time.monotonic() + SAFETY_LIMIT
        while not (started := list(held.glob("started.*"))):
            assert runner.poll() is None, runner.communicate()[1]
            assert time.monotonic() < deadline, "the runner never started QEMU"
            time.sleep(0.05)
        pid = int(started[0].name.split(".")[1])
        runner.kill()
        runner.wait(30)
        with open(held / "go", "w") as go:
            go.write("go\n")
        assert held_process_end(pid) == "ended", "QEMU ran on after its runner was killed"
    finally:
        runner.kill()
        runner.communicate()
        # A QEMU that ran on works in a folder of the test's own.
        for leftover in qemu_processes_in(temporary):
            try:
                os.kill(leftover, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert wait_until_gone(temporary) == []
