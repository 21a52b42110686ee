"""tools/input_files.py, the one rule every tool applies to the files it is given: a
regular file of a size such a file can have, checked before a byte is read, or one line
that says what the path is instead."""
import os
import pathlib
import signal
import socket
import stat
import sys
import tempfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent.parent / "tools"))
import input_files  # noqa: E402

LIMIT = 1000


def regular(path):
    path.write_bytes(b"key bytes")
    return path


def exactly_at_limit(path):
    path.write_bytes(bytes(LIMIT))
    return path


def link_to_regular(path):
    regular(path.with_name("target"))
    path.symlink_to("target")
    return path


def directory(path):
    path.mkdir()
    return path


def link_to_directory(path):
    path.with_name("folder").mkdir()
    path.symlink_to("folder")
    return path


def named_pipe(path):
    os.mkfifo(path)
    return path


def null_device(path):
    return pathlib.Path("/dev/null")


def zero_device(path):
    return pathlib.Path("/dev/zero")


def one_byte_over(path):
    path.write_bytes(bytes(LIMIT + 1))
    return path


def missing(path):
    return path


def below_a_file(path):
    regular(path)
    return path / "key"


def dangling_link(path):
    path.symlink_to("nowhere")
    return path


FILES = [
    # (make the path, its bytes or None, the reason in the refusal)
    (regular, b"key bytes", None),
    (exactly_at_limit, bytes(LIMIT), None),
    (link_to_regular, b"key bytes", None),
    (directory, None, "is a directory, not a file"),
    (link_to_directory, None, "is a directory, not a file"),
    (named_pipe, None, "is a named pipe, not a file"),
    (null_device, None, "is a character device, not a file"),
    (zero_device, None, "is a character device, not a file"),
    (one_byte_over, None, f"is {LIMIT + 1} bytes, more than the {LIMIT} bytes accepted"),
    (missing, None, "no such file"),
    (below_a_file, None, "no such file"),
    (dangling_link, None, "no such file"),
]


@pytest.mark.parametrize("make, contents, reason", FILES, ids=[make.__name__ for make, _, _ in FILES])
def test_only_regular_files_within_the_limit_are_read(tmp_path, make, contents, reason):
    path = make(tmp_path / "input")
    if reason is None:
        assert input_files.read_regular_file(path, "KEY", LIMIT) == contents
        input_files.check_regular_file(path, "KEY", LIMIT)
        return
    for check in (input_files.read_regular_file, input_files.check_regular_file):
        with pytest.raises(input_files.InputFileError) as refusal:
            check(path, "KEY", LIMIT)
        assert str(refusal.value) == f"KEY {path}: {reason}"


def test_a_socket_is_refused(tmp_path):
    # A socket's path must be short; tmp_path may be too long for one.
    folder = tempfile.mkdtemp(prefix="sock-", dir="/tmp")
    path = os.path.join(folder, "s")
    server = socket.socket(socket.AF_UNIX)
    try:
        server.bind(path)
        with pytest.raises(input_files.InputFileError, match=r"^CERT .*/s: is a socket, not a file$"):
            input_files.read_regular_file(path, "CERT", LIMIT)
    finally:
        server.close()
        os.unlink(path)
        os.rmdir(folder)


def test_the_limits_and_their_lines(tmp_path):
    """An image may be 64 MiB and a key 1 MiB, not a byte more; no limit takes any size.
    The files are sparse, so they cost no disk."""
    image, key = tmp_path / "image.efi", tmp_path / "signer.key"
    for path, size in ((image, 64 * 1024 * 1024), (key, 1024 * 1024)):
        with open(path, "wb") as file:
            file.truncate(size)
    input_files.check_regular_file(image, "image", input_files.IMAGE_LIMIT)
    input_files.check_regular_file(key, "KEY", input_files.SMALL_FILE_LIMIT)
    for path, limit, text in ((image, input_files.IMAGE_LIMIT, "64 MiB"),
                              (key, input_files.SMALL_FILE_LIMIT, "1 MiB")):
        with open(path, "ab") as file:
            file.write(b"\0")
        with pytest.raises(input_files.InputFileError) as refusal:
            input_files.check_regular_file(path, "", limit)
        assert str(refusal.value) == (f"{path}: is {path.stat().st_size} bytes, "
                                      f"more than the {text} accepted")
        input_files.check_regular_file(path, "disk image", None)


def test_a_pipe_put_in_place_after_the_first_look_is_refused_without_blocking(tmp_path, monkeypatch):
    """Only the look at the opened descriptor counts: a path that looked like a regular
    file and is a named pipe by the time it is opened is still refused, and opening the
    pipe does not wait for a writer."""
    looked_at = regular(tmp_path / "looked-at")
    pipe = named_pipe(tmp_path / "pipe")
    real_stat = os.stat
    monkeypatch.setattr(input_files.os, "stat",
                        lambda path, *args, **kwargs: real_stat(looked_at, *args, **kwargs))

    def hung(number, frame):
        raise AssertionError("opening the named pipe blocked")

    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(60)
    try:
        with pytest.raises(input_files.InputFileError, match="is a named pipe, not a file"):
            input_files.read_regular_file(pipe, "KEY", LIMIT)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    assert stat.S_ISFIFO(real_stat(pipe).st_mode)
