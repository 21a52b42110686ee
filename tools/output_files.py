"""Files that the tools write: each under a name of its own beside its final path, renamed
into place when complete, so that runs at once that write the same path never meet and
no half-written file ever stands under the final name.

The temporary name carries the writer's process ID, so that a later run can tell, and
remove (remove_abandoned), what a run killed outright (SIGKILL, a power cut) left."""
import os
import pathlib
import re
import tempfile

_PARTIAL_NAME = re.compile(r"\.(?P<pid>[0-9]+)\.[^./]+\.partial")


class Partial:
    """A new file beside `path`, named NAME.PID.RANDOM.partial, with the mode an ordinary
    new file gets (0666 less the umask). `file` is open for writing (binary unless `text`);
    `path` is where it is. `commit` renames it into place, `discard` removes it; used as a
    context manager it commits when the block ends normally and discards otherwise."""

    def __init__(self, path, text=False):
        self.final = pathlib.Path(path)
        descriptor, name = tempfile.mkstemp(dir=self.final.parent.absolute(),
                                            prefix=f"{self.final.name}.{os.getpid()}.",
                                            suffix=".partial")
        self.path = pathlib.Path(name)
        umask = os.umask(0o022)
        os.umask(umask)
        os.fchmod(descriptor, 0o666 & ~umask)
        self.file = os.fdopen(descriptor, "w" if text else "wb",
                              **({"encoding": "utf-8"} if text else {}))

    def commit(self):
        """Renames the file into place; on any failure (a full file system found when
        the last bytes are written, say) it is removed and the error raised."""
        try:
            self.file.close()
            os.replace(self.path, self.final)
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
        found = _PARTIAL_NAME.search(entry.name)
        if found is None or not entry.name.endswith(found.group()):
            continue
        try:
            if (not entry.is_file(follow_symlinks=False)
                    or entry.stat(follow_symlinks=False).st_uid != os.getuid()
                    or process_running(int(found["pid"]))):
                continue
            os.unlink(entry.path)
        except OSError:
            continue
        removed.append(pathlib.Path(entry.path))
    return removed
