"""The image checker on the built image, on broken copies of it and on files that are no
image at all; and a second opinion on the built image from pefile."""
import os
import random
import re
import struct
import subprocess

import pefile
import pytest

PYTHON = "/usr/bin/python3"
SECTION_TABLE = 0xF8
DT_RELA, DT_RELASZ, DT_DEBUG = 7, 8, 21


def run_checker(repo_root, *args):
    return subprocess.run([PYTHON, str(repo_root / "tools/check_image.py"), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def put32(data, offset, value):
    struct.pack_into("<I", data, offset, value)


def section_field(index, offset):
    return SECTION_TABLE + 40 * index + offset


def data_rva(data):
    return u32(data, section_field(2, 12))


def dynamic_null_offset(data):
    """The DT_NULL entry of the dynamic table, found without the checker: the table is the
    last thing in .text, and its last entry before DT_NULL has a nonzero value."""
    end = data_rva(data)
    last = max(i for i in range(0x1000, end) if data[i])
    null = (last + 8) // 8 * 8
    assert data[null:null + 16] == bytes(16), "expected DT_NULL after the last nonzero byte"
    return null


def set_dll_characteristics(data):
    struct.pack_into("<H", data, 0x9E, 0x0140)


def set_relocs_stripped(data):
    struct.pack_into("<H", data, 0x56, 0x022F)


def set_sixteen_directories(data):
    put32(data, 0xC4, 16)


def set_optional_header_size(data):
    struct.pack_into("<H", data, 0x54, 0xF0)


def break_nop_word(data):
    put32(data, 0x800, 0)


def break_last_nop_word(data):
    put32(data, 0xFFC, 0xD503201E)


def set_import_directory(data):
    put32(data, 0xD0, 0x1000)


def set_base_relocation_size(data):
    put32(data, 0xF4, 8)


def make_text_writable(data):
    put32(data, section_field(1, 36), 0xE0000020)


def move_data_file_offset(data):
    put32(data, section_field(2, 20), data_rva(data) + 0x200)


def set_data_unpadded_size(data):
    put32(data, section_field(2, 8), 0x20)


def shrink_text_size(data):
    put32(data, section_field(1, 16), u32(data, section_field(1, 16)) - 0x200)


def swap_text_and_data_entries(data):
    text = bytes(data[section_field(1, 0):section_field(2, 0)])
    data[section_field(1, 0):section_field(2, 0)] = data[section_field(2, 0):section_field(3, 0)]
    data[section_field(2, 0):section_field(3, 0)] = text


def wrong_linux_magic(data):
    data[0x38:0x3C] = b"ARMx"


def truncate(data):
    del data[0x1800:]


def truncate_data_section(data):
    del data[-0x100:]


def append_dt_rela(data):
    null = dynamic_null_offset(data)
    struct.pack_into("<qQ", data, null, DT_RELA, data_rva(data))


def append_dt_relasz(data):
    null = dynamic_null_offset(data)
    struct.pack_into("<qQ", data, null, DT_RELASZ, 24)


def remove_dt_null(data):
    null = dynamic_null_offset(data)
    for offset in range(null, data_rva(data), 16):
        struct.pack_into("<qQ", data, offset, DT_DEBUG, 0)


def byte_right_after_dynamic(data):
    data[dynamic_null_offset(data) + 16] = 0x41


def byte_at_end_of_text(data):
    data[data_rva(data) - 1] = 0x41


BROKEN_IMAGES = [
    # (edit, rules that must be named)
    (set_dll_characteristics, ["FAIL DllCharacteristics at 0x09E: 0x0140, expected 0x0100"]),
    (set_relocs_stripped, ["FAIL Characteristics at 0x056: 0x022F, expected 0x022E"]),
    (set_sixteen_directories, ["FAIL NumberOfRvaAndSizes at 0x0C4: 0x00000010, expected 0x00000006"]),
    (set_optional_header_size, ["FAIL SizeOfOptionalHeader at 0x054"]),
    (break_nop_word, ["FAIL NOP fill at 0x800: 0x00000000"]),
    (break_last_nop_word, ["FAIL NOP fill at 0xFFC"]),
    (set_import_directory, ["FAIL ImportTable.VirtualAddress at 0x0D0"]),
    (set_base_relocation_size, ["FAIL BaseRelocationTable.Size at 0x0F4"]),
    (make_text_writable, ["FAIL .text Characteristics at 0x144",
                          "FAIL section .text is both writable and executable"]),
    (move_data_file_offset, ["FAIL .data PointerToRawData at 0x15C", "file offset equals RVA"]),
    (set_data_unpadded_size, ["FAIL .data VirtualSize at 0x150: 0x00000020"]),
    (shrink_text_size, ["FAIL .text SizeOfRawData at 0x130"]),
    (swap_text_and_data_entries, ['FAIL section 1 Name at 0x120: ".data", expected ".text"']),
    (wrong_linux_magic, ["FAIL Linux Image magic at 0x038"]),
    (truncate, ["FAIL file length: 6144 (0x1800) bytes", "FAIL dynamic table inside .text"]),
    (truncate_data_section, ["FAIL file length"]),
    (append_dt_rela, ["FAIL dynamic table entry DT_RELA"]),
    (append_dt_relasz, ["FAIL dynamic table entry DT_RELASZ"]),
    (remove_dt_null, ["ends in DT_NULL"]),
    (byte_right_after_dynamic, ["FAIL zero fill after the dynamic table"]),
    (byte_at_end_of_text, ["FAIL zero fill after the dynamic table"]),
]


def test_built_image_passes_and_shows_its_layout(repo_root, image_path, image_bytes):
    result = run_checker(repo_root, image_path)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "FAIL" not in out
    expected_lines = [
        r'0x000\s+e_magic\s+"MZ"\s+"MZ"',
        r"0x038\s+Linux Image magic\s+0x644D5241\s+0x644D5241",
        r"0x03C\s+e_lfanew\s+0x00000040\s+0x00000040",
        r"0x044\s+Machine\s+0xAA64\s+0xAA64",
        r"0x054\s+SizeOfOptionalHeader\s+0x00A0\s+0x00A0",
        r"0x056\s+Characteristics\s+0x022E\s+0x022E",
        r"0x068\s+AddressOfEntryPoint\s+0x00001000\s+0x00001000",
        r"0x09C\s+Subsystem\s+0x000A\s+0x000A",
        r"0x09E\s+DllCharacteristics\s+0x0100\s+0x0100",
        r"0x0C4\s+NumberOfRvaAndSizes\s+0x00000006\s+0x00000006",
        r"0x0F4\s+BaseRelocationTable.Size\s+0x00000000",
        r"\.reloc\s+0x0\s+0x0\s+0x0\s+0x0\s+0x42000040",
        r"\.text\s+(0x[0-9a-f]+)\s+0x1000\s+\1\s+0x1000\s+0x60000020",
        r"\.data\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+\1\s+\2\s+0xc0000040",
        r"DT_STRTAB\s+0x[0-9A-F]+",
        r"DT_SYMTAB\s+0x[0-9A-F]+",
        r"DT_NULL\s+0x0",
    ]
    for pattern in expected_lines:
        assert re.search(pattern, out), f"no line matching {pattern!r} in:\n{out}"
    size_of_image = u32(image_bytes, 0x90)
    assert f"SizeOfImage                        0x{size_of_image:08X}" in out
    null = dynamic_null_offset(image_bytes)
    assert re.search(rf"0x{null:04X}\s+DT_NULL", out)
    assert "formed by the entry routine" in out


def test_quiet_prints_nothing_for_the_built_image(repo_root, image_path):
    result = run_checker(repo_root, "--quiet", image_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("edit, rules", BROKEN_IMAGES, ids=[edit.__name__ for edit, _ in BROKEN_IMAGES])
@pytest.mark.parametrize("quiet", [False, True], ids=["full", "quiet"])
def test_broken_image_names_the_rule(repo_root, image_bytes, tmp_path, edit, rules, quiet):
    broken = bytearray(image_bytes)
    edit(broken)
    path = tmp_path / "broken.efi"
    path.write_bytes(broken)
    result = run_checker(repo_root, *(["--quiet"] if quiet else []), path)
    assert result.returncode == 1, result.stdout + result.stderr
    for rule in rules:
        assert rule in result.stdout, f"{rule!r} not named in:\n{result.stdout}"
    assert "Traceback" not in result.stderr
    if quiet:
        assert all(line.startswith("FAIL ") for line in result.stdout.splitlines())


def test_dynamic_table_found_by_scan_when_entry_does_not_form_it(repo_root, image_path,
                                                                 image_bytes, tmp_path):
    """With the adrp that forms x1 in the entry routine replaced by a NOP, the checker
    falls back to scanning .text and must find the same table."""
    changed = bytearray(image_bytes)
    for offset in range(0x1000, 0x1040, 4):
        if u32(changed, offset) & 0x9F00001F == 0x90000001:  # adrp x1, ...
            put32(changed, offset, 0xD503201F)
            break
    else:
        pytest.fail("the entry routine forms x1 without adrp")
    path = tmp_path / "scanned.efi"
    path.write_bytes(changed)
    result = run_checker(repo_root, path)
    assert result.returncode == 0, result.stdout
    scanned = re.search(r"Dynamic table at (0x[0-9A-F]+), found by a scan", result.stdout)
    decoded = re.search(r"Dynamic table at (0x[0-9A-F]+), formed by the entry routine",
                        run_checker(repo_root, image_path).stdout)
    assert scanned and decoded, result.stdout
    assert scanned.group(1) == decoded.group(1)


def write_empty(path):
    path.write_bytes(b"")


def write_ten_bytes(path):
    path.write_bytes(b"MZ" + bytes(8))


def write_random(path):
    noise = bytearray(random.Random(4096).randbytes(4096))
    noise[0] = 0  # never "MZ" by chance
    path.write_bytes(noise)


def write_mz_without_pe(path):
    path.write_bytes(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + bytes(0x1000))


def make_directory(path):
    path.mkdir()


def leave_missing(path):
    pass


NOT_IMAGES = [
    (write_empty, "file is 0 bytes, too short"),
    (write_ten_bytes, "file is 10 bytes, too short"),
    (write_random, 'no "MZ"'),
    (write_mz_without_pe, "PE"),
    (make_directory, "directory"),
    (leave_missing, "No such file"),
]


@pytest.mark.parametrize("make, message", NOT_IMAGES, ids=[make.__name__ for make, _ in NOT_IMAGES])
def test_not_an_image_gets_one_line_and_exit_2(repo_root, tmp_path, make, message):
    path = tmp_path / "input.efi"
    make(path)
    result = run_checker(repo_root, path)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"check_image: {path}: ")
    assert message in lines[0]
    assert "Traceback" not in result.stderr


def test_help(repo_root):
    result = run_checker(repo_root, "--help")
    assert result.returncode == 0
    assert "--quiet" in result.stdout and "Exit status" in result.stdout


def test_pefile_reads_the_image_as_an_arm64_efi_application(image_bytes):
    pe = pefile.PE(data=image_bytes)
    try:
        assert pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
        assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_ARM64"]
        assert pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_EFI_APPLICATION"]
        assert pe.OPTIONAL_HEADER.AddressOfEntryPoint == 0x1000
        assert pe.FILE_HEADER.NumberOfSections == 3
        assert [s.Name.rstrip(b"\0") for s in pe.sections] == [b".reloc", b".text", b".data"]
        # The optional header ends after six directories: the section table is at 0xF8.
        assert pe.OPTIONAL_HEADER.NumberOfRvaAndSizes == 6
        assert pe.FILE_HEADER.SizeOfOptionalHeader == 0xA0
        assert pe.sections[0].get_file_offset() == 0xF8
        directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
        base_relocation = directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        assert (base_relocation.VirtualAddress, base_relocation.Size) == (0, 0)
        imports = directories[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
        assert (imports.VirtualAddress, imports.Size) == (0, 0)
        assert not hasattr(pe, "DIRECTORY_ENTRY_IMPORT")
        assert not hasattr(pe, "DIRECTORY_ENTRY_BASERELOC")
        for section in pe.sections[1:]:
            assert section.PointerToRawData == section.VirtualAddress
            assert not (section.IMAGE_SCN_MEM_WRITE and section.IMAGE_SCN_MEM_EXECUTE)
        assert len(image_bytes) == pe.OPTIONAL_HEADER.SizeOfImage
    finally:
        pe.close()


def test_linux_image_header_reader_finds_magic_and_pe_offset(image_bytes):
    magic, pe_offset = struct.unpack_from("<II", image_bytes, 0x38)
    assert (magic, pe_offset) == (0x644D5241, 0x40)
    assert image_bytes[pe_offset:pe_offset + 4] == b"PE\0\0"
