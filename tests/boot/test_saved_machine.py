# SPDX-License-Identifier: MIT
"""Warm runs: the EDK2 shell set-ups start from a machine saved at the shell's prompt.

Each run after the first starts from the same saved memory, in which the firmware's FAT
driver has cached the drive as it was when the machine was saved; every run must still
see the image it was given. A saved machine that is damaged, cut, not a file, made for
other inputs, refused by QEMU, that makes it crash or whose shell never answers is
noticed with one line and replaced, and the run still shows the whole report; one whose
QEMU was killed from outside is kept. A changed firmware file or runner makes it again. What another user
could have written is not used, and what is theirs is not removed. Runs at once share one
saved machine and all succeed; a run waiting for another's save says for whom, and stops
waiting at its timeout or on Ctrl-C.

Each test has a saved-machine folder of its own (FWREPORT_SAVED_STATES), so that what it
damages is its own; most start from a copy of the suite's own saved machine."""
import hashlib
import json
import os
import pathlib
import queue
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from boot_helpers import PYTHON, REPO, TIMEOUT, run_runner
from child_process import default_signals
from fwtools.runner import setups
from make_environment import make_environment
from reports import edk2_shell_report

GREETING = "Hello, world!".encode("utf-16-le")
# What a run that computes a key leaves in the folder it uses, beside the machines.
DIGEST_CACHE = "digests.cache"
SUCCESS = "Exit status: 0x0 (EFI_SUCCESS)"


def report(load_options):
    return edk2_shell_report(["Have ACPI 2.0 table"], load_options) + [SUCCESS]


def runner(states, image, *options, popen=False, setup_name="edk2", timeout=TIMEOUT - 60,
           save_wait=None, **environment):
    arguments = ["--firmware", setup_name, "--image", str(image), "--timeout", str(timeout),
                 *(["--save-wait", str(save_wait)] if save_wait is not None else []),
                 "--", *options]
    env = dict(os.environ, FWREPORT_SAVED_STATES=str(states), **environment)
    if popen:
        return subprocess.Popen([PYTHON, REPO / "tools" / "run-firmware", *arguments], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, preexec_fn=default_signals())
    return run_runner(*arguments, env=env)


@pytest.fixture(scope="session")
def suite_machine(image_path):
    """The suite's saved machine of edk2, which a warm run in the suite's folder makes if
    there is none. Tests only ever copy it."""
    done = run_runner("--firmware", "edk2", "--image", str(image_path))
    assert done.returncode == 0, done.stderr
    (shared,) = (REPO / "build" / "saved-states").glob(f"edk2-{'[0-9a-f]' * 24}.machine")
    return shared


def copy_machine(machine, states):
    """A copy of `machine` in `states` (made 0700 if missing), as a run of ours makes it."""
    states.mkdir(mode=0o700, parents=True, exist_ok=True)
    copy = states / machine.name
    shutil.copyfile(machine, copy)
    copy.chmod(0o600)
    return copy


@pytest.fixture
def copied_machine(suite_machine, tmp_path):
    """A saved-machine folder of the test's own, holding a copy of the suite's saved
    machine of edk2."""
    states = tmp_path / "states"
    copy_machine(suite_machine, states)
    return states


def saved_machines(states):
    return sorted(states.glob("*.machine"))


def saving_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("run-firmware: saving ")]


def greeting_image(image_path, folder, greeting, padding=0):
    """The image with its greeting replaced by `greeting` (as many characters) and
    `padding` bytes after its end, which the loader does not read."""
    data = image_path.read_bytes()
    assert data.count(GREETING) == 1
    new = greeting.encode("utf-16-le")
    assert len(new) == len(GREETING)
    path = folder / f"fwreport-{len(list(folder.glob('fwreport-*')))}.efi"
    path.write_bytes(data.replace(GREETING, new) + b"\0" * padding)
    return path


def test_each_warm_run_sees_the_image_it_was_given(image_path, tmp_path, copied_machine):
    states = copied_machine
    (machine,) = saved_machines(states)
    made = machine.stat()
    first = runner(states, image_path, "first")
    assert first.returncode == 0, first.stderr
    assert first.stdout.splitlines() == report("fwreport.efi first")
    assert saving_lines(first.stderr) == [], first.stderr

    # The same size as the first image, then another size.
    for greeting, padding in [("Hello, warm 1", 0), ("Hello, warm 2", 12345)]:
        image = greeting_image(image_path, tmp_path, greeting, padding)
        assert (image.stat().st_size == image_path.stat().st_size) == (padding == 0)
        done = runner(states, image, greeting[-6:])
        assert done.returncode == 0, done.stderr
        expected = report(f"fwreport.efi {greeting[-6:]}")
        assert done.stdout.splitlines() == [greeting] + expected[1:]
        assert saving_lines(done.stderr) == [], done.stderr
        assert saved_machines(states) == [machine]
        assert (machine.stat().st_ino, machine.stat().st_mtime_ns) == (made.st_ino,
                                                                      made.st_mtime_ns)


def flip_a_byte_in_the_middle(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def cut_short(path):
    with open(path, "r+b") as file:
        file.truncate(path.stat().st_size - 100)


def made_for_other_inputs(path):
    # The trailer ends in the stream's length and SHA-256; the key comes before them.
    data = bytearray(path.read_bytes())
    data[-(32 + 8 + 32)] ^= 0x01
    path.write_bytes(bytes(data))


def garbled_but_consistent(path):
    """A stream QEMU cannot take, under a trailer that matches it."""
    data = bytearray(path.read_bytes())
    length_at = len(data) - 32 - 8
    (length,) = struct.unpack("<Q", data[length_at:length_at + 8])
    data[:16] = b"\xa5" * 16  # the stream's magic and version
    data[length_at + 8:] = hashlib.sha256(data[:length]).digest()
    path.write_bytes(bytes(data))


def writable_by(mode):
    """Gives the machine `mode`, with which its group, or everyone, can write it."""
    def damage(path):
        path.chmod(mode)
    return damage


def a_link_to_a_good_copy(path):
    # Its target is a valid machine of the same key, which must neither be used nor
    # removed.
    target = path.parent.parent / "elsewhere.machine"
    path.replace(target)
    path.symlink_to(target)


DAMAGES = [
    pytest.param(writable_by(0o666), "can be written by other users (mode 0666); it was "
                 "discarded; a cold boot makes it again", id="writable-by-others"),
    pytest.param(writable_by(0o620), "can be written by other users (mode 0620); it was "
                 "discarded; a cold boot makes it again", id="writable-by-its-group"),
    pytest.param(writable_by(0o602), "can be written by other users (mode 0602); it was "
                 "discarded; a cold boot makes it again", id="writable-by-all-but-its-group"),
    pytest.param(a_link_to_a_good_copy, "is a symbolic link, not a file; it was discarded; "
                 "a cold boot makes it again", id="symbolic-link"),
    pytest.param(flip_a_byte_in_the_middle, "does not match its checksum; it was discarded; "
                 "a cold boot makes it again", id="byte-flipped"),
    pytest.param(cut_short, "is cut short or is no saved machine of this runner; it was "
                 "discarded; a cold boot makes it again", id="cut-short"),
    pytest.param(made_for_other_inputs, "was made for something else; it was discarded; "
                 "a cold boot makes it again", id="other-key"),
    pytest.param(garbled_but_consistent, "was refused by QEMU", id="refused-by-qemu"),
]


@pytest.mark.parametrize("damage, said", DAMAGES)
def test_a_damaged_machine_is_discarded_with_one_line_and_made_again(damage, said, image_path,
                                                                    copied_machine):
    states = copied_machine
    (machine,) = saved_machines(states)
    damage(machine)

    done = runner(states, image_path, "after")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi after")
    notices = done.stderr.splitlines()[1:]
    assert len(notices) == 2, done.stderr
    assert notices[0].startswith(f"run-firmware: the saved machine {machine} ")
    assert said in notices[0], notices[0]
    assert saving_lines(done.stderr) == notices[1:]
    assert saved_machines(states) == [machine]
    assert not machine.is_symlink() and stat.S_IMODE(machine.stat().st_mode) == 0o600
    if damage is a_link_to_a_good_copy:
        assert (states.parent / "elsewhere.machine").is_file()

    again = runner(states, image_path)
    assert again.returncode == 0 and again.stderr.splitlines()[1:] == [], again.stderr


def test_a_machine_that_is_no_file_is_left_and_the_run_boots_cold(image_path, copied_machine):
    states = copied_machine
    (machine,) = saved_machines(states)
    machine.unlink()
    machine.mkdir()
    (machine / "x").write_text("keeps the folder from being removed")

    done = runner(states, image_path, "cold")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi cold")
    assert done.stderr.splitlines()[1:] == [
        f"run-firmware: the saved machine {machine} is a directory, not a file; it could "
        "not be removed; booting cold"]


def test_a_machine_for_other_inputs_is_removed_when_the_new_one_is_saved(image_path, tmp_path):
    # A QEMU, firmware or runner update gives another key, so another name; the old
    # file is left behind until the next save of that set-up, which removes it.
    states = tmp_path / "states"
    states.mkdir()
    stale = states / f"edk2-{'0' * 24}.machine"
    stale.write_bytes(b"saved by an older runner")
    other_set_up = states / f"edk2-dt-{'0' * 24}.machine"
    other_set_up.write_bytes(b"not edk2's")

    done = runner(states, image_path)
    assert done.returncode == 0, done.stderr
    assert len(saving_lines(done.stderr)) == 1
    assert not stale.exists() and other_set_up.exists()
    assert len(saved_machines(states)) == 2


def test_runs_at_once_share_one_saved_machine(image_path, tmp_path):
    states = tmp_path / "states"
    runs = [runner(states, image_path, f"run{index}", popen=True) for index in range(6)]
    outcomes = [(run.communicate(timeout=TIMEOUT), run.returncode) for run in runs]
    for index, ((stdout, stderr), code) in enumerate(outcomes):
        assert code == 0, stderr
        assert stdout.splitlines() == report(f"fwreport.efi run{index}")
    assert sum(len(saving_lines(stderr)) for (_, stderr), _ in outcomes) == 1
    assert len(saved_machines(states)) == 1
    (machine,) = saved_machines(states)
    assert sorted(path.name for path in states.iterdir()) == [
        DIGEST_CACHE, machine.name.removesuffix(".machine") + ".lock", machine.name]


def test_make_run_cold_saves_nothing(tmp_path):
    states = tmp_path / "states"
    done = subprocess.run(
        ["make", "-C", REPO, "--no-print-directory", "-s", "run", "COLD=1", "ARGS=cold"],
        env=make_environment(FWREPORT_SAVED_STATES=str(states)), stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi cold")
    assert done.stderr.splitlines() == ["Booting EDK2 in QEMU..."]
    assert not states.exists()


# Trust: what another user can have written is not used, and what is theirs is not
# removed. Tests run as root; a file or folder given to nobody (65534) stands for another
# user's, and one test runs the runner as nobody.
NOBODY = 65534
OWN = "set FWREPORT_SAVED_STATES to a folder of your own"


def folder_of_another_user(tmp_path, machine):
    states = tmp_path / "states"
    os.chown(copy_machine(machine, states), NOBODY, NOBODY)
    os.chown(states, NOBODY, NOBODY)
    return states, (f"the saved-machine folder {states} belongs to uid 65534, not to you; "
                    f"booting cold ({OWN})")


def folder_others_can_write(mode):
    """The folder itself with `mode`: its group, or all but its group, can write it."""
    def make(tmp_path, machine):
        states = tmp_path / "states"
        copy_machine(machine, states)
        states.chmod(mode)
        return states, (f"the saved-machine folder {states} can be written by other users "
                        f"(mode {mode:04o}); booting cold (chmod go-w {states} lets runs use "
                        "it)")
    return make


def folder_others_can_write_above(tmp_path, mode):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(mode)
    return shared


def replaceable_line(states, shared, mode):
    return (f"the saved-machine folder {states} lies in {shared}, which other users can "
            f"write (mode {mode:04o}), so they could replace it; booting cold (chmod go-w "
            f"{shared}, or {OWN})")


def in_a_folder_others_can_write(mode):
    """In a folder with `mode`, which its group, or all, can write."""
    def make(tmp_path, machine):
        shared = folder_others_can_write_above(tmp_path, mode)
        states = shared / "states"
        copy_machine(machine, states)
        return states, replaceable_line(states, shared, mode)
    return make


def to_be_made_in_a_folder_others_can_write(mode):
    # Nothing is made there.
    def make(tmp_path, machine):
        shared = folder_others_can_write_above(tmp_path, mode)
        states = shared / "new" / "states"
        return states, replaceable_line(states, shared, mode)
    return make


def in_a_folder_of_another_user(tmp_path, machine):
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    states = theirs / "states"
    copy_machine(machine, states)
    os.chown(theirs, NOBODY, NOBODY)
    return states, (f"the saved-machine folder {states} lies in {theirs}, which belongs to "
                    f"uid 65534, who could replace it; booting cold ({OWN})")


def in_a_sticky_folder_all_can_write(tmp_path, machine):
    # As under /tmp: others cannot rename what is not theirs there.
    shared = tmp_path / "sticky"
    shared.mkdir()
    shared.chmod(0o1777)
    states = shared / "states"
    copy_machine(machine, states)
    return states, None


FOLDERS = [
    pytest.param(folder_of_another_user, id="folder-of-another-user"),
    pytest.param(folder_others_can_write(0o770), id="folder-its-group-can-write"),
    pytest.param(folder_others_can_write(0o707), id="folder-all-but-its-group-can-write"),
    pytest.param(in_a_folder_others_can_write(0o777), id="in-a-folder-all-can-write"),
    pytest.param(in_a_folder_others_can_write(0o775), id="in-a-folder-its-group-can-write"),
    pytest.param(in_a_folder_others_can_write(0o757),
                 id="in-a-folder-all-but-its-group-can-write"),
    pytest.param(to_be_made_in_a_folder_others_can_write(0o777),
                 id="to-be-made-in-a-folder-all-can-write"),
    pytest.param(to_be_made_in_a_folder_others_can_write(0o775),
                 id="to-be-made-in-a-folder-its-group-can-write"),
    pytest.param(in_a_folder_of_another_user, id="in-a-folder-of-another-user"),
    pytest.param(in_a_sticky_folder_all_can_write, id="in-a-sticky-folder-all-can-write"),
]


def listing(folder):
    """What is in `folder`, each file's inode and time; None if there is no folder."""
    if not folder.exists():
        return None
    return sorted((path.name, path.lstat().st_ino, path.lstat().st_mtime_ns)
                  for path in folder.iterdir())


def without_the_digest_cache(listings, states):
    """The listings of states.parent and `states` as they were before a run that used
    `states` wrote its digest cache there (which changes the folder's time too)."""
    above, inside = listings
    return ([(name, inode, None if name == states.name else time)
             for name, inode, time in above],
            [entry for entry in inside if entry[0] != DIGEST_CACHE])


@pytest.mark.parametrize("make_folder", FOLDERS)
def test_a_folder_others_could_write_is_not_used(make_folder, image_path, tmp_path,
                                                 suite_machine):
    states, said = make_folder(tmp_path, suite_machine)
    before = listing(states.parent), listing(states)

    done = runner(states, image_path, "trust")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi trust")
    # A folder in a sticky one is used, and the run starts from its machine.
    assert done.stderr.splitlines()[1:] == ([f"run-firmware: {said}"] if said else [])
    after = listing(states.parent), listing(states)
    if said is None:
        assert DIGEST_CACHE in [name for name, _, _ in after[1]]
        before, after = (without_the_digest_cache(both, states) for both in (before, after))
    assert after == before


def test_a_machine_of_another_user_is_neither_used_nor_removed(image_path, copied_machine):
    # Its trailer is right: a checksum anyone can compute proves nothing about who wrote it.
    states = copied_machine
    (machine,) = saved_machines(states)
    os.chown(machine, NOBODY, NOBODY)
    before = machine.stat()

    done = runner(states, image_path, "cold")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi cold")
    assert done.stderr.splitlines()[1:] == [
        f"run-firmware: the saved machine {machine} belongs to uid 65534, not to you; booting "
        "cold (remove it to have it made again)"]
    after = machine.stat()
    assert (after.st_ino, after.st_mtime_ns, after.st_uid) == (before.st_ino,
                                                              before.st_mtime_ns, NOBODY)


def a_link(lock, tmp_path):
    lock.symlink_to(tmp_path / "target")
    return "is a symbolic link, not a file"


def a_named_pipe(lock, tmp_path):
    os.mkfifo(lock, 0o600)
    return "is a named pipe, not a file"


def a_lock_of_another_user(lock, tmp_path):
    lock.write_bytes(b"")
    os.chown(lock, NOBODY, NOBODY)
    return "belongs to uid 65534, not to you"


@pytest.mark.parametrize("make_lock", [a_link, a_named_pipe, a_lock_of_another_user],
                         ids=["symbolic-link", "named-pipe", "another-users"])
def test_a_lock_file_that_is_not_ours_is_not_used(make_lock, image_path, tmp_path,
                                                  copied_machine):
    states = copied_machine
    (machine,) = saved_machines(states)
    machine.unlink()  # so that the run must save it, and lock it first
    lock = machine.with_suffix(".lock")
    what = make_lock(lock, tmp_path)

    done = runner(states, image_path, "cold")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi cold")
    assert done.stderr.splitlines()[1:] == [
        f"run-firmware: the lock file {lock} {what}; booting cold (remove it to have the "
        "machine saved)"]
    assert saved_machines(states) == []
    assert not (tmp_path / "target").exists()


def test_what_a_run_makes_only_its_user_can_write_whatever_the_umask(image_path, tmp_path):
    states = tmp_path / "new" / "states"
    done = subprocess.run(
        [PYTHON, REPO / "tools" / "run-firmware", "--firmware", "edk2", "--image", image_path],
        env=dict(os.environ, FWREPORT_SAVED_STATES=str(states)), umask=0,
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    (machine,) = saved_machines(states)
    cache = states / DIGEST_CACHE
    modes = {path: stat.S_IMODE(path.stat().st_mode)
             for path in [states.parent, states, machine, machine.with_suffix(".lock"), cache]}
    assert modes == {states.parent: 0o755, states: 0o700, machine: 0o600,
                     machine.with_suffix(".lock"): 0o600, cache: 0o600}


def test_another_users_run_leaves_our_machines_alone(image_path, suite_machine):
    # A folder that both can write, as a shared one would be: the other user's run
    # cannot read our machine, and must neither remove it nor put its own there.
    shared = pathlib.Path(tempfile.mkdtemp(prefix="fwreport-shared-", dir="/tmp"))
    try:
        shared.chmod(0o755)
        states = shared / "states"
        machine = copy_machine(suite_machine, states)
        states.chmod(0o777)
        theirs = shared / "tmp"
        theirs.mkdir()
        os.chown(theirs, NOBODY, NOBODY)
        # The other user runs a copy of the runner and the image that they can read: the
        # checkout itself may lie in a folder only its owner can enter.
        tools = shutil.copytree(REPO / "tools", shared / "checkout" / "tools",
                                ignore=shutil.ignore_patterns("__pycache__"))
        image = shutil.copy(image_path, shared / "fwreport.efi")
        before = listing(states)

        done = subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", PYTHON,
             "-B", tools / "run-firmware", "--firmware", "edk2", "--image", image,
             "--", "theirs"],
            env=dict(os.environ, FWREPORT_SAVED_STATES=str(states), TMPDIR=str(theirs),
                     HOME=str(theirs)),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == report("fwreport.efi theirs")
        assert done.stderr.splitlines()[1:] == [
            f"run-firmware: the saved-machine folder {states} belongs to uid 0, not to you; "
            f"booting cold ({OWN})"]
        assert listing(states) == before and machine.stat().st_uid == 0
    finally:
        shutil.rmtree(shared)


# Locks: a run that must make a machine waits for the run making it, says for whom, and
# no longer than its timeout; a run that finds its machine, or needs another, never waits.
class Lines:
    """The lines of a text stream, read by a thread of their own, so that a test waits
    for the next one at most a given time (a run that hangs fails the test)."""

    def __init__(self, stream):
        self._lines = queue.Queue()
        threading.Thread(target=lambda: [self._lines.put(line) for line in stream] + [
            self._lines.put("")], daemon=True).start()

    def next(self, timeout=TIMEOUT):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no line within {timeout} s")

    def rest(self):
        lines = []
        while line := self.next():
            lines.append(line.rstrip("\n"))
        return lines


@pytest.fixture
def stopped_saver(image_path):
    """stopped_saver(states) starts a run of edk2 that saves its machine in the empty
    folder `states`, and stops it (SIGSTOP, as Ctrl-Z does) once it says it is saving:
    it then holds whatever it takes while saving. Returns its pid and the machine's path.
    The run is killed at the end (its QEMU dies with it)."""
    started = []

    def saver(states):
        run = runner(states, image_path, popen=True)
        started.append(run)
        assert run.stderr.readline() == "Booting EDK2 in QEMU...\n"
        line = run.stderr.readline()
        assert line.startswith("run-firmware: saving edk2 at its shell prompt once"), line
        run.send_signal(signal.SIGSTOP)
        return run.pid, pathlib.Path(line.rstrip("\n").split(", in ", 1)[1])

    yield saver
    for run in started:
        run.kill()
        run.communicate()


# The saver is stopped: it never finishes, so a wait of any length runs out, and one as
# long as the test's own limit is still going when the test interrupts it.
@pytest.mark.parametrize("ending, save_wait", [("timed-out", 1), ("interrupted", TIMEOUT)],
                         ids=["timed-out", "interrupted"])
def test_a_run_waiting_for_a_save_says_for_whom_and_stops_waiting(ending, save_wait, image_path,
                                                                 tmp_path, stopped_saver):
    states = tmp_path / "states"
    pid, machine = stopped_saver(states)
    waiting = runner(states, image_path, "waited", popen=True, save_wait=save_wait)
    try:
        lines = Lines(waiting.stderr)
        assert lines.next() == "Booting EDK2 in QEMU...\n"
        assert lines.next() == (
            f"run-firmware: waiting for pid {pid} (stopped) to finish saving edk2 at its "
            f"shell prompt in {machine} (at most {save_wait} s; then this run boots cold)\n")
        if ending == "interrupted":
            waiting.send_signal(signal.SIGINT)
        stderr = lines.rest()
        stdout = waiting.stdout.read()
        waiting.wait(TIMEOUT)
    finally:
        waiting.kill()
    if ending == "interrupted":
        assert waiting.returncode == 128 + signal.SIGINT
        assert stderr == [
            "run-firmware: interrupted by SIGINT; QEMU was killed and its files removed"]
    else:
        assert waiting.returncode == 0, stderr
        assert stdout.splitlines() == report("fwreport.efi waited")
        assert stderr == [
            f"run-firmware: pid {pid} (stopped) did not finish saving edk2 in {machine} "
            f"within {save_wait} s; booting cold (COLD=1 boots cold without waiting)"]
    assert saved_machines(states) == []


def test_a_stopped_save_holds_up_only_the_machine_being_made(image_path, tmp_path,
                                                            suite_machine, stopped_saver):
    states = tmp_path / "states"
    _, machine = stopped_saver(states)

    other = run_runner("--firmware", "edk2-dt", "--image", str(image_path),
                       env=dict(os.environ, FWREPORT_SAVED_STATES=str(states)), timeout=200)
    assert other.returncode == 0, other.stderr
    assert other.stdout.splitlines()[-1] == SUCCESS
    (saving,) = other.stderr.splitlines()[1:]
    assert saving.startswith("run-firmware: saving edk2-dt at its shell prompt once"), saving

    # Made meanwhile (here: copied), the machine is used by a run without waiting.
    assert machine.name == suite_machine.name
    copy_machine(suite_machine, states)
    found = run_runner("--firmware", "edk2", "--image", str(image_path), "--", "found",
                       env=dict(os.environ, FWREPORT_SAVED_STATES=str(states)), timeout=100)
    assert found.returncode == 0, found.stderr
    assert found.stdout.splitlines() == report("fwreport.efi found")
    assert found.stderr.splitlines()[1:] == []


def lock_files_open_in(pid, folder):
    try:
        targets = [os.readlink(entry) for entry in pathlib.Path(f"/proc/{pid}/fd").iterdir()]
    except OSError:
        return []
    return [target for target in targets
            if target.startswith(f"{folder}/") and target.endswith(".lock")]


def test_ctrl_c_ends_a_matrix_waiting_for_a_save(image_path, tmp_path, stopped_saver):
    states = tmp_path / "states"
    stopped_saver(states)
    matrix = subprocess.Popen(
        [PYTHON, REPO / "tools" / "matrix", "--only", "edk2", "--image", image_path,
         "--output", tmp_path / "matrix.md"],
        env=dict(os.environ, FWREPORT_SAVED_STATES=str(states)), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_signals())
    try:
        deadline = time.monotonic() + 120
        while not lock_files_open_in(matrix.pid, states):  # its boot is waiting
            assert matrix.poll() is None and time.monotonic() < deadline
            time.sleep(0.1)
        matrix.send_signal(signal.SIGINT)
        _, stderr = matrix.communicate(timeout=60)
    finally:
        matrix.kill()
    assert matrix.returncode == 128 + signal.SIGINT
    assert stderr.splitlines()[-1] == (
        "matrix: interrupted by SIGINT; every QEMU was killed and its files removed")


# Leftovers: a run killed while saving leaves its partial file; a later run removes
# those whose writer is gone, and only regular files of ours.
def test_a_run_removes_what_a_run_killed_while_saving_left(image_path, tmp_path):
    states = tmp_path / "states"
    saver = runner(states, image_path, popen=True)
    try:
        deadline = time.monotonic() + 120
        while not list(states.glob("*.partial")):
            assert saver.poll() is None and time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        saver.kill()
        saver.wait()
    (left,) = states.glob("*.partial")
    assert left.name.split(".")[-3] == str(saver.pid)

    machine_name = left.name.split(".machine.")[0] + ".machine"
    gone = subprocess.Popen(["true"])
    gone.wait()
    kept = [states / f"{machine_name}.{os.getpid()}.{'1' * 16}.partial",  # a live run's
            states / f"{machine_name}.{gone.pid}.{'2' * 16}.partial",  # another user's
            states / f"{machine_name}.{gone.pid}.{'3' * 16}.partial"]  # no regular file
    kept[0].write_bytes(b"being written")
    kept[1].write_bytes(b"theirs")
    os.chown(kept[1], NOBODY, NOBODY)
    kept[2].mkdir()

    done = runner(states, image_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[1:] == [
        f"run-firmware: removed {left}, a saved machine left half-written by pid "
        f"{saver.pid}, which was killed",
        f"run-firmware: saving edk2 at its shell prompt once (a cold boot), in "
        f"{states / machine_name}"]
    assert not left.exists() and all(path.exists() for path in kept)


# A state at fault is discarded, and one that is not is kept.
def save_a_machine_whose_shell_never_answers(states, monkeypatch):
    """Saves, under the key that a warm run of edk2 looks for, a machine whose shell is
    busy for 1000 s in its own `stall` command: restored, it answers nothing."""
    from fwtools.runner.paths import edk2_shell
    from fwtools.runner import qemu, qemu_control, saved_state, setups
    monkeypatch.setenv("FWREPORT_SAVED_STATES", str(states))
    setup = setups.BY_NAME["edk2"]
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        (folder / "drive").mkdir()
        args = edk2_shell.qemu_args(setup, folder / "drive", folder)
        store = saved_state.Store(setup, saved_state.key_for(setup, args))

        def write_stream(descriptor):
            with qemu_control.Control() as control, \
                    qemu.start_qemu(args + control.args(), folder,
                                    pass_fds=control.pass_fds()) as process:
                control.connect(TIMEOUT)
                process.read_until(b"any other key to continue", TIMEOUT)
                process.send(b"\r")
                process.read_until(b"Shell> ", TIMEOUT)
                process.send(b"stall 1000000000\r")
                process.read_until(b"\r\n", TIMEOUT)  # the shell has taken the command
                control.command("getfd", fds=[descriptor], fdname="machine")
                control.command("migrate", uri="fd:machine")
                while control.command("query-migrate").get("status") != "completed":
                    time.sleep(0.05)

        return store.save(write_stream)


def test_a_machine_whose_shell_never_answers_is_discarded_and_made_again(image_path, tmp_path,
                                                                        monkeypatch):
    states = tmp_path / "states"
    machine = save_a_machine_whose_shell_never_answers(states, monkeypatch)

    done = runner(states, image_path, "after")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi after")
    assert done.stderr.splitlines()[1:] == [
        f"run-firmware: the saved machine {machine} was restored, but its shell did not "
        "answer 'c' (the alias that connects its drive) within 20 s; it was discarded; a "
        "cold boot makes it again",
        f"run-firmware: saving edk2 at its shell prompt once (a cold boot), in {machine}"]

    again = runner(states, image_path)
    assert again.returncode == 0 and again.stderr.splitlines()[1:] == [], again.stderr


# Put first on PATH, it runs QEMU. Where QEMU would start from a saved machine: given
# QEMU_PID_FILE, it writes its pid there and stops, so that the test can kill it at that
# moment as an out-of-memory kill would; given QEMU_CRASH, it crashes, as a QEMU that a
# stream makes crash does.
STAND_IN_QEMU = """#!/bin/sh
case "${{QEMU_PID_FILE:+stop}}${{QEMU_CRASH:+crash}} $* " in
"stop "*" -incoming "*)
    echo $$ > "$QEMU_PID_FILE.partial" && mv "$QEMU_PID_FILE.partial" "$QEMU_PID_FILE"
    kill -STOP $$;;
"crash "*" -incoming "*)
    kill -SEGV $$;;
esac
exec {qemu} "$@"
"""


@pytest.fixture
def stand_in_qemu(image_path, tmp_path):
    """A saved-machine folder holding a machine saved through STAND_IN_QEMU, and the
    PATH that puts it first."""
    folder = tmp_path / "bin"
    folder.mkdir()
    wrapper = folder / "qemu-system-aarch64"
    wrapper.write_text(STAND_IN_QEMU.format(qemu=shutil.which("qemu-system-aarch64")))
    wrapper.chmod(0o755)
    path = f"{folder}:{os.environ['PATH']}"
    states = tmp_path / "states"
    first = runner(states, image_path, PATH=path)  # saves the machine and starts from it
    assert first.returncode == 0 and len(saving_lines(first.stderr)) == 1, first.stderr
    return states, path


def test_a_machine_whose_qemu_was_killed_from_outside_is_kept(image_path, tmp_path,
                                                             stand_in_qemu):
    states, path = stand_in_qemu
    (machine,) = saved_machines(states)
    before = machine.stat()
    pid_file = tmp_path / "qemu.pid"
    restoring = runner(states, image_path, popen=True, QEMU_PID_FILE=str(pid_file), PATH=path)
    try:
        deadline = time.monotonic() + 120
        while not pid_file.exists():
            assert restoring.poll() is None and time.monotonic() < deadline
            time.sleep(0.1)
        os.kill(int(pid_file.read_text()), signal.SIGKILL)
        _, stderr = restoring.communicate(timeout=TIMEOUT)
    finally:
        restoring.kill()
    assert restoring.returncode == 2, stderr
    assert stderr.splitlines()[1:] == [
        f"run-firmware: QEMU was killed by SIGKILL from outside while it started from the "
        f"saved machine {machine}; the file was kept, as it is not at fault; run again, or "
        "use COLD=1 to boot without it"]
    after = machine.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_a_machine_that_makes_qemu_crash_is_discarded(image_path, stand_in_qemu):
    # The machine made again crashes it too: that one is discarded, and the run boots cold.
    states, path = stand_in_qemu
    (machine,) = saved_machines(states)
    done = runner(states, image_path, "crash", QEMU_CRASH="1", PATH=path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == report("fwreport.efi crash")
    assert done.stderr.splitlines()[1:] == [
        f"run-firmware: the saved machine {machine} made QEMU crash (SIGSEGV); it was "
        "discarded; a cold boot makes it again",
        f"run-firmware: saving edk2 at its shell prompt once (a cold boot), in {machine}",
        f"run-firmware: the saved machine {machine} made QEMU crash (SIGSEGV); it was "
        "discarded; booting cold"]
    assert saved_machines(states) == []


# The key: a machine is made again when the firmware file's bytes change at the same
# path, the runner's code changes under the same file names, the set-up's QEMU arguments
# change, or another QEMU runs it. A test that changes the runner's code runs a copy of
# it (tools/); one that changes a set-up runs the runner with that set-up's entry in the
# table replaced, as data, before the runner starts (CHANGED_SET_UP).
EDK2_FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
# The code that makes, restores and drives a saved machine.
RUNNER_CODE = ["saved_state.py", "paths/edk2_shell.py", "qemu.py", "qemu_control.py"]
# Runs tools/run-firmware (argv[1]) with fields of the edk2 set-up changed: argv[2] is a
# JSON object of the fields and their new values, a list standing for a tuple; the rest
# are the runner's own arguments.
CHANGED_SET_UP = """\
import dataclasses, json, runpy, sys
from fwtools.runner import setups
runner, changes = sys.argv[1], json.loads(sys.argv[2])
setups.BY_NAME["edk2"] = dataclasses.replace(
    setups.BY_NAME["edk2"], **{field: tuple(value) for field, value in changes.items()})
sys.argv[:3] = [runner]
runpy.run_path(runner, run_name="__main__")
"""


def copied_runner(tmp_path):
    checkout = tmp_path / "checkout"
    shutil.copytree(REPO / "tools", checkout / "tools",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return checkout / "tools"


def assert_made_again(done, states, machine):
    """The run `done` booted, and saved a new machine in place of `machine`."""
    assert done.returncode == 0, done.stderr
    assert len(saving_lines(done.stderr)) == 1, done.stderr
    (made,) = saved_machines(states)
    assert made != machine


def run_edk2(states, image, tools=REPO / "tools", path=None, changes=None):
    """Runs `tools`/run-firmware on the edk2 set-up, with PATH starting at `path` and the
    set-up's fields in `changes` (a dictionary) changed."""
    environment = dict(os.environ, FWREPORT_SAVED_STATES=str(states))
    if path is not None:
        environment["PATH"] = f"{path}:{environment['PATH']}"
    runner = [tools / "run-firmware"]
    if changes is not None:
        environment["PYTHONPATH"] = str(tools)
        runner = ["-c", CHANGED_SET_UP, *runner, json.dumps(changes)]
    return subprocess.run(
        [PYTHON, *runner, "--firmware", "edk2", "--image", image],
        env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=TIMEOUT)


@pytest.mark.parametrize("source", RUNNER_CODE)
def test_a_machine_is_made_again_when_the_runners_code_changes(source, image_path, tmp_path,
                                                              copied_machine):
    states = copied_machine
    (machine,) = saved_machines(states)
    tools = copied_runner(tmp_path)
    same = run_edk2(states, image_path, tools)
    assert same.returncode == 0 and saving_lines(same.stderr) == [], same.stderr

    with open(tools / "fwtools" / "runner" / source, "a", encoding="utf-8") as code:
        code.write("\n# Changed.\n")
    changed = run_edk2(states, image_path, tools)
    assert_made_again(changed, states, machine)


def test_a_machine_is_made_again_when_the_firmware_files_bytes_change(image_path, tmp_path):
    firmware = tmp_path / "QEMU_EFI.fd"
    shutil.copyfile(EDK2_FIRMWARE, firmware)
    in_the_copy = {"board_firmware": ["-bios", str(firmware)]}
    states = tmp_path / "states"
    first = run_edk2(states, image_path, changes=in_the_copy)
    assert first.returncode == 0 and len(saving_lines(first.stderr)) == 1, first.stderr
    (machine,) = saved_machines(states)

    data = bytearray(firmware.read_bytes())
    assert data[-1] == 0xFF  # the flash's free space, which the firmware does not read
    data[-1] = 0xFE
    firmware.write_bytes(data)
    changed = run_edk2(states, image_path, changes=in_the_copy)
    assert_made_again(changed, states, machine)


def test_a_machine_is_made_again_when_its_qemu_arguments_change(image_path, tmp_path,
                                                                copied_machine):
    # The machine was saved on a board with ACPI tables. Restored on one started without
    # them, it would still show them: the firmware built its tables when it booted.
    states = copied_machine
    (machine,) = saved_machines(states)
    changed = run_edk2(states, image_path, changes={"machine": list(setups.VIRT_DEVICE_TREE)})
    assert_made_again(changed, states, machine)
    assert "discarded" not in changed.stderr, changed.stderr
    tables = [line for line in changed.stdout.splitlines() if line.startswith("Have ")]
    assert tables == ["Have device tree"], changed.stdout


def test_a_machine_is_made_again_when_another_qemu_runs_it(image_path, tmp_path,
                                                           copied_machine):
    # Another qemu-system-aarch64 first on PATH: here one that runs the same QEMU, which
    # the runner cannot know.
    states = copied_machine
    (machine,) = saved_machines(states)
    other = tmp_path / "other-qemu"
    other.mkdir()
    real = shutil.which("qemu-system-aarch64")
    (other / "qemu-system-aarch64").write_text(f'#!/bin/sh\nexec {real} "$@"\n')
    (other / "qemu-system-aarch64").chmod(0o755)
    changed = run_edk2(states, image_path, path=other)
    assert_made_again(changed, states, machine)
