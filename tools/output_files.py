"""Files that the tools write: each under a name of its own beside its final path, renamed
into place when complete, so that runs at once that write the same path never meet and
no half-written file ever stands under the final name."""
import os
import pathlib
import tempfile


class Partial:
    """A new file beside `path`, named PATH-NAME.RANDOM.partial, with the mode an ordinary
    new file gets (0666 less the umask). `file` is open for writing (binary unless `text`);
    `path` is where it is. `commit` renames it into place, `discard` removes it; used as a
    context manager it commits when the block ends normally and discards otherwise."""

    def __init__(self, path, text=False):
        self.final = pathlib.Path(path)
        descriptor, name = tempfile.mkstemp(dir=self.final.parent.absolute(),
                                            prefix=f"{self.final.name}.", suffix=".partial")
        self.path = pathlib.Path(name)
        umask = os.umask(0o022)
        os.umask(umask)
        os.fchmod(descriptor, 0o666 & ~umask)
        self.file = os.fdopen(descriptor, "w" if text else "wb",
                              **({"encoding": "utf-8"} if text else {}))

    def commit(self):
        self.file.close()
        try:
            os.replace(self.path, self.final)
        except BaseException:
            self.path.unlink(missing_ok=True)
            raise

    def discard(self):
        self.file.close()
        self.path.unlink(missing_ok=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.commit()
        else:
            self.discard()
        return False
