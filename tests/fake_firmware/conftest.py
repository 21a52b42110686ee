# SPDX-License-Identifier: MIT
"""Runs the shipped image on the fake firmware (build/fake_firmware/fake-firmware under
qemu-aarch64, in a bubblewrap sandbox as tools/fake-firmware runs it) and hands the tests
what came out: the console bytes and the record."""
import dataclasses
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess

import pefile
import pytest

FAKE_FIRMWARE = pathlib.Path(__file__).resolve().parents[2] / "build" / "fake_firmware" / "fake-firmware"
# Generous: qemu-user on a loaded CI machine; a run takes well under a second here.
RUN_TIMEOUT = 120
# The image's code runs in the fake firmware's process and can make system calls: every
# host path read-only, a /dev and a read-only /proc of its own, no network, no
# capabilities. The record is written through a descriptor opened out here.
SANDBOX = ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--remount-ro", "/proc",
           "--unshare-all", "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--"]


@dataclasses.dataclass
class Run:
    returncode: int
    console: bytes
    stderr: str
    events: list

    def of(self, kind):
        return [event for event in self.events if event["event"] == kind]

    @property
    def end(self):
        (end,) = self.of("end")
        return end

    @property
    def calls(self):
        """The firmware services called, OutputString left out, in order."""
        names = []
        for event in self.events:
            kind = event["event"]
            if kind == "OpenProtocol":
                names.append(f"open {event['protocol']}")
            elif kind == "LocateProtocol":
                names.append(f"locate {event['protocol']}")
            elif kind == "ConvertDevicePathToText":
                names.append(f"convert {event['path']}")
            elif kind == "FreePool":
                names.append(f"free {event['buffer']}")
            elif kind == "Exit":
                names.append("exit")
        return names

    @property
    def changed(self):
        (changed,) = self.of("changed")
        return changed["rvas"]

    def words(self):
        return {event["rva"]: event["value"] for event in self.of("word")}


@dataclasses.dataclass
class Layout:
    """Where the image's sections lie, from its own headers."""
    text_rva: int
    text_size: int
    data_rva: int
    data_size: int


@pytest.fixture(scope="session")
def fake_firmware():
    if not FAKE_FIRMWARE.is_file():
        pytest.fail(f"{FAKE_FIRMWARE} is missing: run the tests through `make test`")
    if shutil.which("qemu-aarch64") is None:
        pytest.fail("qemu-aarch64 is missing: install qemu-user (make test does)")
    if shutil.which("bwrap") is None:
        pytest.fail("bwrap is missing: install bubblewrap (make test does)")
    return FAKE_FIRMWARE


@pytest.fixture(scope="session")
def elf_path(image_path):
    """The ELF file the image was made from; the fake firmware finds the dynamic table
    through its SHT_DYNAMIC section and checks it against the image's bytes."""
    given = os.environ.get("FWREPORT_ELF")
    return pathlib.Path(given) if given else image_path.with_suffix(".elf")


@pytest.fixture(scope="session")
def layout(image_path):
    pe = pefile.PE(str(image_path), fast_load=True)
    sections = {section.Name.rstrip(b"\0").decode(): section for section in pe.sections}
    text, data = sections[".text"], sections[".data"]
    return Layout(text.VirtualAddress, text.Misc_VirtualSize, data.VirtualAddress, data.Misc_VirtualSize)


def run_fake_firmware(fake_firmware, image, record, args, sandbox=True):
    """sandbox=False runs it bare, only to show what the sandbox keeps from happening."""
    with open(record, "wb") as record_file:
        descriptor = record_file.fileno()
        command = [*(SANDBOX if sandbox else []), "qemu-aarch64", str(fake_firmware), "--quiet",
                   "--record-fd", str(descriptor), *args, str(image)]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, pass_fds=(descriptor,))
        try:
            stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    events = [json.loads(line) for line in record.read_text().splitlines()]
    return Run(process.returncode, stdout, stderr.decode(errors="replace"), events)


@pytest.fixture
def run_image(fake_firmware, image_path, elf_path, tmp_path):
    """run_image(*options, image=PATH) runs the image (the shipped one by default) in the
    sandbox."""
    count = 0

    def run(*args, image=None, sandbox=True):
        nonlocal count
        count += 1
        extra = ["--elf", str(elf_path)] if elf_path.is_file() else []
        return run_fake_firmware(fake_firmware, image or image_path, tmp_path / f"record{count}.jsonl",
                                 [*extra, *args], sandbox)

    return run


@pytest.fixture
def rogue_image(image_bytes, tmp_path):
    """rogue_image(*instructions, data=b"") is the shipped image with these instructions
    at its entry point (x0 the image handle, x1 the system table), followed by `data`."""
    entry = pefile.PE(data=image_bytes, fast_load=True).OPTIONAL_HEADER.AddressOfEntryPoint

    def make(*instructions, data=b"", name="rogue.efi"):
        image = bytearray(image_bytes)
        code = struct.pack(f"<{len(instructions)}I", *instructions) + data
        image[entry:entry + len(code)] = code
        path = tmp_path / name
        path.write_bytes(bytes(image))
        return path

    return make
