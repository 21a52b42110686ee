"""Warm runs: the EDK2 shell set-ups start from a machine saved at the shell's prompt.

Each run after the first starts from the same saved memory, in which the firmware's FAT
driver has cached the drive as it was when the machine was saved; every run must still
see the image it was given. A saved machine that is damaged, cut, not a file, made for
other inputs or refused by QEMU is noticed with one line and replaced, and the run still
shows the whole report. Runs at once share one saved machine and all succeed.

Each test has a saved-machine folder of its own (FWREPORT_SAVED_STATES), so that what it
damages is its own; most start from a copy of the suite's own saved machine."""
import hashlib
import os
import shutil
import struct
import subprocess

import pytest

from boot_helpers import PYTHON, REPO, TIMEOUT, run_runner
from make_environment import make_environment
from test_firmware_boots import edk2_shell_report

GREETING = "Hello, world!".encode("utf-16-le")
SUCCESS = "Exit status: 0x0 (EFI_SUCCESS)"


def report(load_options):
    return edk2_shell_report(["Have ACPI 2.0 table"], load_options) + [SUCCESS]


def runner(states, image, *options, popen=False):
    arguments = ["--firmware", "edk2", "--image", str(image), "--timeout", str(TIMEOUT - 60),
                 "--", *options]
    env = dict(os.environ, FWREPORT_SAVED_STATES=str(states))
    if popen:
        return subprocess.Popen([PYTHON, REPO / "tools" / "run-firmware", *arguments], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    return run_runner(*arguments, env=env)


@pytest.fixture
def copied_machine(image_path, tmp_path):
    """A saved-machine folder of the test's own, holding a copy of the suite's saved
    machine of edk2 (which a warm run in the suite's folder makes if there is none)."""
    done = run_runner("--firmware", "edk2", "--image", str(image_path))
    assert done.returncode == 0, done.stderr
    (shared,) = (REPO / "build" / "saved-states").glob(f"edk2-{'[0-9a-f]' * 24}.machine")
    states = tmp_path / "states"
    states.mkdir()
    shutil.copyfile(shared, states / shared.name)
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


DAMAGES = [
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
        machine.name.removesuffix(".machine") + ".lock", machine.name]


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
