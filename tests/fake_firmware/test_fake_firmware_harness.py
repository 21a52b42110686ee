# SPDX-License-Identifier: MIT
"""The fake firmware's own checks: images that misbehave in one known way, made from
the shipped image by replacing the code at its entry point with a few instructions,
must make it fail with the right message and exit code; files it must not load are
refused with one line."""
import os
import pathlib
import socket
import struct
import subprocess

import pefile
import pytest

BOOT_SERVICES, CON_OUT, FIRMWARE_VENDOR = 0x60, 0x40, 0x18  # offsets in EFI_SYSTEM_TABLE


def ldr(rt, rn, offset):
    """LDR Xt, [Xn, #offset]"""
    return 0xF9400000 | (offset // 8) << 10 | rn << 5 | rt


def mov(rd, rm):
    """MOV Xd, Xm"""
    return 0xAA0003E0 | rm << 16 | rd


BR_X9, RET, HANG = 0xD61F0120, 0xD65F03C0, 0x14000000


def call_boot_service(offset):
    return [ldr(8, 1, BOOT_SERVICES), ldr(9, 8, offset), BR_X9]


# Offsets in EFI_BOOT_SERVICES (UEFI specification, section 4.4).
FORBIDDEN = [("AllocatePool", 0x40), ("HandleProtocol", 0x98), ("CloseProtocol", 0x120),
             ("ExitBootServices", 0xE8), ("CreateEventEx", 0x170)]


@pytest.mark.parametrize("service, offset", FORBIDDEN, ids=[row[0] for row in FORBIDDEN])
def test_forbidden_boot_service_stops_the_run(run_image, rogue_image, service, offset):
    run = run_image(image=rogue_image(*call_boot_service(offset)))
    assert run.returncode == 3
    assert f"fake-firmware: image called boot service {service}, which it must not use" in run.stderr
    assert run.of("forbidden") == [{"event": "forbidden", "kind": "boot service", "service": service}]


def test_forbidden_console_service_stops_the_run(run_image, rogue_image):
    clear_screen = 0x30
    run = run_image(image=rogue_image(ldr(8, 1, CON_OUT), mov(0, 8), ldr(9, 8, clear_screen), BR_X9))
    assert run.returncode == 3
    assert "image called ConOut service ClearScreen, which it must not use" in run.stderr


def test_output_on_another_instance_is_a_violation(run_image, rogue_image):
    """OutputString(SystemTable, SystemTable->FirmwareVendor): the text still shows."""
    image = rogue_image(ldr(8, 1, CON_OUT), mov(0, 1), ldr(1, 1, FIRMWARE_VENDOR), ldr(9, 8, 8), BR_X9)
    run = run_image("--vendor", "V", image=image)
    assert run.returncode == 2
    assert run.console == b"V"
    assert "not on the ConOut the firmware handed over" in run.of("violation")[0]["message"]


def test_freeing_foreign_memory_is_a_violation(run_image, rogue_image):
    free_pool = 0x48
    run = run_image(image=rogue_image(ldr(8, 1, BOOT_SERVICES), mov(0, 1), ldr(9, 8, free_pool), BR_X9))
    assert run.returncode == 2
    assert "which is no text that ConvertDevicePathToText handed out" in run.stderr


def test_fault_names_what_was_touched(run_image, rogue_image):
    """Reading the runtime services table, which the firmware made inaccessible."""
    runtime_services = 0x58
    run = run_image(image=rogue_image(ldr(8, 1, runtime_services), ldr(0, 8, 0), RET))
    assert run.returncode == 4
    (fault,) = run.of("fault")
    assert fault["signal"] == "SIGSEGV" and fault["where"] == "RuntimeServices"
    assert fault["pc_where"].startswith("image RVA 0x1004")


def test_hanging_image_is_stopped(run_image, rogue_image):
    run = run_image("--timeout", "1", image=rogue_image(HANG))
    assert run.returncode == 5
    assert "did not end within 1 seconds" in run.stderr


def test_returning_without_exit_is_recorded(run_image, rogue_image):
    run = run_image(image=rogue_image(0xD28000A0, RET))  # mov x0, #5; ret
    assert run.returncode == 0
    assert run.end == {"event": "end", "how": "return", "status": 5, "returned": 5, "violations": 0}


def patched(image_bytes, offset, fmt, value):
    data = bytearray(image_bytes)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def section_characteristics(image_bytes, name):
    pe = pefile.PE(data=image_bytes, fast_load=True)
    (section,) = [s for s in pe.sections if s.Name.rstrip(b"\0") == name]
    return section.get_file_offset() + 36


REFUSED = [
    ("not-pe", lambda image: b"\x7fELF" + image[4:], "no MZ header"),
    ("truncated", lambda image: image[:0x80], "no PE signature"),
    ("x86-64", lambda image: patched(image, 0x44, "<H", 0x8664), "not ARM64"),
    ("efi-driver", lambda image: patched(image, 0x58 + 68, "<H", 11), "not an EFI application"),
    ("writable-code", lambda image: patched(image, section_characteristics(image, b".text"), "<I", 0xE0000020),
     "both writable and executable"),
]


@pytest.mark.parametrize("damage, message", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_refuses_what_is_not_such_an_image(run_image, image_bytes, tmp_path, damage, message):
    path = tmp_path / "damaged.efi"
    path.write_bytes(damage(image_bytes))
    run = run_image(image=path)
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1 and message in run.stderr and "fake-firmware: " in run.stderr


@pytest.mark.parametrize("base", ["0x40000800", "0x800000000000", "0"])
def test_refuses_a_load_address_it_cannot_honour(run_image, base):
    run = run_image("--base", base)
    assert run.returncode == 1 and run.stderr.count("\n") == 1


@pytest.mark.parametrize("args, message", [
    (["--dynamic", "RELA=0x1f00", "--dynamic-rva", "0x100"], "no dynamic table can lie"),
    (["--dynamic", "RELA=0x1f00", "--rela-rva", "0x1000", "--rela", "0x2100,0x403,0"], "overwrite image contents"),
    (["--rela", "0x2100,0x403,0"], "--rela needs --rela-rva"),
    *[(["--revision", text], "bad value for --revision")
      for text in ["2.x", "2.", ".7", "2.3.10", "02.7", "2.05.1", "2.003", "1.2.3.4", "65535.6553.6", "65536.0",
                   "2.-1", "0x1.2"]],
    (["--record", "a", "--record-fd", "3"], "not both"),
])
def test_refuses_bad_settings(run_image, args, message):
    run = run_image(*args)
    assert run.returncode == 1 and message in run.stderr


def test_elf_file_of_another_image_is_refused(run_image, tmp_path, elf_path):
    """The dynamic table's place is taken from the ELF file only when the bytes there
    match the image's."""
    if not elf_path.is_file():
        pytest.skip("no ELF file next to the image")
    elf = bytearray(elf_path.read_bytes())
    table, entry_size, count = struct.unpack_from("<Q", elf, 0x28)[0], *struct.unpack_from("<HH", elf, 0x3A)
    for i in range(count):
        kind, = struct.unpack_from("<I", elf, table + i * entry_size + 4)
        if kind == 6:  # SHT_DYNAMIC
            offset, = struct.unpack_from("<Q", elf, table + i * entry_size + 0x18)
            elf[offset + 8] ^= 0xFF
    other = tmp_path / "other.elf"
    other.write_bytes(bytes(elf))
    run = run_image("--dynamic", "RELASZ=0", "--elf", str(other))
    assert run.returncode == 1 and "does not belong to this image" in run.stderr


def test_command_for_people(repo_root, image_path):
    tool = repo_root / "tools" / "fake-firmware"
    help_text = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=120)
    assert help_text.returncode == 0 and "--load-options" in help_text.stdout
    run = subprocess.run([tool, "--quiet", "--no-device-handle", str(image_path)], capture_output=True, timeout=120)
    assert run.returncode == 0 and run.stdout.endswith(b"Missing device handle\r\n")
    bad = subprocess.run([tool, "--base", "0x123"], capture_output=True, text=True, timeout=120)
    assert bad.returncode == 1 and bad.stderr.count("\n") == 1 and "Traceback" not in bad.stderr


@pytest.fixture
def odd_files(tmp_path, tmp_path_factory):
    """One file of each kind the firmware must refuse before it reads a byte, and what
    the refusal calls it."""
    directory = tmp_path / "directory"
    directory.mkdir()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A socket's path must be short: a directory of its own, near the top.
    socket_path = tmp_path_factory.mktemp("s") / "socket"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(socket_path))
    too_large = tmp_path / "too-large.efi"
    with open(too_large, "wb") as file:
        file.truncate((64 << 20) + 1)
    yield {"directory": (directory, "it is a directory"), "fifo": (fifo, "it is a pipe"),
           "device": (pathlib.Path("/dev/zero"), "it is a device"), "socket": (socket_path, "it is a socket"),
           "too-large": (too_large, "67108865 bytes, more than the 64 MiB")}
    listener.close()


ODD_KINDS = ["directory", "fifo", "device", "socket", "too-large"]
# How each file option is given; the ELF file is read only when the dynamic table's
# place is looked up in it.
FILE_ROLES = {
    "image": lambda path: ([], path),
    "elf": lambda path: (["--dynamic", "RELASZ=0", "--elf", str(path)], None),
}


@pytest.mark.parametrize("role", FILE_ROLES)
@pytest.mark.parametrize("kind", ODD_KINDS)
def test_odd_file_is_refused_before_it_is_read(run_image, odd_files, role, kind):
    """A pipe with no writer would block a reader forever and /dev/zero never ends: the
    run returning at all shows neither was read."""
    path, message = odd_files[kind]
    args, image = FILE_ROLES[role](path)
    run = run_image(*args, image=image)
    assert run.returncode == 1
    assert run.stderr == run.stderr.splitlines()[0] + "\n"
    assert f"fake-firmware: refusing {path}: {message}" in run.stderr


@pytest.mark.parametrize("kind", ["directory", "fifo", "device", "socket"])
def test_odd_record_file_is_refused(fake_firmware, image_path, odd_files, kind):
    path, message = odd_files[kind]
    run = subprocess.run(["qemu-aarch64", fake_firmware, "--record", path, image_path],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"fake-firmware: refusing the record {path}: {message}, not a regular file\n"


def test_record_descriptor_must_be_a_file_or_pipe(fake_firmware, image_path):
    with open("/dev/null", "wb") as device:
        run = subprocess.run(["qemu-aarch64", fake_firmware, "--record-fd", str(device.fileno()), image_path],
                             capture_output=True, text=True, timeout=120, pass_fds=(device.fileno(),))
    assert run.returncode == 1
    assert run.stderr.endswith("is a device, not a regular file or a pipe\n") and run.stderr.count("\n") == 1


@pytest.mark.parametrize("instructions, status", [([], 0), ([ldr(8, 1, 0x58), ldr(0, 8, 0), RET], 4)],
                         ids=["clean-run", "faulting-image"])
def test_record_file_is_put_in_place_whole(fake_firmware, rogue_image, image_path, tmp_path, instructions, status):
    """The record is written under a name of its own and renamed into place when the run
    ends, even when the image faults."""
    image = rogue_image(*instructions) if instructions else image_path
    directory = tmp_path / "records"
    directory.mkdir()
    record = directory / "run.jsonl"
    run = subprocess.run(["qemu-aarch64", fake_firmware, "--quiet", "--record", record, image],
                         capture_output=True, timeout=120)
    assert run.returncode == status
    assert [path.name for path in directory.iterdir()] == ["run.jsonl"]
    assert record.read_text().splitlines()[0].startswith('{"event": "load"')
