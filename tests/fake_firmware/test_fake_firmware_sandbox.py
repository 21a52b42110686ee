# SPDX-License-Identifier: MIT
"""The image's code runs inside the fake firmware's process, so an image can make real
system calls (svc #0). Images that try to create a file, or to reach the network, show
that the sandbox the tests and tools/fake-firmware run it in lets neither happen. The
same image run bare shows that the attempt itself works."""
import errno
import subprocess

import pytest

# AArch64 Linux system call numbers (asm-generic/unistd.h).
MKDIRAT, OPENAT, SOCKET, CONNECT = 34, 56, 198, 203
AT_FDCWD = -100
O_WRONLY_CREAT = 0o1 | 0o100
AF_INET, SOCK_DGRAM = 2, 2
SVC_0, RET = 0xD4000001, 0xD65F03C0


def movz(rd, value):
    """MOVZ Xd, #value"""
    return 0xD2800000 | value << 5 | rd


def movn(rd, value):
    """MOVN Xd, #value: Xd = ~value"""
    return 0x92800000 | value << 5 | rd


def adr(rd, offset):
    """ADR Xd, .+offset"""
    return 0x10000000 | (offset & 3) << 29 | (offset >> 2) << 5 | rd


def status_of(result):
    """What a negative system call result looks like as the status the entry returns."""
    return result % 2**64


def create_at(call, path, mode_register_values):
    """Instructions and data for call(AT_FDCWD, path, ...); the entry point returns its
    result."""
    setup = [movn(0, -AT_FDCWD - 1), None, *mode_register_values, movz(8, call), SVC_0, RET]
    setup[1] = adr(1, 4 * (len(setup) - 1))
    return setup, str(path).encode() + b"\0"


CREATIONS = [
    ("mkdirat", lambda path: create_at(MKDIRAT, path, [movz(2, 0o755)])),
    ("openat-create", lambda path: create_at(OPENAT, path, [movz(2, O_WRONLY_CREAT), movz(3, 0o644)])),
]


@pytest.mark.parametrize("make_call", [row[1] for row in CREATIONS], ids=[row[0] for row in CREATIONS])
def test_image_creates_nothing_on_the_host(run_image, rogue_image, tmp_path, make_call):
    target = tmp_path / "made-by-the-image"
    instructions, data = make_call(target)
    image = rogue_image(*instructions, data=data)

    sandboxed = run_image(image=image)
    assert sandboxed.returncode == 0, sandboxed.stderr
    assert sandboxed.end["returned"] == status_of(-errno.EROFS)
    assert not target.exists()

    bare = run_image(image=image, sandbox=False)
    assert bare.end["returned"] < 2**63 and target.exists()  # 0, or the new descriptor


def test_image_creates_nothing_through_the_command(repo_root, rogue_image, tmp_path):
    target = tmp_path / "made-by-the-image"
    instructions, data = create_at(MKDIRAT, target, [movz(2, 0o755)])
    image = rogue_image(*instructions, data=data)
    tool = repo_root / "tools" / "fake-firmware"
    run = subprocess.run([tool, image], capture_output=True, text=True, timeout=120)
    assert "without calling Exit" in run.stderr
    assert not target.exists()


def test_image_has_no_network(run_image, rogue_image):
    """socket(AF_INET, SOCK_DGRAM), then connect to 192.0.2.1:53 (a documentation
    address): with no network at all there is no route to it. A UDP connect sends
    nothing, so the bare run is not made."""
    sockaddr = (AF_INET).to_bytes(2, "little") + (53).to_bytes(2, "big") + bytes([192, 0, 2, 1]) + bytes(8)
    instructions = [movz(0, AF_INET), movz(1, SOCK_DGRAM), movz(2, 0), movz(8, SOCKET), SVC_0,
                    None, movz(2, len(sockaddr)), movz(8, CONNECT), SVC_0, RET]
    instructions[5] = adr(1, 4 * (len(instructions) - 5))
    run = run_image(image=rogue_image(*instructions, data=sockaddr))
    assert run.returncode == 0, run.stderr
    assert run.end["returned"] == status_of(-errno.ENETUNREACH)
