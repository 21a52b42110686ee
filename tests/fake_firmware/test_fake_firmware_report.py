# SPDX-License-Identifier: MIT
"""The shipped image run on the fake firmware through every path of its report: each
row sets up the firmware and gives the exact console transcript, the status the image
must hand to Exit and the firmware calls it must make, in order."""
import pytest

from fake_firmware_base import (ALL_CALLS, BOOT, EFI_INVALID_PARAMETER, EFI_NOT_FOUND,
                                EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_UNSUPPORTED, FILE, FIRMWARE,
                                HEAD, LOCATE, OPEN_DEVICE, OPEN_IMAGE, OPTIONS)

# id, firmware settings, console after HEAD, status given to Exit, calls
REPORT_PATHS = [
    ("every-step-succeeds", [], OPTIONS + FILE + BOOT, EFI_SUCCESS, ALL_CALLS),
    ("loaded-image-not-opened", ["--open-loaded-image-status", "EFI_UNSUPPORTED"],
     "Cannot open loaded image protocol\r\n", EFI_UNSUPPORTED, [OPEN_IMAGE, "exit"]),
    ("loaded-image-open-warns", ["--open-loaded-image-status", "EFI_WARN_UNKNOWN_GLYPH"],
     "Cannot open loaded image protocol\r\n", 1, [OPEN_IMAGE, "exit"]),
    ("no-device-path-to-text", ["--locate-status", "EFI_NOT_FOUND"],
     OPTIONS + "Cannot open device path to text protocol\r\n", EFI_NOT_FOUND, [OPEN_IMAGE, LOCATE, "exit"]),
    ("device-path-to-text-locate-warns", ["--locate-status", "EFI_WARN_BUFFER_TOO_SMALL"],
     OPTIONS + "Cannot open device path to text protocol\r\n", 4, [OPEN_IMAGE, LOCATE, "exit"]),
    ("file-path-not-converted", ["--file-path-text-null"],
     OPTIONS + "File path: Cannot convert device path to text\r\n", EFI_OUT_OF_RESOURCES,
     [OPEN_IMAGE, LOCATE, "convert file", "exit"]),
    ("boot-device-path-not-converted", ["--device-path-text-null"],
     OPTIONS + FILE + "Boot device: Cannot convert device path to text\r\n", EFI_OUT_OF_RESOURCES,
     [OPEN_IMAGE, LOCATE, "convert file", "free file", OPEN_DEVICE, "convert device", "exit"]),
    ("file-path-text-not-freed", ["--free-pool-status", "EFI_INVALID_PARAMETER"],
     OPTIONS + FILE + "Cannot free pool memory\r\n", EFI_INVALID_PARAMETER,
     [OPEN_IMAGE, LOCATE, "convert file", "free file", "exit"]),
    ("boot-device-text-free-warns", ["--free-pool-status", "EFI_SUCCESS,EFI_WARN_DELETE_FAILURE"],
     OPTIONS + FILE + BOOT + "Cannot free pool memory\r\n", 2, ALL_CALLS),
    ("no-device-handle", ["--no-device-handle"],
     OPTIONS + FILE + "Missing device handle\r\n", EFI_SUCCESS,
     [OPEN_IMAGE, LOCATE, "convert file", "free file", "exit"]),
    ("device-handle-without-device-path", ["--open-device-path-status", "EFI_UNSUPPORTED"],
     OPTIONS + FILE + "Missing device path for device handle\r\n", EFI_UNSUPPORTED,
     [OPEN_IMAGE, LOCATE, "convert file", "free file", OPEN_DEVICE, "exit"]),
    ("device-path-open-warns", ["--open-device-path-status", "EFI_WARN_WRITE_FAILURE"],
     OPTIONS + FILE + "Missing device path for device handle\r\n", 3,
     [OPEN_IMAGE, LOCATE, "convert file", "free file", OPEN_DEVICE, "exit"]),
    ("null-file-path", ["--no-file-path"],
     OPTIONS + "File path: <none>\r\n" + BOOT, EFI_SUCCESS,
     [OPEN_IMAGE, LOCATE, OPEN_DEVICE, "convert device", "free device", "exit"]),
    ("null-file-path-and-no-device-handle", ["--no-file-path", "--no-device-handle"],
     OPTIONS + "File path: <none>\r\nMissing device handle\r\n", EFI_SUCCESS, [OPEN_IMAGE, LOCATE, "exit"]),
    ("file-path-fails-before-device-handle", ["--file-path-text-null", "--no-device-handle"],
     OPTIONS + "File path: Cannot convert device path to text\r\n", EFI_OUT_OF_RESOURCES,
     [OPEN_IMAGE, LOCATE, "convert file", "exit"]),
]


def check_clean_run(run, layout):
    """The firmware saw no broken rule, and the image changed nothing of itself but its
    three globals in .data."""
    assert run.returncode == 0, run.stderr
    assert run.end["violations"] == 0
    assert len(run.changed) == 3
    assert all(layout.data_rva <= rva < layout.data_rva + layout.data_size for rva in run.changed)


@pytest.mark.parametrize("settings, tail, status, calls",
                         [row[1:] for row in REPORT_PATHS], ids=[row[0] for row in REPORT_PATHS])
def test_report_path(run_image, layout, settings, tail, status, calls):
    run = run_image(*FIRMWARE, *settings)
    check_clean_run(run, layout)
    assert run.console == (HEAD + tail).encode()
    assert run.end["how"] == "exit" and run.end["status"] == status
    assert run.calls == calls


def test_each_piece_is_its_own_output_call(run_image):
    """Prefix, value and line end go out as separate OutputString calls."""
    run = run_image(*FIRMWARE)
    assert [event["text"] for event in run.of("OutputString")] == [
        "Hello, world!\r\n",
        "Running on UEFI ", "2.7", "\r\n",
        "Firmware vendor: ", "Fake Vendor", "\r\n",
        "Firmware revision: ", "00010000", "\r\n",
        "Have ACPI 2.0 table\r\n",
        "Load options: ", "fwreport.efi -v", "\r\n",
        "File path: ", "\\EFI\\BOOT\\fwreport.efi", "\r\n",
        "Boot device: ", "PciRoot(0x0)/Pci(0x1,0x0)", "\r\n",
    ]


# Every row's options end at a page boundary followed by an inaccessible page, so a read
# past LoadOptionsSize faults.
LOAD_OPTIONS = [
    ("text", ["--load-options", r"fs0:\app.efi arg"], r"fs0:\app.efi arg"),
    ("text-beyond-ascii", ["--load-options", "gr\u00fc\u00df \u2603"], "gr\u00fc\u00df \u2603"),
    ("one-character-ending-at-the-page", ["--load-options", "x"], "x"),
    ("nul-inside-stops-the-text", ["--load-options-hex", "4100 4200 0000 4300 4400"], "AB"),
    ("size-shorter-than-the-text", ["--load-options", "abcdef", "--load-options-size", "6"], "abc"),
    ("no-nul-even-size", ["--load-options-hex", "4100 4200 4300"], "ABC"),
    ("no-nul-odd-size-drops-last-byte", ["--load-options-hex", "4100 4200 43"], "AB"),
    ("odd-size-with-nul", ["--load-options-hex", "4100 0000 42"], "A"),
    ("single-byte", ["--load-options-hex", "41"], ""),
    ("no-nul-longer-than-a-piece", ["--load-options-hex", "".join(f"{0x40 + i % 26:02x}00" for i in range(70))],
     "".join(chr(0x40 + i % 26) for i in range(70))),
    # A NUL as the first character is an empty text, however much follows it.
    ("nul-first-then-one-piece", ["--load-options-hex", "0000" + "4100" * 10], ""),
    ("nul-first-then-more-than-a-piece", ["--load-options-hex", "0000" + "4100" * 40], ""),
    ("nul-first-then-more-than-a-piece-and-an-odd-byte",
     ["--load-options-hex", "0000" + "4100" * 40 + "41"], ""),
    ("size-zero-pointer-set", ["--load-options", "abc", "--load-options-size", "0"], "<none>"),
    ("size-zero-pointer-at-inaccessible-page", ["--load-options-hex", ""], "<none>"),
    ("size-set-pointer-null", ["--load-options-null", "--load-options-size", "8"], "<none>"),
    ("size-zero-pointer-null", ["--load-options-null"], "<none>"),
]


@pytest.mark.parametrize("settings, shown", [row[1:] for row in LOAD_OPTIONS], ids=[row[0] for row in LOAD_OPTIONS])
def test_load_options(run_image, layout, settings, shown):
    run = run_image(*FIRMWARE, *settings)
    check_clean_run(run, layout)
    assert run.console == (HEAD + f"Load options: {shown}\r\n" + FILE + BOOT).encode()
    assert run.end["status"] == EFI_SUCCESS


def ucs2_hex(text):
    return text.encode("utf-16-le").hex()


LONG = "".join(chr(0x41 + i % 26) for i in range(70))
# The OutputString calls that print the options: a text that holds a NUL goes out in one
# call, up to its NUL; options with no NUL go out in pieces of at most 32 characters.
# (id, firmware settings, the text of each call between "Load options: " and its line end)
OPTION_PIECES = [
    ("text-longer-than-a-piece", ["--load-options", LONG], [LONG]),
    ("nul-in-the-last-character", ["--load-options-hex", ucs2_hex(LONG + "\0")], [LONG]),
    ("nul-in-the-last-character-then-an-odd-byte",
     ["--load-options-hex", ucs2_hex(LONG + "\0") + "41"], [LONG]),
    ("nul-in-the-middle", ["--load-options-hex", ucs2_hex(LONG[:40] + "\0" + LONG[40:])],
     [LONG[:40]]),
    ("text-of-one-piece-and-one-more", ["--load-options", LONG[:33]], [LONG[:33]]),
    ("empty-text", ["--load-options", ""], [""]),
    ("nul-first-then-more-than-a-piece", ["--load-options-hex", ucs2_hex("\0" + LONG)], [""]),
    ("nul-starting-the-second-piece", ["--load-options-hex", ucs2_hex(LONG[:32] + "\0" + LONG)],
     [LONG[:32]]),
    ("no-nul-one-piece", ["--load-options-hex", ucs2_hex(LONG[:32])], [LONG[:32]]),
    ("no-nul-one-piece-and-one-more", ["--load-options-hex", ucs2_hex(LONG[:33])],
     [LONG[:32], LONG[32]]),
    ("no-nul-three-pieces", ["--load-options-hex", ucs2_hex(LONG)],
     [LONG[:32], LONG[32:64], LONG[64:]]),
    ("no-nul-two-pieces-and-an-odd-byte", ["--load-options-hex", ucs2_hex(LONG[:64]) + "41"],
     [LONG[:32], LONG[32:64]]),
]


@pytest.mark.parametrize("settings, pieces", [row[1:] for row in OPTION_PIECES],
                         ids=[row[0] for row in OPTION_PIECES])
def test_load_options_go_out_in_the_pieces_they_promise(run_image, layout, settings, pieces):
    run = run_image(*FIRMWARE, *settings)
    check_clean_run(run, layout)
    calls = [event["text"] for event in run.of("OutputString")]
    start = calls.index("Load options: ") + 1
    end = calls.index("File path: ")
    shown = calls[start:end]
    assert shown == [*pieces, "\r\n"], f"calls of {[len(text) for text in shown]} characters"


def efi_revision(major, minor):
    """EFI_<major>_<minor>_SYSTEM_TABLE_REVISION as the UEFI specification defines it."""
    return major << 16 | minor


# --revision as written, the Hdr.Revision it stands for (EFI_2_70_SYSTEM_TABLE_REVISION is
# 2.70, EFI_2_100 is 2.100, EFI_1_02 is 1.02) and the revision the report then shows.
REVISIONS = [
    ("2.7", efi_revision(2, 70), "2.7"),
    ("2.3.1", efi_revision(2, 31), "2.3.1"),
    ("2.10", efi_revision(2, 100), "2.10"),
    ("2.11", efi_revision(2, 110), "2.11"),
    ("1.1", efi_revision(1, 10), "1.1"),
    ("1.0.2", efi_revision(1, 2), "1.0.2"),
    ("1.02", efi_revision(1, 2), "1.0.2"),
    ("2.0", efi_revision(2, 0), "2.0"),
    ("2.00", efi_revision(2, 0), "2.0"),
    ("2.0.5", efi_revision(2, 5), "2.0.5"),
    ("0.0", efi_revision(0, 0), "0.0"),
    ("65535.6553.5", efi_revision(65535, 65535), "65535.6553.5"),
    ("2.70", efi_revision(2, 700), "2.70"),  # not EFI_2_70: the report writes 2.70 as 2.7
    ("0x0002001F", efi_revision(2, 31), "2.3.1"),
    ("131142", efi_revision(2, 70), "2.7"),
]


@pytest.mark.parametrize("revision, value, shown", REVISIONS, ids=[row[0] for row in REVISIONS])
def test_revision_is_read_as_the_report_writes_it(run_image, revision, value, shown):
    run = run_image(*FIRMWARE, "--revision", revision)
    assert run.returncode == 0, run.stderr
    assert run.of("load")[0]["revision"] == value
    assert f"\r\nRunning on UEFI {shown}\r\n".encode() in run.console


IDENTITY = [
    ("0x00010000", "00010000", "EDK II"),
    ("0x20230100", "20230100", "Das U-Boot"),
    ("1", "00000001", "\u00dcberfirma \u2603"),
    ("0xffffffff", "ffffffff", "x"),
    ("0xDEADBEEF", "deadbeef", ""),
    ("0", "00000000", "V"),
    ("0x0a0b0c0d", "0a0b0c0d", "V"),
    ("0x80000000", "80000000", "V"),
    ("0x7fffffff", "7fffffff", "V"),
]


@pytest.mark.parametrize("firmware_revision, hex_text, vendor", IDENTITY, ids=[row[0] for row in IDENTITY])
def test_firmware_identity(run_image, firmware_revision, hex_text, vendor):
    run = run_image(*FIRMWARE, "--firmware-revision", firmware_revision, "--vendor", vendor, "--tables", "none")
    assert run.returncode == 0, run.stderr
    assert run.console.startswith(
        f"Hello, world!\r\nRunning on UEFI 2.7\r\nFirmware vendor: {vendor}\r\n"
        f"Firmware revision: {hex_text}\r\nLoad options: ".encode())


DTB, ACPI, SMBIOS = "Have device tree\r\n", "Have ACPI 2.0 table\r\n", "Have SMBIOS table\r\n"
TABLES = [
    ("none", "none", ""),
    ("devicetree", "dtb", DTB),
    ("firmware-order-not-guid-order", "smbios,acpi10,smbios3,acpi20", SMBIOS + ACPI),
    ("all-three-reversed", "smbios,acpi20,dtb", SMBIOS + ACPI + DTB),
    ("duplicates-print-twice", "acpi20,dtb,acpi20", ACPI + DTB + ACPI),
    ("only-unknown-guids", "acpi10,smbios3,01234567-89ab-cdef-0123-456789abcdef", ""),
    ("guids-differing-in-one-byte", "8868e871-e4f1-11d3-bc22-0080c73c8880,9868e871-e4f1-11d3-bc22-0080c73c8881,"
                                    "b1b621d5-f19c-41a5-830b-d9152c69aae1", ""),
]


@pytest.mark.parametrize("tables, lines", [row[1:] for row in TABLES], ids=[row[0] for row in TABLES])
def test_configuration_tables(run_image, tables, lines):
    """The configuration table ends at an inaccessible page and its vendor tables are
    inaccessible: reading past the last entry or into a table faults."""
    run = run_image(*FIRMWARE, "--tables", tables)
    assert run.returncode == 0, run.stderr
    head = HEAD.replace(ACPI, "")
    assert run.console == (head + lines + OPTIONS + FILE + BOOT).encode()


EXIT_RETURNS = [
    ("success", [], EFI_SUCCESS),
    ("no-device-handle", ["--no-device-handle"], EFI_SUCCESS),
    ("no-device-path-to-text", ["--locate-status", "EFI_NOT_FOUND"], EFI_NOT_FOUND),
    ("warning", ["--open-loaded-image-status", "EFI_WARN_DELETE_FAILURE"], 2),
]


@pytest.mark.parametrize("settings, status", [row[1:] for row in EXIT_RETURNS], ids=[row[0] for row in EXIT_RETURNS])
def test_exit_that_returns(run_image, settings, status):
    """Exit returns EFI_INVALID_PARAMETER here: the image must return the status it
    passed to Exit, not that one, and call nothing more."""
    run = run_image(*FIRMWARE, *settings, "--exit-returns")
    assert run.returncode == 0, run.stderr
    assert run.calls[-1] == "exit"
    assert run.end["status"] == status and run.end["returned"] == status


# High bases stay below 0x7f00_0000_0000, where Linux maps qemu-aarch64 and its 1 GiB code
# buffer at a random place: a base there is sometimes taken already.
LOAD_ADDRESSES = [0x40000000, 0x100000000, 0x5_0000_3000, 0x3f1234567000]


@pytest.mark.parametrize("base", LOAD_ADDRESSES, ids=hex)
def test_runs_at_any_4k_aligned_address(run_image, layout, base):
    run = run_image(*FIRMWARE, "--base", hex(base))
    check_clean_run(run, layout)
    assert run.of("load")[0]["base"] == base
    assert run.console == (HEAD + OPTIONS + FILE + BOOT).encode()
    assert run.end["status"] == EFI_SUCCESS and run.calls == ALL_CALLS
