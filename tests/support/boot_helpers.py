# SPDX-License-Identifier: MIT
"""What the boot tests share: running tools/run-firmware as a user does, finding the
QEMU processes that a test started, one boot whose outcome every worker of a test run
reads, and images whose texts are changed."""
import fcntl
import json
import os
import pathlib
import subprocess
from collections.abc import Callable

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
RUNNER = REPO / "tools" / "run-firmware"
PYTHON = "/usr/bin/python3"
TIMEOUT = 300  # TCG on a shared machine, with every boot of the suite at once: generous


def run_runner(*args, env=None, timeout=TIMEOUT):
    return subprocess.run([PYTHON, str(RUNNER), *args], capture_output=True, text=True,
                          encoding="utf-8", env=env, timeout=timeout, stdin=subprocess.DEVNULL)


def qemu_processes_in(folder):
    """The QEMU processes whose command line names `folder` or whose working folder lies
    inside it: every boot path starts QEMU in a temporary folder of its own under TMPDIR
    and names its drives relative to it."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes()
            cwd = os.readlink(entry / "cwd")
        except OSError:
            continue
        inside = cwd == str(folder) or cwd.startswith(str(folder) + "/")
        if b"qemu-system" in command and (inside or str(folder).encode() in command):
            found.append(int(entry.name))
    return found


def once_per_test_run(tmp_path_factory: pytest.TempPathFactory, name: str,
                      make: Callable[[pathlib.Path], object]) -> object:
    """make(folder)'s value (data JSON can hold), made once for the whole test run: with
    pytest-xdist the first worker to ask makes it, in `folder`, while the others wait on
    a lock for it and then read it. Test runs of their own (each has its own base
    folder) share nothing."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # the folder of the whole run; each worker has one inside
    made = root / f"{name}.json"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not made.exists():
            folder = root / name
            folder.mkdir(exist_ok=True)
            partial = root / f"{name}.json.partial"
            partial.write_text(json.dumps(make(folder)), encoding="utf-8")
            partial.replace(made)
        return json.loads(made.read_text(encoding="utf-8"))


def image_with_text(image, old, new, folder):
    """`image` with its UCS-2 text `old`, which it holds once, replaced by `new`, no
    longer (padded with NULs, which end the text), written into `folder`."""
    data = image.read_bytes()
    old_bytes, new_bytes = old.encode("utf-16-le"), new.encode("utf-16-le")
    assert data.count(old_bytes) == 1 and len(new_bytes) <= len(old_bytes)
    path = folder / "fwreport.efi"
    path.write_bytes(data.replace(old_bytes, new_bytes.ljust(len(old_bytes), b"\0")))
    return path
