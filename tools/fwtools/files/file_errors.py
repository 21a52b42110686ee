# SPDX-License-Identifier: MIT
"""A failed file operation as one line for the user that names the file.

Python's OSError from a write, a close or a copy (a full file system, say) names no
file, and its text is Python's ("[Errno 28] No space left on device"). Files are written
through `write` and `copy`, or inside `naming`, which give such an error the file it
was about; `describe` turns any OSError into "PATH: reason"."""
import contextlib
import errno
import os
import pathlib
import shutil
from collections.abc import Iterator


# The words of every system error ("No space left on device"), as tools print them.
_SYSTEM_ERRORS = tuple(os.strerror(number) for number in sorted(errno.errorcode))


def reason_line(output: str) -> str | None:
    """The line of a tool's failure output that says why: the first but a warning that
    holds a system error's words (a tool that ends with "subprocess returned error exit
    status 2" has said why before), else the last line; None for no output."""
    lines = [line.strip() for line in output.strip().splitlines() if line.strip()]
    return next((line for line in lines if "warning:" not in line
                 and any(words in line for words in _SYSTEM_ERRORS)),
                lines[-1] if lines else None)


def describe(error: OSError) -> str:
    """"PATH: reason" ("PATH -> OTHER: reason" for a rename or a link), or the reason
    alone for an error about no file."""
    reason = error.strerror or str(error)
    if error.filename is None:
        return reason
    names = os.fsdecode(error.filename)
    if error.filename2 is not None:
        names += f" -> {os.fsdecode(error.filename2)}"
    return f"{names}: {reason}"


@contextlib.contextmanager
def naming(path: os.PathLike | str) -> Iterator[None]:
    """An OSError raised in the block without a file gets `path`, the file the block
    writes."""
    try:
        yield
    except OSError as error:
        if error.filename is None:
            error.filename = os.fspath(path)
        raise


def write(path: os.PathLike | str, data: bytes | str) -> None:
    """Writes `data` (text as UTF-8) to the file `path`; an OSError names it."""
    with naming(path):
        if isinstance(data, str):
            pathlib.Path(path).write_text(data, encoding="utf-8")
        else:
            pathlib.Path(path).write_bytes(data)


def copy(source: os.PathLike | str, target: os.PathLike | str) -> None:
    """Copies the file `source` to `target` (shutil.copyfile); an OSError that names no
    file is about `target`, the file written."""
    with naming(target):
        shutil.copyfile(source, target)
