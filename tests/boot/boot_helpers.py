"""What the boot tests share: running tools/run-firmware as a user does, and finding the
QEMU processes that a test started."""
import os
import pathlib
import subprocess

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
