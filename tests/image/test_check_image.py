# SPDX-License-Identifier: MIT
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


def break_first_nop_word(data):
    # The fill starts right after the section table's three entries (0xF8 + 3 * 40).
    put32(data, 0x170, 0)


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


def misalign_dynamic(data):
    """The entry routine's `add x1, x1, #imm` (A64: sf=1, op=0, S=0, 100010, rd=1) made to
    form an address 4 bytes further on."""
    for pc in range(0x1000, 0x1100, 4):
        insn = struct.unpack_from("<I", data, pc)[0]
        if insn & 0xFF80001F == 0x91000001:
            struct.pack_into("<I", data, pc, insn + (4 << 10))
            return
    raise AssertionError("no add x1 in the entry routine")


def byte_right_after_dynamic(data):
    data[dynamic_null_offset(data) + 16] = 0x41


def byte_at_end_of_text(data):
    data[data_rva(data) - 1] = 0x41


# PE/COFF: an image's section entries carry no COFF relocations and no line numbers, so
# their pointers and counts are zero; offset and size of each field within an entry.
SECTION_ZERO_FIELDS = [("PointerToRelocations", 24, 4), ("PointerToLinenumbers", 28, 4),
                       ("NumberOfRelocations", 32, 2), ("NumberOfLinenumbers", 34, 2)]
# ELF gABI tags of relocation tables and their sizes, and DT_TEXTREL, which says that
# relocations write into the code: an image that must apply none of them carries none.
RELOCATION_TAGS = [("DT_RELA", 7), ("DT_RELASZ", 8), ("DT_RELAENT", 9), ("DT_REL", 17),
                   ("DT_RELSZ", 18), ("DT_RELENT", 19), ("DT_TEXTREL", 22), ("DT_JMPREL", 23),
                   ("DT_RELRSZ", 35),
                   ("DT_RELR", 36), ("DT_RELRENT", 37), ("DT_RELACOUNT", 0x6FFFFFF9),
                   ("DT_RELCOUNT", 0x6FFFFFFA)]


def set_section_field(index, name, offset, size):
    def edit(data):
        data[section_field(index, offset):section_field(index, offset) + size] = \
            (1).to_bytes(size, "little")
    edit.__name__ = f"set_{SECTION_NAMES[index].lstrip('.')}_{name}"
    return edit


def append_dynamic_tag(name, tag):
    def edit(data):
        struct.pack_into("<qQ", data, dynamic_null_offset(data), tag, 8)
    edit.__name__ = f"append_{name.lower()}"
    return edit


SECTION_NAMES = [".reloc", ".text", ".data"]
SECTION_RULES = [
    (set_section_field(index, name, offset, size),
     [f"FAIL {section} {name} at 0x{section_field(index, offset):03X}: "
      f"0x{1:0{2 * size}X}, expected 0x{0:0{2 * size}X}"])
    for index, section in enumerate(SECTION_NAMES) for name, offset, size in SECTION_ZERO_FIELDS]
# The .reloc entry has no address and no bytes: the image has no base relocations.
RELOC_ENTRY_RULES = [
    (set_section_field(0, name, offset, 4),
     [f"FAIL .reloc {name} at 0x{section_field(0, offset):03X}: 0x00000001, expected 0x00000000"])
    for name, offset in (("VirtualSize", 8), ("VirtualAddress", 12), ("SizeOfRawData", 16))]
DYNAMIC_RULES = [(append_dynamic_tag(name, tag), [f"FAIL dynamic table entry {name} at 0x"])
                 for name, tag in RELOCATION_TAGS]


BROKEN_IMAGES = [
    # (edit, rules that must be named)
    (set_dll_characteristics, ["FAIL DllCharacteristics at 0x09E: 0x0140, expected 0x0100"]),
    (set_relocs_stripped, ["FAIL Characteristics at 0x056: 0x022F, expected 0x022E"]),
    (set_sixteen_directories, ["FAIL NumberOfRvaAndSizes at 0x0C4: 0x00000010, expected 0x00000006"]),
    (set_optional_header_size, ["FAIL SizeOfOptionalHeader at 0x054"]),
    (break_nop_word, ["FAIL NOP fill at 0x800: 0x00000000"]),
    (break_last_nop_word, ["FAIL NOP fill at 0xFFC"]),
    (break_first_nop_word, ["FAIL NOP fill at 0x170: 0x00000000"]),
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
    *SECTION_RULES,
    *RELOC_ENTRY_RULES,
    *DYNAMIC_RULES,
    (remove_dt_null, ["ends in DT_NULL"]),
    (misalign_dynamic, ["FAIL dynamic table alignment: 0x", "is not a multiple of 8"]),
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


def make_named_pipe(path):
    os.mkfifo(path)


def zero_device(path):
    return "/dev/zero"


def write_sparse_file_over_64_mib(path):
    with open(path, "wb") as file:
        file.truncate(64 * 1024 * 1024 + 1)


def leave_missing(path):
    pass


NOT_IMAGES = [
    (write_empty, "file is 0 bytes, too short"),
    (write_ten_bytes, "file is 10 bytes, too short"),
    (write_random, 'no "MZ"'),
    (write_mz_without_pe, "PE"),
    (make_directory, "is a directory, not a file"),
    # Neither must be read: a pipe without a writer would block, /dev/zero never ends.
    (make_named_pipe, "is a named pipe, not a file"),
    (zero_device, "is a character device, not a file"),
    (write_sparse_file_over_64_mib, "is 67108865 bytes, more than the 64 MiB accepted"),
    (leave_missing, "no such file"),
]


@pytest.mark.parametrize("make, message", NOT_IMAGES, ids=[make.__name__ for make, _ in NOT_IMAGES])
def test_not_an_image_gets_one_line_and_exit_2(repo_root, tmp_path, make, message):
    path = make(tmp_path / "input.efi") or tmp_path / "input.efi"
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
    assert "--quiet" in result.stdout and "--signed" in result.stdout
    assert "Exit status" in result.stdout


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


# --signed: the built image signed by sbsign with a throwaway key, and broken copies of it.
CHECKSUM = 0x98
CERTIFICATE_ENTRY = 0xC8 + 4 * 8  # data directory 4, after the optional header's 112 bytes


@pytest.fixture(scope="module")
def signed_bytes(image_path, tmp_path_factory):
    folder = tmp_path_factory.mktemp("signed")
    key, cert, signed = folder / "signer.key", folder / "signer.pem", folder / "signed.efi"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=throwaway signer", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, image_path],
                   check=True, capture_output=True)
    return signed.read_bytes()


def certificate_table(data):
    return struct.unpack_from("<II", data, CERTIFICATE_ENTRY)


def point_entry_past_the_image(data, image):
    put32(data, CERTIFICATE_ENTRY, certificate_table(data)[0] + 8)


def point_entry_into_the_image(data, image):
    put32(data, CERTIFICATE_ENTRY, len(image) - 0x200)


def cut_the_certificate_short(data, image):
    del data[-16:]


def append_bytes_after_the_table(data, image):
    data.extend(bytes(8))


def claim_a_longer_certificate(data, image):
    offset, size = certificate_table(data)
    put32(data, offset, size + 8)


def claim_a_header_only_certificate(data, image):
    put32(data, certificate_table(data)[0], 8)


def set_revision_1_0(data, image):
    struct.pack_into("<H", data, certificate_table(data)[0] + 4, 0x0100)


def set_type_x509(data, image):
    struct.pack_into("<H", data, certificate_table(data)[0] + 6, 0x0001)


def change_the_unsigned_part(data, image):
    struct.pack_into("<H", data, 0x9E, 0x0140)  # DllCharacteristics


def change_a_nop_of_the_unsigned_part(data, image):
    put32(data, 0x800, 0)


def change_the_checksum(data, image):
    put32(data, CHECKSUM, u32(data, CHECKSUM) ^ 1)


def cut_into_the_unsigned_part(data, image):
    del data[len(image) - 0x100:]


BROKEN_SIGNED_IMAGES = [
    # (edit, rules that must be named; {table} is the certificate table's offset)
    (point_entry_past_the_image, ["FAIL CertificateTable.VirtualAddress at 0x0E8"]),
    (point_entry_into_the_image, ["FAIL CertificateTable.VirtualAddress at 0x0E8"]),
    (cut_the_certificate_short, ["FAIL CertificateTable.Size at 0x0EC",
                                 "FAIL WIN_CERTIFICATE dwLength at 0x{table:X}"]),
    (append_bytes_after_the_table, ["FAIL CertificateTable.Size at 0x0EC"]),
    (claim_a_longer_certificate, ["FAIL WIN_CERTIFICATE dwLength at 0x{table:X}"]),
    (claim_a_header_only_certificate, ["FAIL WIN_CERTIFICATE dwLength at 0x{table:X}: 0x8"]),
    (set_revision_1_0, ["FAIL WIN_CERTIFICATE wRevision at 0x{revision:X}: 0x0100, "
                        "expected 0x0200"]),
    (set_type_x509, ["FAIL WIN_CERTIFICATE wCertificateType at 0x{kind:X}: 0x0001, "
                     "expected 0x0002"]),
    (change_the_unsigned_part, ["FAIL DllCharacteristics at 0x09E: 0x0140, expected 0x0100"]),
    (change_a_nop_of_the_unsigned_part, ["FAIL NOP fill at 0x800"]),
    (change_the_checksum, ["FAIL CheckSum at 0x098: 0x{wrong:08X}, expected 0x{right:08X}"]),
    (cut_into_the_unsigned_part, ["FAIL signed file length"]),
]


def test_signed_image_passes_with_signed_only(repo_root, image_bytes, signed_bytes, tmp_path):
    path = tmp_path / "signed.efi"
    path.write_bytes(signed_bytes)
    table, size = certificate_table(signed_bytes)
    # What sbsign wrote, read without the checker: the table right after the image.
    assert table == len(image_bytes) and table + size == len(signed_bytes)

    signed = run_checker(repo_root, "--signed", path)
    assert signed.returncode == 0, signed.stdout + signed.stderr
    assert re.search(rf"WIN_CERTIFICATE at 0x{table:X}: dwLength 0x[0-9A-F]+, "
                     r"wRevision 0x0200, wCertificateType 0x0002", signed.stdout), signed.stdout
    assert run_checker(repo_root, "--signed", "--quiet", path).stdout == ""

    # Without --signed the fields sbsign set, and the length, break the unsigned rules.
    unsigned = run_checker(repo_root, "--quiet", path)
    assert unsigned.returncode == 1
    for rule in ("FAIL CheckSum at 0x098", "FAIL CertificateTable.VirtualAddress at 0x0E8",
                 "FAIL CertificateTable.Size at 0x0EC", "FAIL file length"):
        assert rule in unsigned.stdout, unsigned.stdout
    assert "checked with --signed" in unsigned.stdout


def test_unsigned_image_fails_as_a_signed_one(repo_root, image_path):
    result = run_checker(repo_root, "--signed", "--quiet", image_path)
    assert result.returncode == 1
    assert "the image is not signed" in result.stdout, result.stdout


@pytest.mark.parametrize("edit, rules", BROKEN_SIGNED_IMAGES,
                         ids=[edit.__name__ for edit, _ in BROKEN_SIGNED_IMAGES])
def test_broken_signed_image_names_the_rule(repo_root, image_bytes, signed_bytes, tmp_path,
                                            edit, rules):
    broken = bytearray(signed_bytes)
    edit(broken, image_bytes)
    path = tmp_path / "broken.efi"
    path.write_bytes(broken)
    table = certificate_table(signed_bytes)[0]
    # The checksum the file should carry, as pefile computes it.
    right = pefile.PE(data=bytes(broken), fast_load=True).generate_checksum()
    values = {"table": table, "revision": table + 4, "kind": table + 6,
              "wrong": u32(broken, CHECKSUM), "right": right}
    result = run_checker(repo_root, "--signed", "--quiet", path)
    assert result.returncode == 1, result.stdout + result.stderr
    for rule in rules:
        assert rule.format(**values) in result.stdout, result.stdout
    assert "Traceback" not in result.stderr


def test_signed_checksum_is_the_pe_checksum(repo_root, signed_bytes, tmp_path):
    """The checksum the checker expects is pefile's, for a file of odd length too."""
    path = tmp_path / "odd.efi"
    odd = bytearray(signed_bytes)
    odd.append(0x5A)
    put32(odd, CERTIFICATE_ENTRY + 4, certificate_table(odd)[1] + 1)
    path.write_bytes(odd)
    right = pefile.PE(data=bytes(odd), fast_load=True).generate_checksum()
    result = run_checker(repo_root, "--signed", "--quiet", path)
    assert f"FAIL CheckSum at 0x098: 0x{u32(odd, CHECKSUM):08X}, expected 0x{right:08X}" \
        in result.stdout, result.stdout
