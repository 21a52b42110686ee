# SPDX-License-Identifier: MIT
"""Reads a file a user named, and refuses anything that is not a plain file of a size the
file can have, before a byte of it is read.

A directory, named pipe, device or socket, or a file larger than the limit, is refused
with an InputFileError whose message is the one line for the user, for instance
"KEY /x: is a directory, not a file". The checks are made on the opened descriptor
(opened without blocking, so a named pipe cannot stop the caller), and the bytes are read
from that same descriptor, so the file cannot be swapped between check and read.
"""
import errno
import os
import stat

from fwtools.cli.errors import UserError

MIB = 1024 * 1024
# No EFI image, nor the ELF file it is linked into, comes near this size.
IMAGE_LIMIT = 64 * MIB
# Keys, certificates and password files are a few kilobytes.
SMALL_FILE_LIMIT = 1 * MIB

_KINDS = [
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
]


class InputFileError(UserError):
    """A named file cannot be used; the message is one line for the user."""


def not_a_file_reason(mode):
    """"is a directory, not a file" and the like for a mode that is not a regular file's,
    None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    kind = next((name for test, name in _KINDS if test(mode)), "no regular file")
    return f"is {kind}, not a file"


def _size_text(limit):
    return f"{limit // MIB} MiB" if limit % MIB == 0 else f"{limit} bytes"


def _refusal(path, what, reason):
    return InputFileError(f"{what} {path}: {reason}" if what else f"{path}: {reason}")


def _refuse_unless_usable(status, path, what, limit):
    reason = not_a_file_reason(status.st_mode)
    if reason is None and limit is not None and status.st_size > limit:
        reason = f"is {status.st_size} bytes, more than the {_size_text(limit)} accepted"
    if reason is not None:
        raise _refusal(path, what, reason)


def _open_checked(path, what, limit):
    """Opens `path` for reading and returns the descriptor once it is known to be a
    regular file of at most `limit` bytes."""
    try:
        # A first look by name keeps devices from being opened at all (opening some has
        # effects); the look at the descriptor below is the one that counts.
        _refuse_unless_usable(os.stat(path), path, what, limit)
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            raise _refusal(path, what, "no such file") from None
        raise _refusal(path, what, f"cannot read: {error.strerror}") from None
    try:
        _refuse_unless_usable(os.fstat(descriptor), path, what, limit)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def open_regular_file(path, what, limit):
    """A descriptor open for reading on `path`, once check_regular_file's rules held for
    it; the caller closes it."""
    return _open_checked(path, what, limit)


def check_regular_file(path, what, limit):
    """Raises InputFileError unless `path` is a regular file of at most `limit` bytes
    (any size when `limit` is None). `what` names the file in the message ("KEY",
    "CERT"); it may be empty."""
    os.close(_open_checked(path, what, limit))


def read_regular_file(path, what, limit):
    """The bytes of `path`, read only after check_regular_file's rules held for it."""
    descriptor = _open_checked(path, what, limit)
    try:
        chunks = []
        total = 0
        while True:
            chunk = os.read(descriptor, MIB)
            if not chunk:
                return b"".join(chunks)
            total += len(chunk)
            # The file may have grown since it was looked at.
            if limit is not None and total > limit:
                raise _refusal(path, what, f"grew past the {_size_text(limit)} accepted "
                                           "while it was read")
            chunks.append(chunk)
    except OSError as error:
        raise _refusal(path, what, f"cannot read: {error.strerror}") from None
    finally:
        os.close(descriptor)
