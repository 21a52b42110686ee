# SPDX-License-Identifier: MIT
"""What `make run` costs beside the firmware's own boot: the firmware booted to its shell
and powered off with no image, and `make run` itself, each timed (tools/benchmark-run)."""
import os
import pathlib
import signal
import subprocess
import tempfile
import time

from fwtools import REPO
from fwtools.cli.errors import UserError
from . import boot, qemu, setups
from .paths import edk2_shell


# The set-ups that start warm, from their firmware's shell: that firmware alone can be
# timed the same way, to the shell and off.
SHELL_SET_UPS = [setup.name for setup in setups.SET_UPS if setup.warm]


def shell_only_boot(firmware, timeout):
    with tempfile.TemporaryDirectory(prefix="fwreport-bench-") as folder:
        folder = pathlib.Path(folder)
        drive = folder / "drive"
        edk2_shell.prepare_drive(drive, None, edk2_shell.shell_only_script())
        setup = setups.BY_NAME[firmware]
        with qemu.start_qemu(edk2_shell.qemu_args(setup, drive, folder), folder) as process:
            reader = boot.LineReader(process, timeout, "EDK2 shell boot without image", setup)
            edk2_shell.skip_countdown(reader)
            process.wait(reader.left())


# Outer settings that the inner `make run` is not given; the saved machines' folder is
# kept, so that the warm runs start from the machine the user's own runs use.
KEPT_SETTINGS = ("FWREPORT_SAVED_STATES",)
# How long `make run` may take to clean up after TERM before its processes are killed.
CLEAN_UP_SECONDS = 30


def stop_group(process):
    """Ends `process`, the leader of a process group of its own, and everything in its
    group: TERM first, so that run-firmware kills its QEMU and removes its files, then
    KILL for what is left after CLEAN_UP_SECONDS."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + CLEAN_UP_SECONDS
    try:
        process.wait(CLEAN_UP_SECONDS)
        while time.monotonic() < deadline:
            os.killpg(process.pid, 0)  # raises once no process of the group is left
            time.sleep(0.05)
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def run_make(arguments, timeout=None, environment=None):
    """Runs make with `arguments` in a process group of its own; returns (exit status,
    standard output, standard error). Should this be interrupted or time out, make and
    everything it started are stopped first (stop_group)."""
    with subprocess.Popen(["make", "--no-print-directory", "-s", *arguments], cwd=REPO,
                          env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as error:
            stop_group(process)
            raise UserError(str(error)) from None
        except BaseException:
            stop_group(process)
            raise
    return process.returncode, stdout, stderr


def make_run(firmware, timeout, cold=False):
    """Runs `make run` on `firmware`; returns what it printed on its standard output."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "COLD")
                   and (not name.startswith("FWREPORT_") or name in KEPT_SETTINGS)}
    status, stdout, stderr = run_make(
        ["run", f"FIRMWARE={firmware}", "ARGS=", *(["COLD=1"] if cold else [])],
        timeout, environment)
    if status != 0:
        lines = stderr.strip().splitlines()
        raise UserError("make run failed" + (f": {lines[-1]}" if lines else ""))
    return stdout


def cold_make_run(firmware, timeout):
    return make_run(firmware, timeout, cold=True)


def timed(action, firmware, timeout, outputs=None):
    start = time.monotonic()
    output = action(firmware, timeout)
    if outputs is not None:
        outputs.add(output)
    return time.monotonic() - start
