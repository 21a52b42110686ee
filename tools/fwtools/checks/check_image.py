# SPDX-License-Identifier: MIT
"""Checks the layout of the fwreport PE32+ image file.

Prints the header fields (offset, name, value and the value the layout requires), the
section table and the ELF dynamic table that the image carries in .text, and checks every
rule of the layout: the fixed header values, the three section entries, the places and
sizes that follow from the link, the NOP fill of the header area, the dynamic table and
the zero bytes after it.

With --signed it checks an image that sbsign signed: sbsign appends a certificate table
after the image and sets two header fields, the CheckSum and the certificate data
directory entry (a file offset and a size). The first SizeOfImage bytes, the unsigned
part, must then follow every rule above except those two fields; the entry must point at
the end of the unsigned part (at an 8-byte boundary, zero bytes between) and run to the
end of the file; the table must hold WIN_CERTIFICATE entries (revision 2.0, PKCS signed
data), each padded to 8 bytes, that fill it exactly; and CheckSum must be the PE checksum
of the whole file.

Exit status: 0 when every rule holds; 1 when a rule does not hold (one FAIL line each);
2 when the file is no PE32+ image at all or cannot be read: a directory, named pipe,
device or socket, or a file larger than 64 MiB, is refused before it is read.

Finding the dynamic table in a flat file: the entry routine at 0x1000 hands the table's
address to self_relocate as its second argument, and forms that address PC-relatively
(adrp and add, as all code of the image forms its addresses). The checker follows the
entry routine's instructions up to its first call and takes the value it leaves in x1,
so it checks the very table the image reads at start. Only when that cannot be decoded
(other instructions than adrp, adr, add and mov form x1) does it fall back to scanning
.text for the longest run of plausible Elf64_Dyn entries that ends in DT_NULL and holds
DT_STRTAB and DT_SYMTAB, and it says so in its output.

The table counts as lying after the code and read-only data when it starts inside .text,
past the entry routine, and only zero bytes follow its DT_NULL entry up to .data.
"""
import argparse
import struct
import sys

from fwtools.files.input_files import IMAGE_LIMIT, InputFileError, read_regular_file
from fwtools.cli.errors import UserError
from fwtools.formats import aarch64, elf, pe
from fwtools.formats.elf import DT_NULL, DT_STRTAB, DT_SYMTAB, DYN_ENTRY_SIZE, dt_name
from fwtools.formats.pe import (CERTIFICATE_TABLE_ALIGNMENT, WIN_CERT_REVISION_2_0,
                                WIN_CERT_TYPE_PKCS_SIGNED_DATA, WIN_CERTIFICATE_HEADER_SIZE,
                                align_up)

HEADER_AREA_SIZE = 0x1000
SECTION_TABLE = 0xF8
SECTION_ENTRY_SIZE = 40
# Everything up to the end of the section table is needed before any rule can be read.
MINIMUM_SIZE = SECTION_TABLE + 3 * SECTION_ENTRY_SIZE
NOP_FILL_START = 0x170
AARCH64_NOP = 0xD503201F
PAGE = 0x1000
FILE_ALIGNMENT = 0x200
TEXT_RVA = 0x1000

# The layout puts the PE signature at 0x40 (e_lfanew), and so these two fields.
SIGNATURE_FIELDS = pe.SignatureFields(pe_offset=0x40)
CHECKSUM_OFFSET = SIGNATURE_FIELDS.checksum
CERTIFICATE_ENTRY = SIGNATURE_FIELDS.certificate_entry

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000

# (offset, size, name, fixed value or None where the value follows from the link)
HEADER_FIELDS = [
    (0x000, 2, "e_magic", b"MZ"),
    (0x002, 54, "MS-DOS header rest", bytes(54)),
    (0x038, 4, "Linux Image magic", 0x644D5241),
    (0x03C, 4, "e_lfanew", 0x40),
    (0x040, 4, "PE signature", b"PE\0\0"),
    (0x044, 2, "Machine", 0xAA64),
    (0x046, 2, "NumberOfSections", 3),
    (0x048, 4, "TimeDateStamp", 0),
    (0x04C, 4, "PointerToSymbolTable", 0),
    (0x050, 4, "NumberOfSymbols", 0),
    (0x054, 2, "SizeOfOptionalHeader", 0xA0),
    (0x056, 2, "Characteristics", 0x022E),
    (0x058, 2, "Magic", 0x20B),
    (0x05A, 1, "MajorLinkerVersion", 2),
    (0x05B, 1, "MinorLinkerVersion", 20),
    (0x05C, 4, "SizeOfCode", None),
    (0x060, 4, "SizeOfInitializedData", None),
    (0x064, 4, "SizeOfUninitializedData", 0),
    (0x068, 4, "AddressOfEntryPoint", 0x1000),
    (0x06C, 4, "BaseOfCode", 0x1000),
    (0x070, 8, "ImageBase", 0),
    (0x078, 4, "SectionAlignment", 0x1000),
    (0x07C, 4, "FileAlignment", 0x200),
    (0x080, 2, "MajorOperatingSystemVersion", 0),
    (0x082, 2, "MinorOperatingSystemVersion", 0),
    (0x084, 2, "MajorImageVersion", 0),
    (0x086, 2, "MinorImageVersion", 0),
    (0x088, 2, "MajorSubsystemVersion", 0),
    (0x08A, 2, "MinorSubsystemVersion", 0),
    (0x08C, 4, "Win32VersionValue", 0),
    (0x090, 4, "SizeOfImage", None),
    (0x094, 4, "SizeOfHeaders", 0x1000),
    (0x098, 4, "CheckSum", 0),
    (0x09C, 2, "Subsystem", 10),
    (0x09E, 2, "DllCharacteristics", 0x0100),
    (0x0A0, 8, "SizeOfStackReserve", 0),
    (0x0A8, 8, "SizeOfStackCommit", 0),
    (0x0B0, 8, "SizeOfHeapReserve", 0),
    (0x0B8, 8, "SizeOfHeapCommit", 0),
    (0x0C0, 4, "LoaderFlags", 0),
    (0x0C4, 4, "NumberOfRvaAndSizes", 6),
]
DATA_DIRECTORIES = ["ExportTable", "ImportTable", "ResourceTable", "ExceptionTable",
                    "CertificateTable", "BaseRelocationTable"]
for _index, _name in enumerate(DATA_DIRECTORIES):
    HEADER_FIELDS.append((0x0C8 + 8 * _index, 4, _name + ".VirtualAddress", 0))
    HEADER_FIELDS.append((0x0CC + 8 * _index, 4, _name + ".Size", 0))

# (offset within the entry, size, name)
SECTION_FIELDS = [
    (0, 8, "Name"),
    (8, 4, "VirtualSize"),
    (12, 4, "VirtualAddress"),
    (16, 4, "SizeOfRawData"),
    (20, 4, "PointerToRawData"),
    (24, 4, "PointerToRelocations"),
    (28, 4, "PointerToLinenumbers"),
    (32, 2, "NumberOfRelocations"),
    (34, 2, "NumberOfLinenumbers"),
    (36, 4, "Characteristics"),
]
SECTION_NAMES = [".reloc", ".text", ".data"]
SECTION_CHARACTERISTICS = {".reloc": 0x42000040, ".text": 0x60000020, ".data": 0xC0000040}

class NotAnImage(UserError):
    pass


def show(value, size):
    if isinstance(value, bytes):
        if size > 8:
            nonzero = sum(1 for b in value if b)
            return "zero" if nonzero == 0 else f"{nonzero} nonzero bytes"
        text = value.decode("latin-1").encode("unicode_escape").decode("ascii")
        return '"' + text.replace("\\x00", "\\0") + '"'
    return f"0x{value:0{2 * size}X}"


def entry_dynamic_address(data):
    """Follows the entry routine up to its first call and returns (x1, where it was formed),
    or (None, reason) when x1 is not formed by adrp, adr, add and mov alone."""
    registers = {}  # register number -> (value, offset of the instruction that set it)
    for pc in range(TEXT_RVA, min(TEXT_RVA + 64 * 4, len(data) - 3), 4):
        insn = struct.unpack_from("<I", data, pc)[0]
        rd = insn & 31
        if insn & 0x9F000000 == 0x90000000:  # adrp
            imm = aarch64.sign_extend(((insn >> 5) & 0x7FFFF) << 2 | (insn >> 29) & 3, 21)
            registers[rd] = ((pc & ~0xFFF) + (imm << 12), pc)
        elif insn & 0x9F000000 == 0x10000000:  # adr
            imm = aarch64.sign_extend(((insn >> 5) & 0x7FFFF) << 2 | (insn >> 29) & 3, 21)
            registers[rd] = (pc + imm, pc)
        elif insn & 0xFF800000 == 0x91000000:  # add xd, xn, #imm{, lsl #12}
            rn = (insn >> 5) & 31
            imm = ((insn >> 10) & 0xFFF) << (12 if insn & (1 << 22) else 0)
            if rn in registers and rn != 31:
                registers[rd] = (registers[rn][0] + imm, pc)
            else:
                registers.pop(rd, None)
        elif insn & 0xFFE0FFE0 == 0xAA0003E0:  # mov xd, xm
            rm = (insn >> 16) & 31
            if rm in registers:
                registers[rd] = registers[rm]
            else:
                registers.pop(rd, None)
        elif insn & 0x7C000000 == 0x14000000:  # b, bl: the first call is self_relocate
            if 1 in registers:
                return registers[1][0], f"formed by the entry routine at 0x{registers[1][1]:X}"
            return None, f"x1 is not formed by adrp/add before the call at 0x{pc:X}"
        else:
            # Anything else may write the register fields it names; forget them.
            registers.pop(rd, None)
            registers.pop((insn >> 10) & 31, None)
    return None, "no call found in the entry routine"


def walk_dynamic(data, start, end):
    """Returns the (offset, tag, value) entries from start up to and including DT_NULL,
    and whether a DT_NULL was reached before end."""
    entries = []
    offset = start
    while offset + DYN_ENTRY_SIZE <= end:
        tag, value = struct.unpack_from("<qQ", data, offset)
        entries.append((offset, tag, value))
        if tag == DT_NULL:
            return entries, True
        offset += DYN_ENTRY_SIZE
    return entries, False


def scan_dynamic(data, start, end):
    """The longest run of plausible Elf64_Dyn entries in [start, end) that ends in DT_NULL
    and holds DT_STRTAB and DT_SYMTAB; the earliest such run on a tie."""
    best = None
    for offset in range(align_up(start, 8), end - DYN_ENTRY_SIZE + 1, 8):
        entries, terminated = walk_dynamic(data, offset, end)
        if not terminated or not all(elf.plausible_dt_tag(tag) for _, tag, _ in entries):
            continue
        tags = {tag for _, tag, _ in entries}
        if DT_STRTAB in tags and DT_SYMTAB in tags and (best is None or len(entries) > len(best[1])):
            best = (offset, entries)
    return best


class Report:
    def __init__(self, quiet):
        self.quiet = quiet
        self.failures = []

    def line(self, text=""):
        if not self.quiet:
            print(text)

    def fail(self, text):
        self.failures.append(text)


class ImageChecker:
    """Checks `data` as the unsigned image; with `signed`, checks the first SizeOfImage
    bytes as the unsigned image and the rest as its certificate table."""

    def __init__(self, path, data, report, signed=False):
        self.path = path
        self.file = data
        self.data = data
        self.report = report
        self.signed = signed
        if signed:
            size_of_image = int.from_bytes(data[0x090:0x094], "little")
            if MINIMUM_SIZE <= size_of_image <= len(data):
                self.data = data[:size_of_image]

    def field(self, offset, size, raw=False):
        """A little-endian number, or the bytes themselves when raw."""
        chunk = self.data[offset:offset + size]
        return chunk if raw else int.from_bytes(chunk, "little")

    def expect(self, name, offset, size, value, expected, why=""):
        ok = value == expected
        if not ok:
            reason = f" ({why})" if why else ""
            self.report.fail(f"FAIL {name} at 0x{offset:03X}: {show(value, size)}, "
                             f"expected {show(expected, size)}{reason}")
        return ok

    def check(self):
        data = self.data
        report = self.report
        report.line(f"{self.path}: {len(self.file)} bytes"
                    + (f", of which the first {len(data)} are the unsigned image"
                       if self.signed else ""))

        sections = self.read_sections()
        text = sections.get(".text", {})
        data_section = sections.get(".data", {})

        # The extent of .text as the section table gives it, within the file.
        text_end = min(len(data), text.get("VirtualAddress", 0) + text.get("SizeOfRawData", 0))
        text_end = max(text_end, TEXT_RVA)

        dynamic = self.find_dynamic(text_end)
        if dynamic and dynamic["terminated"]:
            contents_end = dynamic["end"]
        else:
            nonzero = [i for i in range(TEXT_RVA, text_end) if data[i]]
            contents_end = nonzero[-1] + 1 if nonzero else None

        data_rva = data_section.get("VirtualAddress", 0)
        if contents_end is not None:
            expected_data_rva = align_up(contents_end, PAGE)
        else:
            expected_data_rva = data_rva
        data_size = data_section.get("SizeOfRawData", 0)
        link_values = {
            "SizeOfCode": (expected_data_rva - TEXT_RVA, "size of .text"),
            "SizeOfInitializedData": (data_size, ".data SizeOfRawData"),
            "SizeOfImage": (expected_data_rva + data_size, "RVA of .data plus its size"),
        }

        link_values.update(self.signature_values())

        self.check_header(link_values)
        self.check_section_table(sections, expected_data_rva, contents_end)
        self.check_nop_fill()
        self.check_dynamic(dynamic, text_end, data_rva)

        size_of_image = self.field(0x090, 4)
        if self.signed:
            self.check_certificate_table(size_of_image)
        elif len(data) != size_of_image:
            report.fail(f"FAIL file length: {len(data)} (0x{len(data):X}) bytes, "
                        f"expected SizeOfImage 0x{size_of_image:X}")
        else:
            report.line(f"File length 0x{len(data):X} equals SizeOfImage")

    def signature_values(self):
        """The values the fields sbsign sets must have: in an unsigned image their fixed
        zero (with a hint when they look signed), in a signed one what the file gives."""
        if not self.signed:
            hint = "a signed image is checked with --signed"
            return {name: (0, hint if self.field(offset, size) else "")
                    for offset, size, name, _ in HEADER_FIELDS
                    if offset in (CHECKSUM_OFFSET, CERTIFICATE_ENTRY, CERTIFICATE_ENTRY + 4)}
        table = align_up(len(self.data), CERTIFICATE_TABLE_ALIGNMENT)
        return {
            "CheckSum": (pe.pe_checksum(self.file, CHECKSUM_OFFSET), "PE checksum of the signed file"),
            "CertificateTable.VirtualAddress":
                (table, "file offset of the end of the unsigned image, at an 8-byte boundary"),
            "CertificateTable.Size":
                (max(len(self.file) - table, 0), "from the certificate table to the end of the file"),
        }

    def check_certificate_table(self, size_of_image):
        report = self.report
        report.line()
        file = self.file
        if not MINIMUM_SIZE <= size_of_image <= len(file):
            report.fail(f"FAIL signed file length: {len(file)} (0x{len(file):X}) bytes, "
                        f"expected the unsigned image of SizeOfImage 0x{size_of_image:X} "
                        f"bytes and a certificate table after it")
            return
        table = align_up(size_of_image, CERTIFICATE_TABLE_ALIGNMENT)
        offset = self.field(CERTIFICATE_ENTRY, 4)
        size = self.field(CERTIFICATE_ENTRY + 4, 4)
        if (offset, size) == (0, 0) and len(file) == size_of_image:
            report.fail("FAIL certificate table: the file ends at SizeOfImage and its "
                        "CertificateTable entry is empty: the image is not signed")
            return
        padding = file[size_of_image:min(table, len(file))]
        if any(padding):
            report.fail(f"FAIL padding before the certificate table at 0x{size_of_image:X}: "
                        f"expected zero bytes up to 0x{table:X}")
        if offset != table or size == 0:
            return  # CertificateTable is named already; what lies there is no table of it.
        end = table + size
        position = table
        while position < min(end, len(file)):
            if position + WIN_CERTIFICATE_HEADER_SIZE > len(file):
                report.fail(f"FAIL WIN_CERTIFICATE at 0x{position:X}: the file ends at "
                            f"0x{len(file):X}, inside its 8-byte header")
                return
            length, revision, kind = struct.unpack_from("<IHH", file, position)
            report.line(f"WIN_CERTIFICATE at 0x{position:X}: dwLength 0x{length:X}, "
                        f"wRevision 0x{revision:04X}, wCertificateType 0x{kind:04X}")
            self.expect_in_file("WIN_CERTIFICATE wRevision", position + 4, 2, revision,
                                WIN_CERT_REVISION_2_0, "WIN_CERT_REVISION_2_0")
            self.expect_in_file("WIN_CERTIFICATE wCertificateType", position + 6, 2, kind,
                                WIN_CERT_TYPE_PKCS_SIGNED_DATA, "WIN_CERT_TYPE_PKCS_SIGNED_DATA")
            if length <= WIN_CERTIFICATE_HEADER_SIZE:
                report.fail(f"FAIL WIN_CERTIFICATE dwLength at 0x{position:X}: 0x{length:X}, "
                            f"expected more than its own 8-byte header")
                return
            if position + length > min(end, len(file)):
                report.fail(f"FAIL WIN_CERTIFICATE dwLength at 0x{position:X}: 0x{length:X} "
                            f"runs to 0x{position + length:X}, past the end of the "
                            f"certificate table at 0x{min(end, len(file)):X}")
                return
            position += align_up(length, CERTIFICATE_TABLE_ALIGNMENT)
        if position != end:
            report.fail(f"FAIL certificate table size: its WIN_CERTIFICATE entries, each "
                        f"padded to 8 bytes, end at 0x{position:X}; CertificateTable ends "
                        f"at 0x{end:X}")
        else:
            report.line(f"Certificate table from 0x{table:X} to the end of the file at "
                        f"0x{end:X}")

    def expect_in_file(self, name, offset, size, value, expected, why):
        if value != expected:
            self.report.fail(f"FAIL {name} at 0x{offset:X}: {show(value, size)}, "
                             f"expected {show(expected, size)} ({why})")

    def check_header(self, link_values):
        report = self.report
        report.line()
        report.line("Header")
        report.line(f"  {'offset':6}  {'field':34} {'value':20} expected")
        for offset, size, name, expected in HEADER_FIELDS:
            value = self.field(offset, size, raw=isinstance(expected, bytes))
            why = ""
            note = ""
            if name in link_values:
                expected, why = link_values[name]
                note = f" ({why})" if why else ""
            mark = "" if self.expect(name, offset, size, value, expected, why) else "   <- FAIL"
            report.line(f"  0x{offset:03X}   {name:34} {show(value, size):20} "
                        f"{show(expected, size)}{note}{mark}")

    def read_sections(self):
        sections = {}
        self.section_rows = []
        for index in range(3):
            base = SECTION_TABLE + index * SECTION_ENTRY_SIZE
            entry = {name: self.field(base + offset, size, raw=name == "Name")
                     for offset, size, name in SECTION_FIELDS}
            entry["index"] = index
            entry["base"] = base
            entry["Name"] = entry["Name"].rstrip(b"\0").decode("latin-1")
            self.section_rows.append(entry)
            sections.setdefault(entry["Name"], entry)
        return sections

    def check_section_table(self, sections, expected_data_rva, contents_end):
        report = self.report
        report.line()
        report.line(f"Section table at 0x{SECTION_TABLE:X}")
        report.line(f"  {'Name':8} {'VirtualSize':>11} {'VirtualAddress':>14} {'SizeOfRawData':>13} "
                    f"{'PointerToRawData':>16} {'Characteristics':>15}")
        for entry in self.section_rows:
            report.line(f"  {entry['Name']:8} {entry['VirtualSize']:#11x} {entry['VirtualAddress']:#14x} "
                        f"{entry['SizeOfRawData']:#13x} {entry['PointerToRawData']:#16x} "
                        f"{entry['Characteristics']:#15x}")
        if contents_end is not None:
            report.line(f"  .text contents end at 0x{contents_end:X}; .data belongs at 0x{expected_data_rva:X}")

        for entry, expected_name in zip(self.section_rows, SECTION_NAMES):
            if entry["Name"] != expected_name:
                report.fail(f"FAIL section {entry['index']} Name at 0x{entry['base']:03X}: "
                            f"\"{entry['Name']}\", expected \"{expected_name}\" "
                            f"(order .reloc, .text, .data)")

        def expect(entry, name, expected, why=""):
            offset, size = next((o, s) for o, s, n in SECTION_FIELDS if n == name)
            self.expect(f"{entry['Name']} {name}", entry["base"] + offset, size,
                        entry[name], expected, why)

        for entry in self.section_rows:
            name = entry["Name"]
            if name in SECTION_CHARACTERISTICS:
                expect(entry, "Characteristics", SECTION_CHARACTERISTICS[name])
            for field in ("PointerToRelocations", "PointerToLinenumbers",
                          "NumberOfRelocations", "NumberOfLinenumbers"):
                expect(entry, field, 0)
            flags = entry["Characteristics"]
            if flags & IMAGE_SCN_MEM_WRITE and flags & IMAGE_SCN_MEM_EXECUTE:
                report.fail(f"FAIL section {name} is both writable and executable "
                            f"(Characteristics 0x{flags:08X})")
            if entry["PointerToRawData"] != entry["VirtualAddress"]:
                expect(entry, "PointerToRawData", entry["VirtualAddress"], "file offset equals RVA")

        if ".reloc" in sections:
            entry = sections[".reloc"]
            for field in ("VirtualSize", "VirtualAddress", "SizeOfRawData"):
                expect(entry, field, 0, "an entry with no address and no bytes")
        if ".text" in sections:
            entry = sections[".text"]
            expect(entry, "VirtualAddress", TEXT_RVA)
            for field in ("VirtualSize", "SizeOfRawData"):
                expect(entry, field, expected_data_rva - TEXT_RVA, "RVA of .data minus 0x1000")
        if ".data" in sections:
            entry = sections[".data"]
            expect(entry, "VirtualAddress", expected_data_rva,
                   "first 4 KiB boundary after the contents of .text")
            expect(entry, "VirtualSize", entry["SizeOfRawData"], "equal to SizeOfRawData")
            size = entry["SizeOfRawData"]
            if size == 0 or size % FILE_ALIGNMENT:
                report.fail(f"FAIL .data SizeOfRawData at 0x{entry['base'] + 16:03X}: 0x{size:X}, "
                            f"expected a nonzero multiple of 0x{FILE_ALIGNMENT:X}")

    def check_nop_fill(self):
        end = min(HEADER_AREA_SIZE, len(self.data) // 4 * 4)
        bad = [offset for offset in range(NOP_FILL_START, end, 4)
               if struct.unpack_from("<I", self.data, offset)[0] != AARCH64_NOP]
        if bad:
            word = struct.unpack_from("<I", self.data, bad[0])[0]
            self.report.fail(f"FAIL NOP fill at 0x{bad[0]:03X}: 0x{word:08X}, expected "
                             f"0x{AARCH64_NOP:08X} ({len(bad)} of the words from 0x170 to 0xFFF differ)")
        elif end < HEADER_AREA_SIZE:
            self.report.fail(f"FAIL NOP fill: the file ends at 0x{len(self.data):X}, "
                             f"inside the header area")
        else:
            self.report.line()
            self.report.line("NOP fill 0xD503201F from 0x170 to 0xFFF")

    def find_dynamic(self, text_end):
        address, how = entry_dynamic_address(self.data)
        if address is None:
            found = scan_dynamic(self.data, TEXT_RVA, text_end)
            if found is None:
                return None
            address, how = found[0], f"found by a scan of .text ({how})"
        inside_text = TEXT_RVA <= address < text_end
        entries, terminated = walk_dynamic(self.data, address,
                                           text_end if inside_text else len(self.data))
        end = entries[-1][0] + DYN_ENTRY_SIZE if terminated else None
        return {"address": address, "how": how, "entries": entries,
                "terminated": terminated, "end": end}

    def check_dynamic(self, dynamic, text_end, data_rva):
        report = self.report
        report.line()
        if dynamic is None:
            report.fail("FAIL dynamic table: the entry routine forms no address for it and "
                        ".text holds no run of Elf64_Dyn entries with DT_STRTAB, DT_SYMTAB and DT_NULL")
            return
        address = dynamic["address"]
        report.line(f"Dynamic table at 0x{address:X}, {dynamic['how']}")
        for offset, tag, value in dynamic["entries"]:
            report.line(f"  0x{offset:04X}  {dt_name(tag):16} 0x{value:X}")

        if not TEXT_RVA < address < text_end:
            where = "past the end of the file" if address >= len(self.data) else "outside .text"
            report.fail(f"FAIL dynamic table inside .text: 0x{address:X} lies {where} "
                        f"(.text is 0x{TEXT_RVA:X} to 0x{text_end:X})")
            return
        if address % 8:
            report.fail(f"FAIL dynamic table alignment: 0x{address:X} is not a multiple of 8")
        if not dynamic["terminated"]:
            report.fail(f"FAIL dynamic table at 0x{address:X} ends in DT_NULL: "
                        f"no DT_NULL entry before the end of .text at 0x{text_end:X}")
        for offset, tag, _ in dynamic["entries"]:
            if tag in elf.RELOCATION_TAGS:
                report.fail(f"FAIL dynamic table entry {dt_name(tag)} at 0x{offset:X}: "
                            f"the image carries no relocation records")
        if not dynamic["terminated"]:
            return
        end = dynamic["end"]
        fill_end = max(end, min(data_rva or text_end, len(self.data)))
        nonzero = [i for i in range(end, fill_end) if self.data[i]]
        if nonzero:
            report.fail(f"FAIL zero fill after the dynamic table at 0x{nonzero[0]:X}: "
                        f"0x{self.data[nonzero[0]]:02X}, expected 0 ({len(nonzero)} nonzero "
                        f"bytes from 0x{end:X} to the end of .text at 0x{fill_end:X})")
        else:
            report.line(f"Zero bytes from 0x{end:X} to the end of .text at 0x{fill_end:X}")


def read_image(path):
    """The bytes of the file, once it is known to be a regular file of an image's size
    that starts like a PE32+ image; raises InputFileError or NotAnImage."""
    data = read_regular_file(path, "", IMAGE_LIMIT)
    if len(data) < MINIMUM_SIZE:
        raise NotAnImage(f"not a PE32+ image: file is {len(data)} bytes, too short for the "
                         f"header area (headers and section table end at 0x{MINIMUM_SIZE:X})")
    if data[:2] != b"MZ":
        raise NotAnImage('not a PE32+ image: no "MZ" at offset 0')
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[0x40:0x44] != b"PE\0\0" and data[e_lfanew:e_lfanew + 4] != b"PE\0\0":
        raise NotAnImage('not a PE32+ image: no "PE\\0\\0" signature at 0x40 '
                         f"or at e_lfanew 0x{e_lfanew:X}")
    return data


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check_image",
        description="Check the layout of the fwreport PE32+ image: print its header fields, "
                    "section table and dynamic table, and name every layout rule that does "
                    "not hold.",
        epilog="Exit status: 0 every rule holds, 1 a rule fails (one FAIL line each), "
               "2 the file is no PE32+ image or cannot be read (directories, named pipes, "
               "devices, sockets and files over 64 MiB are refused unread). "
               "Example: /usr/bin/python3 tools/check_image.py build/fwreport.efi")
    parser.add_argument("image", help="the image file, e.g. build/fwreport.efi")
    parser.add_argument("--quiet", action="store_true", help="print only the failing rules")
    parser.add_argument("--signed", action="store_true",
                        help="check an image signed by sbsign: its first SizeOfImage bytes "
                             "as the unsigned image (but for CheckSum and the certificate "
                             "entry), and the certificate table after them")
    args = parser.parse_args(argv)

    try:
        data = read_image(args.image)
    except InputFileError as error:
        print(f"check_image: {error}", file=sys.stderr)
        return 2
    except NotAnImage as error:
        print(f"check_image: {args.image}: {error}", file=sys.stderr)
        return 2

    report = Report(args.quiet)
    try:
        ImageChecker(args.image, data, report, signed=args.signed).check()
    except (struct.error, ValueError, IndexError) as error:
        print(f"check_image: {args.image}: cannot check the image: {error}", file=sys.stderr)
        return 2
    report.line()
    for failure in report.failures:
        print(failure)
    if report.failures:
        print(f"check_image: {args.image}: {len(report.failures)} failure(s)",
              file=sys.stderr)
        return 1
    report.line(f"{args.image}: every layout rule holds"
                + ("; the certificate table is in its place" if args.signed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
