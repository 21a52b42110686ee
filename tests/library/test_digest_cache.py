# SPDX-License-Identifier: MIT
"""The digest cache beside the saved machines (saved_state.DigestCache), without a boot:
what a warm run remembers of the files behind a saved machine's key, and when it reads
them again.

A remembered SHA-256 or QEMU version line stands only for the very file it was read
from: a file rewritten, given back its old modification time, renamed over, grown or
reached through a link pointed elsewhere is read again, and so is one that changed too
recently for its time stamps to tell a second change from the first. A cache that is not
a regular file of ours that only we can write, or that does not read as a cache, is
ignored (never believed over the file itself); one of another user's is not replaced.
The expected digests are hashlib's over the files' bytes, and the expected version lines
what the binary prints when run by the test."""
import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

from fwtools.runner import saved_state, setups

NOBODY = 65534
# A clock so far ahead that every file counts as settled.
FAR_AHEAD = lambda: 2**62  # noqa: E731
FALSE_DIGEST = "0" * 64
LONG_AGO_NS = 10**18  # 2001: a modification time that no change today can give back


def sha256_of(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def place(tmp_path):
    folder = tmp_path / "states"
    folder.mkdir(mode=0o700)
    return folder


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "firmware.fd"
    path.write_bytes(b"first version of the firmware")
    os.utime(path, ns=(LONG_AGO_NS, LONG_AGO_NS))
    return path


@pytest.fixture
def reads(monkeypatch):
    """The paths whose bytes the cache hashes, in order."""
    seen = []
    real = hashlib.file_digest

    def counted(file, name):
        seen.append(os.readlink(f"/proc/self/fd/{file.fileno()}"))
        return real(file, name)

    monkeypatch.setattr(saved_state.hashlib, "file_digest", counted)
    return seen


def remembered(place, path, clock=FAR_AHEAD):
    """Reads `path` through a cache of `place` and writes that cache."""
    cache = saved_state.DigestCache(place, clock)
    digest = cache.sha256(path)
    cache.save()
    return digest


def after_a_tick(path):
    """Returns once a file changed now gets another change time than `path` has: the
    clock that stamps files is coarser than their nanoseconds."""
    probe = path.with_name("clock-probe")
    then = os.stat(path).st_ctime_ns
    while True:
        probe.write_bytes(b"")
        if os.stat(probe).st_ctime_ns > then:
            probe.unlink()
            return
        time.sleep(0.001)


def rewritten_with_the_same_size(path, tmp_path):
    path.write_bytes(b"other version of the firmware")


def given_back_its_modification_time(path, tmp_path):
    status = os.stat(path)
    path.write_bytes(b"other version of the firmware")
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    assert os.stat(path).st_mtime_ns == status.st_mtime_ns


def renamed_over(path, tmp_path):
    new = tmp_path / "new.fd"
    new.write_bytes(b"other version of the firmware")
    os.utime(new, ns=(LONG_AGO_NS, LONG_AGO_NS))
    new.replace(path)


def grown(path, tmp_path):
    with open(path, "ab") as file:
        file.write(b"\xff")
    os.utime(path, ns=(LONG_AGO_NS, LONG_AGO_NS))


def reached_through_a_link_pointed_elsewhere(path, tmp_path):
    first = tmp_path / "first.fd"
    path.replace(first)
    path.symlink_to(first)
    remembered(tmp_path / "states", path)
    after_a_tick(first)
    other = tmp_path / "other.fd"
    other.write_bytes(b"other version of the firmware")
    os.utime(other, ns=(LONG_AGO_NS, LONG_AGO_NS))
    path.unlink()
    path.symlink_to(other)


CHANGES = [rewritten_with_the_same_size, given_back_its_modification_time, renamed_over,
           grown, reached_through_a_link_pointed_elsewhere]


def test_a_file_is_read_once_while_it_stays_the_same(place, data_file, reads):
    assert remembered(place, data_file) == sha256_of(data_file)
    assert reads == [os.path.realpath(data_file)]
    assert remembered(place, data_file) == sha256_of(data_file)
    assert reads == [os.path.realpath(data_file)]
    cache = place / saved_state.CACHE_NAME
    assert oct(os.stat(cache).st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("change", CHANGES, ids=[change.__name__ for change in CHANGES])
def test_a_changed_file_is_read_again(change, place, data_file, tmp_path, reads):
    remembered(place, data_file)
    after_a_tick(data_file)
    change(data_file, tmp_path)
    read_before = len(reads)

    assert remembered(place, data_file) == sha256_of(data_file)
    assert len(reads) == read_before + 1
    assert remembered(place, data_file) == sha256_of(data_file)
    assert len(reads) == read_before + 1


def test_a_file_changed_moments_before_is_not_remembered(place, tmp_path, reads):
    # A second change within the same tick of the file system's clock would leave every
    # part of its identity as it was.
    path = tmp_path / "fresh.fd"
    path.write_bytes(b"just written")
    status = os.stat(path)
    changed = max(status.st_mtime_ns, status.st_ctime_ns)
    settled = changed + saved_state.SETTLED_SECONDS * 10**9

    remembered(place, path, clock=lambda: settled - 1)
    remembered(place, path, clock=lambda: settled - 1)
    assert len(reads) == 2
    remembered(place, path, clock=lambda: settled)
    remembered(place, path, clock=lambda: settled)
    assert len(reads) == 3


def lying_cache(place, path):
    """A cache of ours, as a run writes it, that says `path` (as it is now) has the
    digest FALSE_DIGEST."""
    remembered(place, path)
    cache = place / saved_state.CACHE_NAME
    document = json.loads(cache.read_text())
    (entry,) = document["entries"]
    entry[-1] = FALSE_DIGEST
    cache.write_text(json.dumps(document))
    return cache


def as_written(cache, tmp_path):
    return True


def of_another_user(cache, tmp_path):
    os.chown(cache, NOBODY, NOBODY)


def writable_by_others(cache, tmp_path):
    cache.chmod(0o666)


def a_link_to_it(cache, tmp_path):
    elsewhere = tmp_path / "elsewhere.cache"
    cache.replace(elsewhere)
    cache.symlink_to(elsewhere)


def cut_short(cache, tmp_path):
    data = cache.read_bytes()
    cache.write_bytes(data[:len(data) // 2])


def with_an_entry_of_another_shape(cache, tmp_path):
    document = json.loads(cache.read_text())
    document["entries"].append(["sha256", "/elsewhere", 1, 2, 3, 4, "five", FALSE_DIGEST])
    cache.write_text(json.dumps(document))


def of_another_format(cache, tmp_path):
    document = json.loads(cache.read_text())
    document["format"] = "fwreport digests 0"
    cache.write_text(json.dumps(document))


def too_large(cache, tmp_path):
    cache.write_text(cache.read_text() + " " * saved_state.CACHE_LIMIT)


def a_named_pipe(cache, tmp_path):
    cache.unlink()
    os.mkfifo(cache, 0o600)


# (how the lying cache is made untrustworthy, whether a run's save replaces it)
CACHES = [(of_another_user, False), (writable_by_others, True), (a_link_to_it, True),
          (cut_short, True), (with_an_entry_of_another_shape, True), (of_another_format, True),
          (too_large, True), (a_named_pipe, True)]


def test_a_cache_of_ours_is_believed(place, data_file, tmp_path, reads):
    # What the other cases change makes the difference: this very cache is used as it is.
    lying_cache(place, data_file)
    assert saved_state.DigestCache(place).sha256(data_file) == FALSE_DIGEST


@pytest.mark.parametrize("spoil, replaced", CACHES, ids=[spoil.__name__ for spoil, _ in CACHES])
def test_a_cache_that_cannot_be_trusted_is_ignored(spoil, replaced, place, data_file, tmp_path,
                                                  reads):
    cache = lying_cache(place, data_file)
    spoil(cache, tmp_path)
    before = os.lstat(cache)
    elsewhere = tmp_path / "elsewhere.cache"
    target = elsewhere.read_bytes() if elsewhere.exists() else None

    assert remembered(place, data_file) == sha256_of(data_file)
    after = os.lstat(cache)
    if replaced:
        assert after.st_ino != before.st_ino and after.st_uid == os.geteuid()
        assert oct(after.st_mode) == "0o100600"
        assert saved_state.DigestCache(place).sha256(data_file) == sha256_of(data_file)
        assert len(reads) == 2  # the first read, and the one in place of the spoilt cache
    else:
        assert (after.st_ino, after.st_mtime_ns, after.st_uid) == (
            before.st_ino, before.st_mtime_ns, NOBODY)
    if target is not None:
        assert elsewhere.read_bytes() == target


def test_qemus_version_is_asked_again_only_when_its_binary_changes(place, tmp_path,
                                                                   monkeypatch):
    binary = tmp_path / "qemu-system-aarch64"
    shutil.copyfile("/usr/bin/echo", binary)
    binary.chmod(0o755)
    expected = subprocess.run([binary, "--version"], capture_output=True,
                              text=True).stdout.strip()
    assert expected.startswith("echo (GNU coreutils)")
    asked = []
    real = subprocess.run
    monkeypatch.setattr(saved_state.subprocess, "run",
                        lambda command, **options: asked.append(command) or real(command,
                                                                                 **options))

    def version():
        cache = saved_state.DigestCache(place, FAR_AHEAD)
        found = cache.qemu_version(str(binary))
        cache.save()
        return found

    assert [version(), version()] == [expected, expected]
    assert len(asked) == 1
    after_a_tick(binary)
    os.utime(binary)
    assert version() == expected
    assert len(asked) == 2


def test_a_script_in_qemus_place_is_asked_each_time(place, tmp_path):
    # It may run another QEMU each time: its own identity says nothing about that one.
    log = tmp_path / "asked"
    script = tmp_path / "qemu-system-aarch64"
    script.write_text(f'#!/bin/sh\necho asked >> {log}\necho "QEMU emulator version 9"\n')
    script.chmod(0o755)
    for _ in range(2):
        cache = saved_state.DigestCache(place, FAR_AHEAD)
        assert cache.qemu_version(str(script)) == "QEMU emulator version 9"
        cache.save()
    assert log.read_text() == "asked\nasked\n"


def test_the_key_is_the_same_with_the_cache_or_without(place):
    setup = setups.BY_NAME["edk2"]
    args = ["-M", "virt", "-drive", "file=fat:drive,format=raw,if=virtio,readonly=on"]
    without = saved_state.key_for(setup, args)
    first = saved_state.DigestCache(place, FAR_AHEAD)
    assert saved_state.key_for(setup, args, first) == without
    first.save()
    assert saved_state.key_for(setup, args, saved_state.DigestCache(place)) == without
    assert saved_state.key_for(setup, args[:2], saved_state.DigestCache(place)) != without


def test_a_cache_left_half_written_is_removed_without_a_word(place):
    gone = subprocess.Popen(["true"])
    gone.wait()
    partial_cache = place / f"{saved_state.CACHE_NAME}.{gone.pid}.{'1' * 16}.partial"
    partial_machine = place / f"edk2-{'0' * 24}.machine.{gone.pid}.{'2' * 16}.partial"
    for path in (partial_cache, partial_machine):
        path.write_bytes(b"half")
    assert saved_state.remove_leftovers(place) == [(partial_machine, gone.pid)]
    assert sorted(place.iterdir()) == []
