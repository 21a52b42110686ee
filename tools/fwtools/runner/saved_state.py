# SPDX-License-Identifier: MIT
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

Whoever can write a saved machine decides what the next run's firmware does, and the
trailer is a checksum anyone can compute. So, as ssh does with its own files, only what
no other user can have written is used. The folder is created 0700, and used only if it
is the user's own and no one else can write it, nor any folder above it (a folder above
may be root's, and a sticky one such as /tmp may be writable by all: there no one can
rename what is not theirs). Every file in it is created 0600 with O_EXCL and O_NOFOLLOW
and opened with O_NOFOLLOW and O_NONBLOCK, so that a link or a named pipe in its place is
neither followed nor waited on, and it is used only if it is a regular file of the
user's (a state: one that no one else can write). Anything else is not used, and the
caller boots cold after one line; a file of another user's is not removed either.

Runs never write a state they read: QEMU reads the stream from a descriptor opened
read-only, into memory of its own, so any number of runs may start from one file at
once. Making one takes the lock of its key (NAME-KEY.lock beside it, which holds the
maker's pid): runs that find a state take no lock, and a run that needs another set-up's
or key's state never waits for this one. A run that waits says for whom, and waits at
most the time it is given.

A state is written under NAME-KEY.machine.PID.RANDOM.partial and renamed into place. A
run killed while saving leaves that file behind; later runs remove those whose pid is
gone.

The key is worked out on every warm run: starting QEMU to ask its version and hashing
the files took 30 ms of each run here, and every file is read whole. So the folder also
holds a small cache (digests.cache) of each file's SHA-256 and of QEMU's version line,
each under the identity of the file it was read from: device, inode, size, and
modification and change times in nanoseconds, as make and ccache judge a file. A file whose identity differs in
any of them is read again. The change time cannot be set back by hand, so a file
rewritten and given its old modification time is read again too. A value is only
remembered for a file whose times are some seconds old when it is read, so that a change
within the same tick of a coarse file-system clock cannot keep an old identity. QEMU's
version is remembered only for an ELF binary: a script in its place may run another
QEMU each time. The cache follows the folder's trust rules: a cache that is not a
regular file of ours that only we can write, or that does not read as one, is ignored,
never trusted over the files themselves, and one of another user's is neither used nor
replaced.
"""
import collections.abc
import dataclasses
import errno
import fcntl
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import stat
import struct
import subprocess
import threading
import time

from fwtools.files import input_files, output_files

from .. import REPO
from . import qemu
from .qemu import QEMU_BINARY, QemuError
from fwtools.cli.errors import UserError

FOLDER_VARIABLE = "FWREPORT_SAVED_STATES"
DEFAULT_FOLDER = REPO / "build" / "saved-states"
SUFFIX = ".machine"
LOCK_SUFFIX = ".lock"
# The code whose behaviour a saved machine depends on: how it is made, restored and
# driven.
RUNNER_SOURCES = ("saved_state.py", "paths/edk2_shell.py", "qemu.py", "qemu_control.py")

CACHE_NAME = "digests.cache"

_MAGIC = b"fwreport saved machine 1"
_TRAILER = struct.Struct(f"<{len(_MAGIC)}s32sQ32s")  # magic, key, stream length, SHA-256
_CHUNK = 1 << 20
_KEY_GLOB = "[0-9a-f]" * 24
# How often a run waiting for another run's save tries its lock again.
_LOCK_POLL = 0.1
# Signals with which QEMU ends by itself, when it crashes; any other one came from
# outside (a user, an out-of-memory kill).
CRASH_SIGNALS = frozenset([signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE,
                           signal.SIGABRT, signal.SIGTRAP, signal.SIGSYS])


class Damaged(UserError):
    """A state file of the user's own that cannot be used; the message says why, in a
    few words. It may be removed, and made again."""


class Untrusted(UserError):
    """A folder or file that another user may have written or put there: it is neither
    used nor removed. `problem` names it and says what is wrong; `remedy` says what to
    do."""

    def __init__(self, problem, remedy):
        super().__init__(f"{problem} ({remedy})")
        self.problem = problem
        self.remedy = remedy


def folder():
    """Where saved machines live: $FWREPORT_SAVED_STATES, or build/saved-states. The
    path is absolute and has no symbolic links: it is checked, then used, as it is."""
    return pathlib.Path(os.path.realpath(os.environ.get(FOLDER_VARIABLE) or DEFAULT_FOLDER))


def _mode(status):
    return f"{stat.S_IMODE(status.st_mode):04o}"


def usable_folder():
    """folder(), made if it is missing (0700; folders on the way 0755, whatever the
    umask), once no other user can have written what is in it. Raises Untrusted, or
    OSError when it cannot be made."""
    path = folder()
    missing = []
    probe = path
    while not os.path.lexists(probe):
        missing.append(probe)
        probe = probe.parent
    if missing:
        # Nothing is made inside a folder that others could change.
        _check_above(path, [probe, *probe.parents])
    for each in reversed(missing):
        try:
            os.mkdir(each, 0o700 if each == path else 0o755)
        except FileExistsError:
            pass  # made by another run at the same moment; checked below all the same
    _check_folder(path)
    return path


def _check_folder(path):
    me = os.geteuid()
    own = f"set {FOLDER_VARIABLE} to a folder of your own"
    status = os.lstat(path)
    if not stat.S_ISDIR(status.st_mode):
        raise Untrusted(f"the saved-machine folder {path} is not a folder", own)
    if status.st_uid != me:
        raise Untrusted(f"the saved-machine folder {path} belongs to uid {status.st_uid}, "
                        "not to you", own)
    if status.st_mode & 0o022:
        raise Untrusted(f"the saved-machine folder {path} can be written by other users "
                        f"(mode {_mode(status)})", f"chmod go-w {path} lets runs use it")
    _check_above(path, path.parents)


def _check_above(path, parents):
    """Raises Untrusted unless each of `parents`, the folders above `path`, is root's or
    the user's and no one else can write it (or it is sticky): whoever can write a folder
    above can rename this one away and put their own in its place."""
    me = os.geteuid()
    own = f"set {FOLDER_VARIABLE} to a folder of your own"
    for parent in parents:
        status = os.lstat(parent)
        if status.st_uid not in (0, me):
            raise Untrusted(f"the saved-machine folder {path} lies in {parent}, which "
                            f"belongs to uid {status.st_uid}, who could replace it", own)
        if status.st_mode & 0o022 and not status.st_mode & stat.S_ISVTX:
            raise Untrusted(f"the saved-machine folder {path} lies in {parent}, which other "
                            f"users can write (mode {_mode(status)}), so they could replace "
                            f"it", f"chmod go-w {parent}, or {own}")


_REMEDIES = {"the saved machine": "remove it to have it made again",
             "the lock file": "remove it to have the machine saved",
             "the digest cache": "remove it to have it written again"}


def _judge(path, status, what, strict):
    """Raises Untrusted for a file of another user's, Damaged for one of ours that is no
    regular file or (`strict`) that others can write."""
    if status.st_uid != os.geteuid():
        raise Untrusted(f"{what} {path} belongs to uid {status.st_uid}, not to you",
                        _REMEDIES[what])
    if stat.S_ISLNK(status.st_mode):
        raise Damaged("is a symbolic link, not a file")
    reason = input_files.not_a_file_reason(status.st_mode)
    if reason:
        raise Damaged(reason)
    if strict and status.st_mode & 0o022:
        raise Damaged(f"can be written by other users (mode {_mode(status)})")


def _open_own(path, flags, what, strict=True):
    """A descriptor on `path`, a regular file of ours, opened without following a link
    or blocking. Raises FileNotFoundError if there is none, and what _judge raises; a
    device is refused before it is opened."""
    _judge(path, os.lstat(path), what, strict)
    try:
        descriptor = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY
                             | os.O_CLOEXEC)
    except FileNotFoundError:
        raise
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise Damaged("is a symbolic link, not a file") from None
        raise Damaged(f"cannot be read ({error.strerror})") from None
    try:
        _judge(path, os.fstat(descriptor), what, strict)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def _create(path, flags=os.O_RDWR):
    """A new file at `path`, 0600 whatever the umask; never an existing file or a link's
    target."""
    return os.open(path, flags | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


# A value read from a file is remembered only if the file's times are at least this old
# then: a file changed again within the same tick of its file system's clock (2 s on
# FAT) would otherwise keep the identity it had.
SETTLED_SECONDS = 3
# More than the files of a few runners' copies and firmware set-ups: older entries go.
CACHE_ENTRIES = 64
# The cache holds a few kilobytes; anything much larger is no cache of ours.
CACHE_LIMIT = 1 << 20
_CACHE_FORMAT = "fwreport digests 1"
_CACHE_KINDS = ("sha256", "qemu-version")


@dataclasses.dataclass(frozen=True)
class FileIdentity:
    """What tells one version of a file from another without reading it."""
    device: int
    inode: int
    size: int
    modified_ns: int
    changed_ns: int

    @classmethod
    def of(cls, status: os.stat_result) -> "FileIdentity":
        return cls(status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns,
                   status.st_ctime_ns)

    def settled(self, now_ns: int) -> bool:
        """True if the file was last changed SETTLED_SECONDS or more before `now_ns`."""
        return max(self.modified_ns, self.changed_ns) <= now_ns - SETTLED_SECONDS * 10**9


@dataclasses.dataclass(frozen=True)
class _Entry:
    kind: str
    path: str
    identity: FileIdentity
    value: str

    def as_list(self) -> list:
        return [self.kind, self.path, *dataclasses.astuple(self.identity), self.value]

    @classmethod
    def from_list(cls, item) -> "_Entry":
        """Raises ValueError for anything but a well-formed entry."""
        if not isinstance(item, list) or len(item) != 8:
            raise ValueError("not an entry")
        kind, path, *numbers, value = item
        if (kind not in _CACHE_KINDS or not isinstance(path, str) or not path.startswith("/")
                or not isinstance(value, str)
                or not all(type(number) is int and number >= 0 for number in numbers)):
            raise ValueError("not an entry")
        if kind == "sha256" and not re.fullmatch(r"[0-9a-f]{64}", value):
            raise ValueError("not a SHA-256")
        return cls(kind, path, FileIdentity(*numbers), value)


class DigestCache:
    """The SHA-256 of files and QEMU's version line, remembered in `place`/digests.cache
    by each file's identity (see the module's text). With `place` None nothing is
    remembered: every file is read and QEMU asked each time."""

    def __init__(self, place: pathlib.Path | None,
                 clock: collections.abc.Callable[[], int] = time.time_ns):
        self.path = None if place is None else pathlib.Path(place) / CACHE_NAME
        self._clock = clock  # the time in nanoseconds, as file systems stamp files
        self._entries = {}  # (kind, path) -> _Entry
        self._used = []
        self._changed = False
        if self.path is not None:
            self._entries = self._load()

    def _load(self) -> dict:
        """The entries of the cache file, or none if it is missing or not to be trusted."""
        try:
            descriptor = _open_own(self.path, os.O_RDONLY, "the digest cache")
        except (OSError, Damaged, Untrusted):
            return {}
        try:
            with os.fdopen(descriptor, "rb") as file:
                data = file.read(CACHE_LIMIT + 1)
            if len(data) > CACHE_LIMIT:
                return {}
            document = json.loads(data.decode("utf-8"))
            if (not isinstance(document, dict) or document.get("format") != _CACHE_FORMAT
                    or not isinstance(document.get("entries"), list)):
                return {}
            entries = {}
            for item in document["entries"]:
                entry = _Entry.from_list(item)
                entries[entry.kind, entry.path] = entry
            return entries
        except (OSError, ValueError, RecursionError):
            return {}

    def _remembered(self, kind: str, path: str, identity: FileIdentity) -> str | None:
        entry = self._entries.get((kind, path))
        if entry is not None and entry.identity == identity:
            self._used.append((kind, path))
            return entry.value
        return None

    def _remember(self, kind: str, path: str, identity: FileIdentity, value: str) -> None:
        self._used.append((kind, path))
        if identity.settled(self._clock()):
            self._entries[kind, path] = _Entry(kind, path, identity, value)
            self._changed = True
        else:
            self._entries.pop((kind, path), None)

    def sha256(self, path: os.PathLike | str) -> str:
        """The SHA-256 of the file at `path` (links followed), in hexadecimal."""
        name = os.path.abspath(path)
        known = self._remembered("sha256", name, FileIdentity.of(os.stat(name)))
        if known is not None:
            return known
        with open(name, "rb") as file:
            before = FileIdentity.of(os.fstat(file.fileno()))
            value = hashlib.file_digest(file, "sha256").hexdigest()
            after = FileIdentity.of(os.fstat(file.fileno()))
        if before == after:
            self._remember("sha256", name, after, value)
        return value

    def qemu_version(self, binary: str) -> str:
        """What `binary --version` prints, for the QEMU binary at `binary` (a path with
        no links)."""
        try:
            with open(binary, "rb") as file:
                before = FileIdentity.of(os.fstat(file.fileno()))
                elf = file.read(4) == b"\x7fELF"
        except OSError:
            elf = False  # a binary one may run but not read is asked each time
        if elf:
            known = self._remembered("qemu-version", binary, before)
            if known is not None:
                return known
        version = subprocess.run([binary, "--version"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=60).stdout.strip()
        if elf and FileIdentity.of(os.stat(binary)) == before:
            self._remember("qemu-version", binary, before, version)
        return version

    def save(self) -> None:
        """Writes the cache if this run learnt anything, as a new file renamed into
        place; never over a file of another user's. A cache that cannot be written
        costs the next run some reading, nothing else, so failures are ignored."""
        if self.path is None or not self._changed:
            return
        try:
            if os.lstat(self.path).st_uid != os.geteuid():
                return
        except FileNotFoundError:
            pass
        except OSError:
            return
        keep = list(dict.fromkeys(self._used))
        keep += [name for name in self._entries if name not in keep]
        entries = [self._entries[name].as_list() for name in keep[:CACHE_ENTRIES]
                   if name in self._entries]
        data = json.dumps({"format": _CACHE_FORMAT, "entries": entries}).encode()
        partial = output_files.partial_path(self.path)
        try:
            descriptor = _create(partial, os.O_WRONLY)
        except OSError:
            return
        try:
            with os.fdopen(descriptor, "wb") as file:
                file.write(data)
            os.replace(partial, self.path)
            self._changed = False
        except OSError:
            try:
                os.unlink(partial)
            except OSError:
                pass


def qemu_identity(cache: DigestCache | None = None) -> list:
    """QEMU's binary (its path with no links), version line, size and modification time;
    the version is taken from `cache` (a DigestCache) when it knows it."""
    binary = shutil.which(QEMU_BINARY)
    if binary is None:
        raise QemuError(f"{QEMU_BINARY} not found (install the Debian package qemu-system-arm)")
    binary = os.path.realpath(binary)
    version = (cache or DigestCache(None)).qemu_version(binary)
    status = os.stat(binary)
    return [binary, version, status.st_size, status.st_mtime_ns]


def key_for(setup, args, cache: DigestCache | None = None) -> bytes:
    """The key of a saved machine of `setup` started with the QEMU arguments `args`.
    `cache` (a DigestCache) saves reading files and asking QEMU again; the key is the
    same with it or without."""
    cache = cache or DigestCache(None)
    here = pathlib.Path(__file__).resolve().parent
    runner = hashlib.sha256()
    for name in RUNNER_SOURCES:
        runner.update(f"{name} {cache.sha256(here / name)}\n".encode())
    firmware = hashlib.sha256()
    for path in setup.files:
        firmware.update(f"{cache.sha256(path)}\n".encode())
    facts = {"qemu": qemu_identity(cache), "firmware": firmware.hexdigest(),
             "args": list(args), "runner": runner.hexdigest()}
    return hashlib.sha256(json.dumps(facts, sort_keys=True).encode()).digest()


class State:
    """An open state file whose trailer matches its key. QEMU reads the stream from
    `descriptor` (read-only, at offset 0) by itself; `check` verifies the same bytes
    meanwhile."""

    def __init__(self, path, key):
        self.path = path
        self._checker = None
        self.descriptor = _open_own(path, os.O_RDONLY, "the saved machine")
        try:
            status = os.fstat(self.descriptor)
            self.identity = (status.st_dev, status.st_ino)
            size = status.st_size
            if size < _TRAILER.size:
                raise Damaged("is cut short")
            trailer = os.pread(self.descriptor, _TRAILER.size, size - _TRAILER.size)
            if len(trailer) != _TRAILER.size:
                raise Damaged("is cut short")
            magic, stored_key, self.length, self.digest = _TRAILER.unpack(trailer)
            if magic != _MAGIC:
                raise Damaged("is cut short or is no saved machine of this runner")
            if stored_key != key:
                raise Damaged("was made for something else")
            if self.length != size - _TRAILER.size:
                raise Damaged("is not as long as its trailer says")
            os.lseek(self.descriptor, 0, os.SEEK_SET)
        except OSError as error:
            self.close()
            raise Damaged(f"cannot be read ({error.strerror or error})") from None
        except Damaged:
            self.close()
            raise
        self.checked = threading.Event()
        self.problem = None

    def check(self):
        """Reads the stream in a thread of its own, with positioned reads that leave
        QEMU's offset alone. `checked` is set once it is read: `problem` then says what
        is wrong with it (None if its SHA-256 is the trailer's). Runs never change a
        state in place (a new one is renamed over it), so these are the bytes QEMU
        reads."""
        def read():
            digest = hashlib.sha256()
            try:
                at = 0
                while at < self.length:
                    chunk = os.pread(self.descriptor, min(_CHUNK, self.length - at), at)
                    if not chunk:
                        raise Damaged("is cut short")
                    digest.update(chunk)
                    at += len(chunk)
                if digest.digest() != self.digest:
                    raise Damaged("does not match its checksum")
            except Damaged as error:
                self.problem = str(error)
            except OSError as error:
                self.problem = f"cannot be read ({error.strerror or error})"
            finally:
                self.checked.set()

        self._checker = threading.Thread(target=read, daemon=True)
        self._checker.start()

    def close(self):
        """Closes the file, once the checking thread is done with it."""
        if self._checker is not None:
            self._checker.join(60)
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


def discard(path, identity=None):
    """Removes a state file of ours (of any kind but a folder); with `identity` (a
    State's), only if it is still that file: another run may have made it anew since.
    False if it could not be removed."""
    try:
        status = os.lstat(path)
        if status.st_uid != os.geteuid():
            return False
        if identity is None or (status.st_dev, status.st_ino) == identity:
            os.unlink(path)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def holder_text(pid):
    """"pid N", with "(stopped)" when that process is stopped (by Ctrl-Z, say), or
    "another run" when no pid is known."""
    if pid is None:
        return "another run"
    try:
        with open(f"/proc/{pid}/stat", "rb") as status:
            text = status.read(4096)
        stopped = text[text.rindex(b")") + 2:][:1] in (b"T", b"t")
    except (OSError, ValueError):
        stopped = False
    return f"pid {pid}" + (" (stopped)" if stopped else "")


class Lock:
    """The lock of one key's saved machine, held while it is made; the holder's pid is
    written in it for the runs that wait."""

    def __init__(self, path):
        self.path = path
        self._descriptor = None
        self.waited_for = None  # the holder's pid, when acquire had to wait

    def _open(self):
        for _ in range(3):
            try:
                return _create(self.path)
            except FileExistsError:
                pass
            try:
                return _open_own(self.path, os.O_RDWR, "the lock file", strict=False)
            except FileNotFoundError:
                continue  # removed in between (a state under another key was made)
            except Damaged as damage:
                raise Untrusted(f"the lock file {self.path} {damage}",
                                _REMEDIES["the lock file"]) from None
        raise Untrusted(f"the lock file {self.path} keeps being removed", "try again")

    def holder(self):
        """The pid written in the lock file, or None."""
        try:
            text = os.pread(self._descriptor, 16, 0)
        except OSError:
            return None
        match = re.fullmatch(rb"([1-9][0-9]{0,8})\n", text)
        return int(match.group(1)) if match else None

    def acquire(self, timeout, on_wait):
        """Takes the lock, waiting at most `timeout` seconds; calls on_wait(pid) once,
        with the holder's pid (None if unknown), if it has to wait. Returns False when
        the time is up. Raises Untrusted for a lock file that is no regular file of
        ours, and qemu.Stopped when the tool stops (qemu.stop_all)."""
        self._descriptor = self._open()
        deadline = time.monotonic() + timeout
        waiting = False
        try:
            while True:
                try:
                    fcntl.flock(self._descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    pass
                left = deadline - time.monotonic()
                if left <= 0:
                    self.waited_for = self.holder()
                    self.release()
                    return False
                if not waiting:
                    waiting = True
                    self.waited_for = self.holder()
                    on_wait(self.waited_for)
                if qemu.STOPPING.wait(min(_LOCK_POLL, left)):
                    raise qemu.Stopped("stopping: no longer waiting for another run's save")
            os.ftruncate(self._descriptor, 0)
            os.pwrite(self._descriptor, f"{os.getpid()}\n".encode(), 0)
        except BaseException:
            self.release()
            raise
        return True

    def release(self):
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None


def _remove_idle_lock(path):
    """Removes a lock file of ours that no run holds."""
    try:
        descriptor = _open_own(path, os.O_RDWR, "the lock file", strict=False)
    except (OSError, Damaged, Untrusted):
        return
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.unlink(path)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def remove_leftovers(place):
    """Removes, from the folder `place`, the partial states (and digest caches) that
    runs killed while writing left (their pid is gone), if they are regular files of
    ours. Returns (path, pid) for each state; a cache, a few bytes of no one's interest,
    goes without a word."""
    removed = []
    try:
        names = os.listdir(place)
    except OSError:
        return removed
    for name in names:
        # NAME-KEY.machine or the digest cache, written by the run PID.
        writer = output_files.partial_writer(name)
        if writer is None or not (writer[0].endswith(SUFFIX) or writer[0] == CACHE_NAME):
            continue
        final, pid = writer
        if pid == os.getpid() or output_files.process_running(pid):
            continue
        path = place / name
        try:
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode) and status.st_uid == os.geteuid():
                os.unlink(path)
                if final != CACHE_NAME:
                    removed.append((path, pid))
        except OSError:
            pass
    return removed


class Store:
    """Where the saved machine of `setup` under `key` lives: `path` in the folder,
    which is made and checked first unless given as `place` (raises Untrusted or
    OSError). `leftovers` are the saved machines remove_leftovers removed from it."""

    def __init__(self, setup, key, place=None):
        self.setup = setup
        self.key = key
        # `place`, what usable_folder() returned moments before, is used as it is.
        self.folder = usable_folder() if place is None else place
        stem = f"{setup.name}-{key.hex()[:24]}"
        self.path = self.folder / f"{stem}{SUFFIX}"
        self.lock_path = self.folder / f"{stem}{LOCK_SUFFIX}"
        self.leftovers = remove_leftovers(self.folder)

    def open(self):
        """The State, or None if there is none; raises Damaged for a file of ours there
        that cannot be used, Untrusted for one of another user's."""
        try:
            return State(self.path, self.key)
        except FileNotFoundError:
            return None

    def lock(self):
        return Lock(self.lock_path)

    def save(self, write_stream):
        """Makes the state: `write_stream(descriptor)` has QEMU write the stream into
        the open file `descriptor`; the trailer follows, and the file is renamed into
        place. States of the set-up under other keys, and their idle locks, are
        removed. Returns the path."""
        # Not an output_files.Partial, under the same name rule: QEMU writes the stream
        # into a descriptor of a file only its owner can read, and the trailer follows
        # with pwrite.
        partial = output_files.partial_path(self.path)
        descriptor = _create(partial)
        try:
            write_stream(descriptor)
            digest = hashlib.sha256()
            length = 0
            while chunk := os.pread(descriptor, _CHUNK, length):
                digest.update(chunk)
                length += len(chunk)
            if length == 0:
                raise QemuError("QEMU wrote no saved machine")
            trailer = _TRAILER.pack(_MAGIC, self.key, length, digest.digest())
            if os.pwrite(descriptor, trailer, length) != len(trailer):
                raise OSError(errno.ENOSPC, "the trailer could not be written")
            os.close(descriptor)
            descriptor = None
            os.replace(partial, self.path)
        except BaseException:
            if descriptor is not None:
                os.close(descriptor)
            try:
                os.unlink(partial)
            except OSError:
                pass
            raise
        stem = f"{self.setup.name}-{_KEY_GLOB}"
        for other in self.folder.glob(stem + SUFFIX):
            if other != self.path:
                discard(other)
        for other in self.folder.glob(stem + LOCK_SUFFIX):
            if other != self.lock_path:
                _remove_idle_lock(other)
        return self.path
