"""A run that is stopped leaves nothing behind: `make run` sent TERM, HUP or INT the way
`timeout` and a closing terminal send them (to its whole process group) ends with one
line, and no QEMU, no temporary folder and no half-saved machine outlive it; a runner
killed outright takes its QEMU with it.

The EDK2 shell runs start with no saved machine, so that the signal finds the boot that
saves one (a warm run is over in about a second)."""
import os
import signal
import subprocess
import time

import pytest

from boot_helpers import PYTHON, REPO, qemu_processes_in
from make_environment import make_environment

# QEMU must have been up for a while, so that the signal finds a boot in progress.
QEMU_UP_FOR = 1.0


def wait_for_qemu(folder, process, limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if qemu_processes_in(folder):
            time.sleep(QEMU_UP_FOR)
            return
        assert process.poll() is None, process.communicate()
        time.sleep(0.1)
    pytest.fail(f"no QEMU started within {limit} s")


def wait_until_gone(folder, limit=20):
    deadline = time.monotonic() + limit
    while qemu_processes_in(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    return qemu_processes_in(folder)


@pytest.mark.parametrize("firmware", ["edk2", "edk2-kernel", "disk"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT],
                         ids=lambda number: signal.Signals(number).name)
def test_make_run_stopped_by_a_signal_leaves_nothing(firmware, number, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    states = tmp_path / "states"
    make = subprocess.Popen(
        ["make", "-C", REPO, "--no-print-directory", "-s", "run", f"FIRMWARE={firmware}"],
        env=make_environment(TMPDIR=str(temporary), FWREPORT_SAVED_STATES=str(states)),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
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
    assert make.returncode != 0
    assert wait_until_gone(temporary) == []
    assert list(temporary.iterdir()) == []
    # At most the lock of the machine that was being saved; no part of the machine.
    assert [path.suffix for path in states.glob("*")] in ([], [".lock"])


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
