# SPDX-License-Identifier: MIT
"""tools/fwtools/files/input_files.py, the one rule every tool applies to the files it is given: a
regular file of a size such a file can have, checked before a byte is read, or one line
that says what the path is instead."""
import os
import pathlib
import resource
import signal
import socket
import stat
import subprocess
import tempfile
import threading

import pytest

from fwtools.files import input_files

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


def test_a_file_that_grows_after_the_look_is_refused_while_it_is_read(tmp_path, monkeypatch):
    """The size looked at is only where reading starts: a file that another writer grows
    past the limit after the look is refused once the bytes read pass it."""
    path = tmp_path / "key"
    path.write_bytes(b"key bytes")
    real_fstat = os.fstat

    def looked_at_then_grown(descriptor):
        status = real_fstat(descriptor)
        writer = threading.Thread(target=lambda: path.write_bytes(bytes(4 * LIMIT)))
        writer.start()
        writer.join()
        return status

    monkeypatch.setattr(input_files.os, "fstat", looked_at_then_grown)
    with pytest.raises(input_files.InputFileError) as refusal:
        input_files.read_regular_file(path, "KEY", LIMIT)
    assert str(refusal.value) == (f"KEY {path}: grew past the {LIMIT} bytes accepted while it "
                                  "was read")


REPO = pathlib.Path(__file__).resolve().parents[2]
TOOLS = REPO / "tools"
PYTHON = "/usr/bin/python3"
IMAGE = REPO / "build" / "fwreport.efi"
KEY = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
CERT = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem")
# A regular file whose size reads as 0 and whose bytes never end (8 for each page of the
# reader's address space).
GROWING = "/proc/self/pagemap"
# A file the fake firmware's own /proc holds that reads longer than its size of 0 (the
# emulator it runs under shows an empty /proc/self/pagemap).
FAKE_FIRMWARE_GROWING = "/proc/cpuinfo"
GREW_64 = f"{GROWING}: grew past the 64 MiB accepted while it was read"
GREW_1 = f"{GROWING}: grew past the 1 MiB accepted while it was read"


def sign(folder, image=IMAGE, key=KEY, cert=CERT, password=None):
    return [PYTHON, TOOLS / "sign-image", "--key", key, "--cert", cert,
            *(["--key-password-file", password] if password else []), image,
            folder / "signed.efi"]


def bound_memory_and_files():
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))


# (id, command in a folder of the test's own, exit status, the one line it prints)
TOOL_READS = [
    ("check_image", lambda folder: [PYTHON, TOOLS / "check_image.py", GROWING], 2,
     f"check_image: {GREW_64}"),
    ("check_link", lambda folder: [PYTHON, TOOLS / "check_link.py", GROWING], 2,
     f"check_link: {GREW_64}"),
    ("sign-image-image", lambda folder: sign(folder, image=GROWING), 1,
     f"sign-image: image {GREW_64}"),
    ("sign-image-key", lambda folder: sign(folder, key=GROWING), 1, f"sign-image: KEY {GREW_1}"),
    ("sign-image-cert", lambda folder: sign(folder, cert=GROWING), 1, f"sign-image: CERT {GREW_1}"),
    ("sign-image-password", lambda folder: sign(folder, password=GROWING), 1,
     f"sign-image: KEY_PASSWORD_FILE {GREW_1}"),
    ("make-esp-image", lambda folder: [PYTHON, TOOLS / "make-esp-image", GROWING,
                                       folder / "disk.img"], 1,
     f"make-esp-image: EFI image {GREW_64}"),
    ("lava-jobs", lambda folder: [PYTHON, TOOLS / "lava-jobs", folder / "lava", "--artifacts-url",
                                  "https://lab.example/fwreport", "--image", GROWING], 1,
     f"lava-jobs: EFI image {GREW_64}"),
    *[(f"run-firmware-{setup_name}",
       lambda folder, setup_name=setup_name: [PYTHON, TOOLS / "run-firmware", "--firmware", setup_name,
                                          "--image", GROWING], 2,
       f"run-firmware: image {GREW_64}")
      for setup_name in ("edk2", "edk2-kernel", "uboot", "rpi3-bootefi", "disk", "boot-entry")],
    ("fake-firmware-image", lambda folder: [TOOLS / "fake-firmware", FAKE_FIRMWARE_GROWING], 1,
     f"fake-firmware: cannot read {FAKE_FIRMWARE_GROWING}: it changed while it was read"),
    ("fake-firmware-elf", lambda folder: [TOOLS / "fake-firmware", "--dynamic", "RELASZ=0",
                                          "--elf", FAKE_FIRMWARE_GROWING, IMAGE], 1,
     f"fake-firmware: cannot read {FAKE_FIRMWARE_GROWING}: it changed while it was read (the "
     "dynamic table's place is read from it; give --elf or --dynamic-rva)"),
]


@pytest.mark.parametrize("command, status, line", [case[1:] for case in TOOL_READS],
                         ids=[case[0] for case in TOOL_READS])
def test_every_tool_stops_reading_a_file_that_grows_past_its_limit(command, status, line,
                                                                   tmp_path):
    (tmp_path / "tmp").mkdir()
    arguments = command(tmp_path)
    # A tool that reads on past the limit must not take the machine's memory or disk
    # with it: it then fails here on a limit of the test's own.
    bounded = None if arguments[0] == TOOLS / "fake-firmware" else bound_memory_and_files
    done = subprocess.run(arguments, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL, preexec_fn=bounded,
                          env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")))
    assert (done.returncode, done.stdout, done.stderr) == (status, "", line + "\n")
    assert list((tmp_path / "tmp").iterdir()) == []
