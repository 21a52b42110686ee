"""Saved machines: EDK2 stopped at its shell prompt and written out by QEMU (a migration
stream), so that a run starts from there in well under a second instead of spending
several seconds in the firmware's start-up.

A saved machine is only valid for what made it, so its file is named by a key over
all of that: the QEMU build, the firmware file's bytes, every QEMU argument of the
board and drives, and this runner's own code. Anything that changes gives another key,
and the state is made again by one cold boot; states under other keys are removed
then. The file ends in a trailer (the key, the stream's length and its SHA-256), so a
damaged or cut file is noticed: its stream is checked while QEMU reads it, before
anything is typed.

Runs never write a state they read: QEMU reads the stream through a pipe into memory of
its own, so any number of runs may start from one file at once. Making one takes a
lock, and runs that find none wait for the one run that makes it.
"""
import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import struct
import subprocess
import threading

import input_files
import output_files

from .qemu import QEMU_BINARY, QemuError

REPO = pathlib.Path(__file__).resolve().parents[2]
FOLDER_VARIABLE = "FWREPORT_SAVED_STATES"
DEFAULT_FOLDER = REPO / "build" / "saved-states"
SUFFIX = ".machine"
# The code whose behaviour a saved machine depends on: how it is made, restored and
# driven.
RUNNER_SOURCES = ("saved_state.py", "edk2_shell.py", "qemu.py", "qemu_control.py")

_MAGIC = b"fwreport saved machine 1"
_TRAILER = struct.Struct(f"<{len(_MAGIC)}s32sQ32s")  # magic, key, stream length, SHA-256
_CHUNK = 1 << 20


class Damaged(Exception):
    """A state file that cannot be used; the message says why, in a few words."""


def folder():
    """Where saved machines live: $FWREPORT_SAVED_STATES, or build/saved-states."""
    given = os.environ.get(FOLDER_VARIABLE)
    return pathlib.Path(given) if given else DEFAULT_FOLDER


def qemu_identity():
    """QEMU's version line and its binary's size and modification time."""
    binary = shutil.which(QEMU_BINARY)
    if binary is None:
        raise QemuError(f"{QEMU_BINARY} not found (install the Debian package qemu-system-arm)")
    version = subprocess.run([binary, "--version"], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=60).stdout.strip()
    status = os.stat(binary)
    return [os.path.realpath(binary), version, status.st_size, status.st_mtime_ns]


def key_for(setup, args):
    """The key of a saved machine of `setup` started with the QEMU arguments `args`."""
    here = pathlib.Path(__file__).resolve().parent
    runner = hashlib.sha256()
    for name in RUNNER_SOURCES:
        runner.update((here / name).read_bytes())
    firmware = hashlib.sha256()
    for path in setup.files:
        firmware.update(pathlib.Path(path).read_bytes())
    facts = {"qemu": qemu_identity(), "firmware": firmware.hexdigest(), "args": list(args),
             "runner": runner.hexdigest()}
    return hashlib.sha256(json.dumps(facts, sort_keys=True).encode()).digest()


def path_for(setup, key):
    return folder() / f"{setup.name}-{key.hex()[:24]}{SUFFIX}"


class State:
    """An open state file whose trailer matches its key; `feed` gives QEMU its stream."""

    def __init__(self, path, key):
        self.path = path
        self._feeder = None
        if not os.path.lexists(path):
            raise FileNotFoundError(path)
        try:
            self._file = os.fdopen(input_files.open_regular_file(path, "", None), "rb")
        except input_files.InputFileError as error:
            raise Damaged(str(error)[len(f"{path}: "):]) from None
        try:
            size = os.fstat(self._file.fileno()).st_size
            if size < _TRAILER.size:
                raise Damaged("is cut short")
            self._file.seek(size - _TRAILER.size)
            magic, stored_key, self.length, self.digest = _TRAILER.unpack(
                self._file.read(_TRAILER.size))
            if magic != _MAGIC:
                raise Damaged("is cut short or is no saved machine of this runner")
            if stored_key != key:
                raise Damaged("was made for something else")
            if self.length != size - _TRAILER.size:
                raise Damaged("is not as long as its trailer says")
        except OSError as error:
            self.close()
            raise Damaged(f"cannot be read ({error.strerror or error})") from None
        except Damaged:
            self.close()
            raise
        self.fed = threading.Event()
        self.problem = None
        self.refused = False

    def feed(self, descriptor):
        """Writes the stream into `descriptor` (a pipe to QEMU) from a thread of its own,
        closing it at the end. `fed` is set once the whole file has been read: `problem`
        then says what is wrong with it (None if its SHA-256 is the trailer's), and
        `refused` is True if QEMU stopped reading before the end."""
        def write():
            digest = hashlib.sha256()
            try:
                self._file.seek(0)
                left = self.length
                while left:
                    chunk = self._file.read(min(_CHUNK, left))
                    if not chunk:
                        raise Damaged("is cut short")
                    digest.update(chunk)
                    left -= len(chunk)
                    view = memoryview(chunk)
                    while view and not self.refused:
                        try:
                            view = view[os.write(descriptor, view):]
                        except BrokenPipeError:
                            # Read on, so that a damaged file is told from one QEMU refused.
                            self.refused = True
                if digest.digest() != self.digest:
                    raise Damaged("does not match its checksum")
            except Damaged as error:
                self.problem = str(error)
            except OSError as error:
                self.problem = f"cannot be read ({error.strerror or error})"
            finally:
                os.close(descriptor)
                self.fed.set()

        self._feeder = threading.Thread(target=write, daemon=True)
        self._feeder.start()

    def close(self):
        """Closes the file, once the feeding thread is done with it (it ends as soon as
        QEMU, which its caller kills first, no longer reads)."""
        if self._feeder is not None:
            self._feeder.join(60)
        self._file.close()


def open_state(setup, key):
    """The state for `key`, or None if there is none; raises Damaged for a file there
    that cannot be used."""
    try:
        return State(path_for(setup, key), key)
    except FileNotFoundError:
        return None


def discard(path):
    """Removes a state file; False if it could not be removed."""
    try:
        pathlib.Path(path).unlink(missing_ok=True)
        return True
    except OSError:
        return False


class Lock:
    """The folder's lock, held while a state is looked for and made."""

    def __enter__(self):
        folder().mkdir(parents=True, exist_ok=True)
        self._file = open(folder() / ".lock", "a")
        fcntl.flock(self._file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        self._file.close()
        return False


def save(setup, key, write_stream):
    """Makes the state for `key`: `write_stream(descriptor)` has QEMU write the stream
    into the open file `descriptor`; the trailer follows, and the file is renamed into
    place. States of `setup` under other keys are removed. Returns the path."""
    path = path_for(setup, key)
    with output_files.Partial(path) as partial:
        write_stream(partial.file.fileno())
        digest = hashlib.sha256()
        length = 0
        with open(partial.path, "rb") as written:
            for chunk in iter(lambda: written.read(_CHUNK), b""):
                digest.update(chunk)
                length += len(chunk)
        if length == 0:
            raise QemuError("QEMU wrote no saved machine")
        partial.file.seek(0, os.SEEK_END)
        partial.file.write(_TRAILER.pack(_MAGIC, key, length, digest.digest()))
    for other in folder().glob(f"{setup.name}-{'[0-9a-f]' * 24}{SUFFIX}"):
        if other != path:
            discard(other)
    return path
