# SPDX-License-Identifier: MIT
"""The package's autopkgtest (debian/tests), run here by autopkgtest against the built
packages, in a Debian machine of its own that nothing outlives.

The testbed is a Debian bookworm tree for this machine's architecture, with arm64 added
to dpkg so that the arm64 package installs, and the tests' Depends installed already,
so that a run downloads nothing: mmdebstrap writes it once as a tarball under build/,
and each run unpacks a fresh copy beside it and removes it at the end (or when INT,
TERM or HUP stop the run). Nothing is installed on this machine itself: the package's
postinst, and everything the tests do as root, happen in the copy.

autopkgtest reaches the copy through its chroot runner (autopkgtest-virt-chroot), whose
way to become root (--gain-root) is ENTER below: every command it runs in the testbed
gets a mount namespace of its own, in which the copy is a mount of its own (a root, as
the tests' own mount namespaces need) with this machine's /dev and a /proc mounted in
it, which go when the command ends and are never seen outside. The other runners
bookworm has fit worse here: null installs the package on this machine (and its postinst
runs update-grub), unshare needs /etc/subuid lines for root that this machine has not,
schroot needs its configuration in /etc, and lxc, docker, podman and qemu need a daemon
or a machine image of their own.
"""
import hashlib
import os
import re
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .. import REPO
from fwtools.cli import interruption
from fwtools.cli.errors import UserError
from fwtools.files import file_errors, output_files

BUILD = REPO / "build"
SUITE = "bookworm"
# debian/tests/control's Depends, and what autopkgtest needs in the testbed: apt-utils
# to index the packages it is given, dpkg-dev to unpack the source package.
TESTBED_PACKAGES = ("grub-common", "mount", "python3", "qemu-efi-aarch64", "qemu-system-arm",
                    "apt-utils", "dpkg-dev")
FOREIGN_ARCHITECTURE = "arm64"
SOURCES = pathlib.Path("/etc/apt/sources.list.d/debian.sources")
# The testbed has no apt sources: a run installs only what it is given, from the
# folder autopkgtest makes, and asks no mirror.
NO_SOURCES_HOOK = 'rm -f "$1/etc/apt/sources.list" "$1"/etc/apt/sources.list.d/*'
# The tarball's name changes with what goes into it, so that a changed recipe writes a
# new one.
TARBALL = BUILD / "autopkgtest" / (
    f"{SUITE}-" + hashlib.sha256(repr((TESTBED_PACKAGES, FOREIGN_ARCHITECTURE,
                                       NO_SOURCES_HOOK)).encode()).hexdigest()[:12] + ".tar")

# autopkgtest-virt-chroot runs each testbed command as ENTER chroot TREE COMMAND...
ENTER = """#!/bin/sh
# SPDX-License-Identifier: MIT
[ "$1" = chroot ] && [ -d "$2" ] || { echo "testbed: not a chroot command: $*" >&2; exit 125; }
exec unshare --mount --propagation private -- /bin/sh -c '
    set -e
    mount --bind "$1" "$1"
    mount --rbind /dev "$1/dev"
    mount -t proc proc "$1/proc"
    shift
    exec "$@"' testbed "$2" "$@"
"""


class TestbedError(UserError):
    """The testbed could not be made or autopkgtest could not run; one line."""


def make_tarball(log=None) -> pathlib.Path:
    """TARBALL, written by mmdebstrap when it is not there yet; returns its path."""
    if TARBALL.is_file():
        return TARBALL
    TARBALL.parent.mkdir(parents=True, exist_ok=True)
    if log:
        log(f"writing the testbed {TARBALL} with mmdebstrap (once)")
    sources = SOURCES if SOURCES.is_file() else "http://deb.debian.org/debian"
    partial = output_files.Partial(TARBALL)
    with partial:
        partial.file.close()
        _run(["mmdebstrap", "--variant=apt", "--format=tar", "--quiet",
              f"--customize-hook={NO_SOURCES_HOOK}",
              f"--architectures={_native()},{FOREIGN_ARCHITECTURE}",
              f"--include={','.join(TESTBED_PACKAGES)}", SUITE, str(partial.path),
              str(sources)], "writing the testbed")
    return TARBALL


def tests_control(control: str, native: str) -> str:
    """debian/tests/control as autopkgtest reads it on a testbed of architecture
    `native`: "@", the source's binary packages built for the testbed, names the arm64
    package too where the testbed is not arm64 (it is installed as a foreign one)."""
    if native == FOREIGN_ARCHITECTURE:
        return control
    return re.sub(r"(?m)^(Depends:.*(?:\n[ \t].*)*)",
                  lambda found: re.sub(r"(?<![\w@])@(?![\w@])",
                                       f"fwreport:{FOREIGN_ARCHITECTURE}", found[1]),
                  control)


def run(packages: list[pathlib.Path], log=None) -> int:
    """Runs autopkgtest on `packages` (the .dsc first, then the .deb) in a fresh copy of
    the testbed; returns autopkgtest's exit status, its output shown as it comes."""
    tarball = make_tarball(log)
    # A run killed outright (SIGKILL, a power cut) left its testbed: it goes now.
    for left in tarball.parent.glob("testbed.*.*"):
        writer = left.name.split(".")[1]
        if writer.isdigit() and left.is_dir() and not left.is_symlink() \
                and not output_files.process_running(int(writer)):
            _remove(left)
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"testbed.{os.getpid()}.",
                                         dir=tarball.parent))
    try:
        source = work / "source"
        _run(["dpkg-source", "--no-check", "-x", str(packages[0]), str(source)],
             f"unpacking {packages[0]}")
        control = work / "tests-control"
        file_errors.write(control, tests_control(
            (source / "debian" / "tests" / "control").read_text(), _native()))
        tree = work / "tree"
        tree.mkdir()
        if log:
            log(f"unpacking the testbed into {tree}")
        # Not /dev's nodes: the commands see this machine's /dev there.
        _run(["tar", "--extract", "--file", str(tarball), "--directory", str(tree),
              "--exclude=./dev/*"], "unpacking the testbed")
        enter = work / "enter"
        file_errors.write(enter, ENTER)
        enter.chmod(0o755)
        if any(character.isspace() for character in str(enter)):
            raise TestbedError(f"{enter}: autopkgtest's chroot runner takes a way to become "
                               "root with no blank in it")
        command = ["autopkgtest", "--no-built-binaries", "--override-control", str(control),
                   *map(str, packages), "--",
                   "chroot", "--gain-root", str(enter), str(tree)]
        if log:
            log(" ".join(command))
        return _wait(command)
    finally:
        _remove(work)


def _native():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


# The command starts once the run holds its process: a command that signals the run
# (or a Ctrl-C meant for both) finds it ready to stop the command's whole session.
_WHEN_TOLD = 'read -r _ || exit 125; exec "$@" </dev/null'


def _wait(command):
    """Runs `command`, its output going where ours goes; a signal that stops us stops all
    of it (autopkgtest, QEMU in the testbed)."""
    if shutil.which(command[0]) is None:
        raise TestbedError(f"{command[0]} not found (install the Debian package "
                           f"{command[0]})")
    process = subprocess.Popen(["/bin/sh", "-c", _WHEN_TOLD, command[0], *command],
                               stdin=subprocess.PIPE, start_new_session=True)
    try:
        process.stdin.write(b"\n")
        process.stdin.close()
    except BaseException:
        interruption.stop_session(process)
        raise
    return interruption.wait_for_session(process)


def _stop_rooted_in(tree):
    """Kills what still runs with `tree` as its root: a test's QEMU, say, in a process
    group of its own that a stopped autopkgtest left."""
    for _ in range(100):
        rooted = []
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry.name}/root") == tree:
                    rooted.append(int(entry.name))
            except OSError:
                continue
        if not rooted:
            return
        for pid in rooted:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def _remove(work):
    """Removes the copy once nothing runs in it, but never through a mount that may have
    stayed: each command's mounts were in a namespace of its own, so none should."""
    resolved = os.path.realpath(work)
    _stop_rooted_in(os.path.join(resolved, "tree"))
    with open("/proc/self/mountinfo") as mounts:
        inside = [line.split()[4] for line in mounts
                  if (line.split()[4] + "/").startswith(resolved + "/")]
    if inside:
        print(f"testbed: {work} left as it is: {inside[0]} is mounted there", file=sys.stderr)
        return
    shutil.rmtree(work, ignore_errors=True)


def _run(command, what):
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
    except FileNotFoundError:
        raise TestbedError(f"{command[0]} not found (install the Debian package "
                           f"{command[0]})") from None
    if done.returncode != 0:
        said = file_errors.reason_line(done.stderr or done.stdout)
        raise TestbedError(f"{command[0]} failed while {what}"
                           + (f": {said}" if said else f" (exit status {done.returncode})"))
