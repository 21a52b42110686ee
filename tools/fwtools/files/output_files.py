# SPDX-License-Identifier: MIT
"""Files that the tools write: each under a name of its own beside its final path, renamed
into place when complete, so that runs at once that write the same path never meet and
no half-written file ever stands under the final name.

The temporary name, NAME.PID.RANDOM.partial, carries the writer's process ID, so that a
later run can tell, and remove (remove_abandoned), what a run killed outright (SIGKILL, a
power cut) left. That name is the one rule for every file written so: Partial's, the
saved machines' (whose stream QEMU writes into a descriptor), and make's recipes'
(TARGET.PID.make.partial).

A tool checks every file it will write (check_outputs) before its long work (a boot, a
disk, a package), so that an output it could not write is refused then, in one line that
names the path, and not after the work, in Python's words about a temporary name."""
import dataclasses
import os
import pathlib
import re
import secrets
import stat

from fwtools.files import input_files
from fwtools.cli.errors import UserError

# A process ID as Linux gives them, short enough for os.kill.
_PARTIAL_NAME = re.compile(r"(?P<final>.+)\.(?P<pid>[1-9][0-9]{0,8})\.[^./]+\.partial")


def partial_path(path: os.PathLike | str) -> pathlib.Path:
    """Where this process writes `path` before renaming it into place:
    NAME.PID.RANDOM.partial beside it."""
    path = pathlib.Path(path)
    return path.with_name(f"{path.name}.{os.getpid()}.{secrets.token_hex(8)}.partial")


def partial_writer(name: str) -> tuple[str, int] | None:
    """(the final name, the writer's process ID) if `name` is a partial file's name by
    that rule, else None."""
    found = _PARTIAL_NAME.fullmatch(name)
    return None if found is None else (found["final"], int(found["pid"]))


class Partial:
    """A new file beside `path`, named NAME.PID.RANDOM.partial, with the mode an ordinary
    new file gets (0666 less the umask). `file` is open for writing (binary unless `text`);
    `path` is where it is. `commit` renames it into place, `discard` removes it; used as a
    context manager it commits when the block ends normally and discards otherwise."""

    def __init__(self, path, text=False):
        self.final = pathlib.Path(path)
        self.path = partial_path(self.final.parent.absolute() / self.final.name)
        # 0666 less the umask, which the kernel applies.
        descriptor = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                             | os.O_CLOEXEC, 0o666)
        self.file = os.fdopen(descriptor, "w" if text else "wb",
                              **({"encoding": "utf-8"} if text else {}))

    def commit(self):
        """Renames the file into place; on any failure (a full file system found when
        the last bytes are written, say) it is removed and the error raised. An OSError
        names the file being written, not its temporary name, which is gone."""
        try:
            self.file.close()
            os.replace(self.path, self.final)
        except OSError as error:
            self.path.unlink(missing_ok=True)
            if error.filename in (None, os.fspath(self.path)):
                error.filename, error.filename2 = os.fspath(self.final), None
            raise
        except BaseException:
            self.path.unlink(missing_ok=True)
            raise

    def discard(self):
        try:
            self.file.close()
        except OSError:
            pass  # what could not be written is thrown away all the same
        finally:
            self.path.unlink(missing_ok=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.commit()
        else:
            self.discard()
        return False


def process_running(pid):
    """True unless no process `pid` exists (another user's counts as running)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def remove_abandoned(folder):
    """Removes the partial files in `folder` (not below it) that this user's runs left
    when they were killed outright: those whose writer's process ID no longer runs.
    Returns their paths."""
    removed = []
    try:
        entries = list(os.scandir(folder))
    except FileNotFoundError:
        return removed
    for entry in entries:
        writer = partial_writer(entry.name)
        if writer is None:
            continue
        try:
            if (not entry.is_file(follow_symlinks=False)
                    or entry.stat(follow_symlinks=False).st_uid != os.getuid()
                    or process_running(writer[1])):
                continue
            os.unlink(entry.path)
        except OSError:
            continue
        removed.append(pathlib.Path(entry.path))
    return removed


class OutputError(UserError):
    """An output that cannot be written; the message is one line for the user that
    names its path."""


@dataclasses.dataclass(frozen=True)
class Output:
    """A file a tool will write as Partial writes it. `label` names it ("--transcript",
    "disk image"): a line that refuses it reads "--transcript /x: is a directory, not a
    file", or, unless `prefixed`, "cannot write /x: it is a directory, not a file" (the
    label then names it only where two outputs meet). `make_folder`: its folder is made,
    with its parents, when missing; otherwise a missing folder is refused. An output
    that `is_folder` is a folder the tool writes files into: it is the folder that must
    be there (or is made) and take new files."""
    path: pathlib.Path
    label: str
    make_folder: bool = False
    prefixed: bool = True
    is_folder: bool = False

    def refusal(self, reason: str, clause: bool = True) -> str:
        """The line for `reason`: a clause ("is a directory, not a file") when `clause`,
        else a strerror ("Read-only file system")."""
        if self.prefixed:
            return f"{self.label} {self.path}: {reason}"
        return f"cannot write {self.path}: {'it ' if clause else ''}{reason}"

    def name(self) -> str:
        return f"{self.label} {self.path}"


def _location(path):
    """Where a file written under `path` lands: the file's own name in its folder with
    the folder's links resolved (a rename replaces a link, not what it points to)."""
    path = pathlib.Path(path)
    return pathlib.Path(os.path.realpath(path.parent)) / path.name


def _make_folder(output, folder):
    if folder.is_dir():
        return
    if folder.exists() or not output.make_folder:
        raise OutputError(f"{folder}: "
                          + ("not a folder" if folder.exists() else "no such folder"))
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except NotADirectoryError:
        on_the_way = next(parent for parent in folder.parents if parent.exists())
        raise OutputError(f"{on_the_way}: not a folder") from None
    except OSError as error:
        raise OutputError(output.refusal(error.strerror, clause=False)) from None


def _check_one(output):
    path = pathlib.Path(output.path)
    if output.is_folder:
        if path.exists() and not path.is_dir():
            raise OutputError(output.refusal("not a folder"))
        _make_folder(output, path)
        probe = path / "check"
    else:
        try:
            mode = os.stat(path).st_mode
        except (FileNotFoundError, NotADirectoryError):
            mode = None  # a folder on the way that is a file is said of the folder, below
        except OSError as error:
            raise OutputError(output.refusal(error.strerror, clause=False)) from None
        if mode is not None and not stat.S_ISREG(mode):
            raise OutputError(output.refusal(input_files.not_a_file_reason(mode)))
        _make_folder(output, path.parent)
        probe = path
    try:
        # A file such as the tool will make, made and removed: it meets every refusal that
        # file would (a read-only file system, a folder without write permission, no
        # inodes left).
        Partial(probe).discard()
    except OSError as error:
        raise OutputError(output.refusal(error.strerror or str(error), clause=False)) from None


def check_outputs(outputs: "list[Output]",
                  inputs: "list[tuple[str, os.PathLike | str]]" = ()) -> None:
    """Raises OutputError unless every Output of `outputs` can be written: what stands at
    its path is a regular file or nothing, its folder is there (or is made, with
    `make_folder`) and a new file can be made in it; no two of them land on the same
    file; and none lands on one of `inputs`, (label, path) pairs of the files the tool
    reads, which it would overwrite. Folders it made are left: they are the outputs'."""
    inputs = [(label, pathlib.Path(path)) for label, path in inputs]
    seen = {}
    for output in outputs:
        where = _location(output.path)
        if where in seen:
            raise OutputError(f"{seen[where].name()} and {output.name()} are the same file: "
                              "one would overwrite the other")
        for label, path in inputs:
            if where in (_location(path), pathlib.Path(os.path.realpath(path))):
                raise OutputError(f"{output.name()} is {label} {path}, which it would "
                                  "overwrite")
        seen[where] = output
    for output in outputs:
        _check_one(output)


def failure(path: os.PathLike | str, error: OSError) -> str:
    """The line for an output at `path` that could not be written after all (a file
    system that filled up during the work): its final name, not the temporary one."""
    return f"cannot write {path}: {error.strerror or error}"
