# SPDX-License-Identifier: MIT
"""`make benchmark-run` (tools/benchmark-run): it keeps the saved machines' folder it is
given, prints a verdict for each aim without failing on a slow machine, and TERM leaves
no `make run`, runner or QEMU of it behind.

Its processes are found by a variable of the test's own in their environment, which
every process it starts inherits."""
import os
import pathlib
import re
import signal
import subprocess
import time
import uuid

from boot_helpers import PYTHON, REPO, TIMEOUT
from child_process import default_signals
from make_environment import make_environment

BENCHMARK = REPO / "tools" / "benchmark-run"
TAG = "BENCHMARK_RUN_TEST_TAG"


def tagged(tag):
    """(pid, command name) of every process whose environment holds TAG=tag."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environment = (entry / "environ").read_bytes().split(b"\0")
            name = (entry / "comm").read_text().strip()
            state = (entry / "stat").read_text().split(") ")[1][0]
        except OSError:
            continue
        if f"{TAG}={tag}".encode() in environment and state != "Z":
            found.append((int(entry.name), name))
    return found


def benchmark(tmp_path, *args, **popen):
    tag = uuid.uuid4().hex
    env = make_environment(FWREPORT_SAVED_STATES=str(tmp_path / "states"), TMPDIR=str(tmp_path),
                           **{TAG: tag})
    return tag, subprocess.Popen([PYTHON, BENCHMARK, *args], env=env, text=True,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, preexec_fn=default_signals(), **popen)


def test_a_run_keeps_the_saved_machines_folder_and_judges_each_aim(tmp_path):
    _, process = benchmark(tmp_path, "--runs", "1")
    stdout, stderr = process.communicate(timeout=2 * TIMEOUT)
    assert process.returncode == 0, stderr
    # The machine, and the digest cache of the files behind its key.
    assert sorted(path.suffix for path in (tmp_path / "states").iterdir()
                  if path.suffix != ".lock") == [".cache", ".machine"]
    verdicts = [re.search(r"\(aim: at most ([0-9.]+): (met|not met)\)$", line)
                for line in stdout.splitlines() if "aim:" in line]
    assert [found and found[1] for found in verdicts] == ["1.1", "0.15"], stdout


def test_term_leaves_no_make_run_runner_or_qemu(tmp_path):
    tag, process = benchmark(tmp_path, "--runs", "1")
    try:
        # The first `make run` saves the machine, a cold boot: TERM comes in the middle.
        while not any(name.startswith("qemu-system") for _, name in tagged(tag)):
            assert process.poll() is None, process.communicate()
            time.sleep(0.1)
        assert any(name == "make" for _, name in tagged(tag))
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=120)
        left = tagged(tag)
    finally:
        process.kill()
        for pid, _ in tagged(tag):
            os.kill(pid, signal.SIGKILL)
    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert stderr.splitlines()[-1] == ("benchmark-run: interrupted by SIGTERM; QEMU was "
                                       "killed and its files removed"), stderr
    assert left == []
    assert [path.name for path in tmp_path.iterdir() if path.name != "states"] == []
