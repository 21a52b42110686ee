# SPDX-License-Identifier: MIT
"""Checks the linked ELF file of the fwreport image before it is turned into a flat image.

The image applies no relocations the link did not foresee, runs no constructors and calls
no library, so the link must not have produced:
  - relocation records: an SHT_RELA, SHT_REL or SHT_RELR section with entries, or a
    DT_RELA, DT_RELASZ, DT_RELAENT, DT_REL, DT_RELSZ, DT_RELENT, DT_JMPREL, DT_RELR
    or DT_TEXTREL entry;
  - constructors or destructors: .init_array, .fini_array, .preinit_array, .ctors, .dtors
    (or DT_INIT, DT_FINI and the DT_*_ARRAY entries);
  - a section or segment that is both writable and executable;
  - a GOT or PLT (.got, .got.plt, .plt and the like, DT_PLTGOT, DT_PLTREL);
  - a call into memset or memcpy (a b or bl, or a conditional branch, to them from outside
    the routine itself), or a branch to memmove from anywhere but memcpy, which hands its
    calls on to memmove: the compiler invents such calls for large initialisations and
    copies, and the program must not depend on them;
  - a dynamic table that does not end in DT_NULL, or none at all.

The ELF file is parsed here, and the branches are decoded from the code of every function
symbol in the executable sections (all of such a section when it has no function symbols).

Exit status: 0 every rule holds; 1 a rule fails (one FAIL line each); 2 the file is no
64-bit little-endian AArch64 ELF file or cannot be read: a directory, named pipe, device
or socket, or a file larger than 64 MiB, is refused before it is read.
"""
import argparse
import struct
import sys

from fwtools.files.input_files import IMAGE_LIMIT, InputFileError, read_regular_file
from fwtools.cli.errors import UserError
from fwtools.formats.aarch64 import sign_extend
from fwtools.formats.elf import DT_NAMES, RELOCATION_TAGS

EM_AARCH64 = 183
SHT_SYMTAB, SHT_RELA, SHT_DYNAMIC, SHT_REL, SHT_DYNSYM = 2, 4, 6, 9, 11
SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY, SHT_RELR = 14, 15, 16, 19
SHF_WRITE, SHF_EXECINSTR = 0x1, 0x4
PT_LOAD, PT_DYNAMIC = 1, 2
PF_X, PF_W = 0x1, 0x2
STT_FUNC = 2

CONSTRUCTOR_TAGS = {12, 13, 25, 26, 27, 28, 32, 33}
GOT_PLT_TAGS = {2, 3, 20}
CONSTRUCTOR_SECTIONS = (".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors")
GOT_PLT_SECTIONS = {".got", ".got.plt", ".plt", ".plt.got", ".plt.sec", ".iplt", ".igot", ".igot.plt"}

R_AARCH64_NAMES = {257: "R_AARCH64_ABS64", 1024: "R_AARCH64_COPY", 1025: "R_AARCH64_GLOB_DAT",
                   1026: "R_AARCH64_JUMP_SLOT", 1027: "R_AARCH64_RELATIVE",
                   1032: "R_AARCH64_IRELATIVE"}

# Routines nobody may branch to from outside them, and the one routine allowed to reach
# memmove besides memmove itself.
NOT_CALLED = ("memset", "memcpy")
MEMMOVE_CALLERS = ("memmove", "memcpy")


class BadInput(UserError):
    pass


class Elf:
    def __init__(self, data):
        self.data = data
        if len(data) < 64 or data[:4] != b"\x7fELF":
            raise BadInput(f"not an ELF file ({len(data)} bytes, no ELF magic)")
        if data[4] != 2 or data[5] != 1:
            raise BadInput("not a 64-bit little-endian ELF file")
        (self.e_type, self.e_machine, _, self.e_entry, e_phoff, e_shoff, _, _, e_phentsize,
         e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        if self.e_machine != EM_AARCH64:
            raise BadInput(f"not an AArch64 ELF file (e_machine {self.e_machine})")
        if e_shnum == 0:
            raise BadInput("the ELF file has no section headers")
        self.sections = [self.unpack("<IIQQQQIIQQ", e_shoff + i * e_shentsize, "section header")
                         for i in range(e_shnum)]
        self.segments = [self.unpack("<IIQQQQQQ", e_phoff + i * e_phentsize, "program header")
                         for i in range(e_phnum)]
        if e_shstrndx >= e_shnum:
            raise BadInput("the section name table index is out of range")
        names = self.sections[e_shstrndx]
        self.section_names = [self.string(names, s[0]) for s in self.sections]

    def unpack(self, layout, offset, what):
        if offset < 0 or offset + struct.calcsize(layout) > len(self.data):
            raise BadInput(f"truncated: a {what} lies past the end of the file")
        return struct.unpack_from(layout, self.data, offset)

    def contents(self, section):
        offset, size = section[4], section[5]
        if section[1] == 8:  # SHT_NOBITS
            return b""
        if offset + size > len(self.data):
            raise BadInput("truncated: a section's contents lie past the end of the file")
        return self.data[offset:offset + size]

    def string(self, table, index):
        blob = self.contents(table)
        end = blob.find(b"\0", index)
        return blob[index:end if end >= 0 else len(blob)].decode("latin-1")

    def symbols(self):
        """(name, value, size, type, section index) of .symtab, else of .dynsym."""
        for wanted in (SHT_SYMTAB, SHT_DYNSYM):
            for section in self.sections:
                if section[1] != wanted or section[6] >= len(self.sections):
                    continue
                strings = self.sections[section[6]]
                blob = self.contents(section)
                result = []
                for offset in range(0, len(blob) - 23, 24):
                    name, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", blob, offset)
                    result.append((self.string(strings, name), value, size, info & 0xF, shndx))
                return result
        return []

    def dynamic_entries(self):
        """The dynamic table's (tag, value) entries as the section or segment holds them,
        or None when the link has no dynamic table."""
        blob = None
        for section in self.sections:
            if section[1] == SHT_DYNAMIC:
                blob = self.contents(section)
                break
        else:
            for segment in self.segments:
                if segment[0] == PT_DYNAMIC:
                    offset, size = segment[2], segment[5]
                    blob = self.data[offset:offset + size]
                    break
        if blob is None:
            return None
        return [struct.unpack_from("<qQ", blob, offset) for offset in range(0, len(blob) - 15, 16)]


def branch_target(insn, pc):
    """The target of a b, bl, b.cond, cbz, cbnz, tbz or tbnz instruction, else None."""
    if insn & 0x7C000000 == 0x14000000:
        return pc + 4 * sign_extend(insn & 0x3FFFFFF, 26)
    if insn & 0xFF000010 == 0x54000000 or insn & 0x7E000000 == 0x34000000:
        return pc + 4 * sign_extend((insn >> 5) & 0x7FFFF, 19)
    if insn & 0x7E000000 == 0x36000000:
        return pc + 4 * sign_extend((insn >> 5) & 0x3FFF, 14)
    return None


def mnemonic(insn):
    if insn & 0xFC000000 == 0x94000000:
        return "bl"
    if insn & 0xFC000000 == 0x14000000:
        return "b"
    return "branch"


class LinkChecker:
    def __init__(self, elf):
        self.elf = elf
        self.failures = []

    def fail(self, text):
        self.failures.append("FAIL " + text)

    def check(self):
        dynamic = self.elf.dynamic_entries()
        self.check_relocations(dynamic)
        self.check_constructors(dynamic)
        self.check_writable_executable()
        self.check_got_plt(dynamic)
        self.check_byte_routine_calls()
        self.check_dynamic_end(dynamic)
        return self.failures

    def tags_present(self, dynamic, tags):
        if not dynamic:
            return []
        seen = []
        for tag, _ in dynamic:
            if tag == 0:
                break
            if tag in tags and DT_NAMES[tag] not in seen:
                seen.append(DT_NAMES[tag])
        return seen

    def check_relocations(self, dynamic):
        elf = self.elf
        for section, name in zip(elf.sections, elf.section_names):
            kind = section[1]
            if kind not in (SHT_RELA, SHT_REL, SHT_RELR) or section[5] == 0:
                continue
            entry_size = section[9] or {SHT_RELA: 24, SHT_REL: 16, SHT_RELR: 8}[kind]
            count = section[5] // entry_size
            detail = ""
            if kind in (SHT_RELA, SHT_REL):
                blob = elf.contents(section)
                shown = []
                for offset in range(0, min(len(blob), 3 * entry_size) - 15, entry_size):
                    r_offset, r_info = struct.unpack_from("<QQ", blob, offset)
                    kind_name = R_AARCH64_NAMES.get(r_info & 0xFFFFFFFF, f"type {r_info & 0xFFFFFFFF}")
                    shown.append(f"{kind_name} at 0x{r_offset:X}")
                more = ", ..." if count > len(shown) else ""
                detail = f": {', '.join(shown)}{more}"
            self.fail(f"relocation records: section {name} holds {count} record(s){detail}")
        tags = self.tags_present(dynamic, RELOCATION_TAGS)
        if tags:
            self.fail(f"relocation records: the dynamic table holds {', '.join(tags)}")

    def check_constructors(self, dynamic):
        for section, name in zip(self.elf.sections, self.elf.section_names):
            if (section[1] in (SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY)
                    or name.startswith(CONSTRUCTOR_SECTIONS)):
                self.fail(f"constructors or destructors: section {name} "
                          f"({section[5]} bytes); nothing runs them in this image")
        tags = self.tags_present(dynamic, CONSTRUCTOR_TAGS)
        if tags:
            self.fail(f"constructors or destructors: the dynamic table holds {', '.join(tags)}")

    def check_writable_executable(self):
        for section, name in zip(self.elf.sections, self.elf.section_names):
            if section[2] & SHF_WRITE and section[2] & SHF_EXECINSTR:
                self.fail(f"writable and executable: section {name} at 0x{section[3]:X}")
        for index, segment in enumerate(self.elf.segments):
            if segment[1] & PF_W and segment[1] & PF_X:
                self.fail(f"writable and executable: program header {index} "
                          f"(type {segment[0]}) at 0x{segment[3]:X}")

    def check_got_plt(self, dynamic):
        for section, name in zip(self.elf.sections, self.elf.section_names):
            if name in GOT_PLT_SECTIONS and section[5] > 0:
                self.fail(f"GOT or PLT: section {name} ({section[5]} bytes); code must reach "
                          f"its data PC-relatively and call only its own routines")
        tags = self.tags_present(dynamic, GOT_PLT_TAGS)
        if tags:
            self.fail(f"GOT or PLT: the dynamic table holds {', '.join(tags)}")

    def code_ranges(self):
        """(start, end, function name) of the code to decode, in address order."""
        elf = self.elf
        functions = [s for s in elf.symbols() if s[3] == STT_FUNC and s[2] > 0 and s[4] != 0]
        ranges = []
        for index, (section, name) in enumerate(zip(elf.sections, elf.section_names)):
            if not section[2] & SHF_EXECINSTR or section[1] == 8:
                continue
            start, size = section[3], section[5]
            inside = [(value, value + size_, fname) for fname, value, size_, _, shndx in functions
                      if shndx == index]
            ranges.extend(inside or [(start, start + size, name)])
        return sorted(set(ranges))

    def check_byte_routine_calls(self):
        elf = self.elf
        ranges = self.code_ranges()

        def function_at(address):
            for start, end, name in ranges:
                if start <= address < end:
                    return name
            return None

        for section in elf.sections:
            if not section[2] & SHF_EXECINSTR or section[1] == 8:
                continue
            blob = elf.contents(section)
            base = section[3]
            for start, end, caller in ranges:
                if not base <= start < base + len(blob):
                    continue
                for pc in range(start, min(end, base + len(blob)) - 3, 4):
                    insn = struct.unpack_from("<I", blob, pc - base)[0]
                    target = branch_target(insn, pc)
                    if target is None:
                        continue
                    callee = function_at(target)
                    if callee == caller:
                        continue
                    if callee in NOT_CALLED:
                        self.fail(f"call into {callee}: {mnemonic(insn)} at 0x{pc:X} in {caller}; "
                                  f"the code never calls {callee} itself (the compiler invented it)")
                    elif callee == "memmove" and caller not in MEMMOVE_CALLERS:
                        self.fail(f"call into memmove: {mnemonic(insn)} at 0x{pc:X} in {caller}; "
                                  f"only memcpy hands its calls on to memmove")

    def check_dynamic_end(self, dynamic):
        if dynamic is None:
            self.fail("dynamic table: the link has none (no SHT_DYNAMIC section, no PT_DYNAMIC)")
        elif not any(tag == 0 for tag, _ in dynamic):
            self.fail(f"dynamic table ends in DT_NULL: none of its {len(dynamic)} entries is DT_NULL")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check_link",
        description="Check the linked ELF file of the fwreport image: no relocation records, "
                    "no constructors, nothing both writable and executable, no GOT or PLT, "
                    "no call into memset or memcpy, memmove reached only from memcpy, and a "
                    "dynamic table that ends in DT_NULL.",
        epilog="Exit status: 0 every rule holds, 1 a rule fails (one FAIL line each), "
               "2 the file is no AArch64 ELF file or cannot be read (directories, named "
               "pipes, devices, sockets and files over 64 MiB are refused unread). "
               "Example: /usr/bin/python3 tools/check_link.py build/fwreport.elf")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing when every rule holds")
    parser.add_argument("elf", help="the linked ELF file, e.g. build/fwreport.elf")
    args = parser.parse_args(argv)

    try:
        data = read_regular_file(args.elf, "", IMAGE_LIMIT)
    except InputFileError as error:
        print(f"check_link: {error}", file=sys.stderr)
        return 2
    try:
        failures = LinkChecker(Elf(data)).check()
    except BadInput as error:
        print(f"check_link: {args.elf}: {error}", file=sys.stderr)
        return 2
    except (struct.error, ValueError, IndexError) as error:
        print(f"check_link: {args.elf}: malformed ELF file: {error}", file=sys.stderr)
        return 2

    for failure in failures:
        print(failure)
    if failures:
        print(f"check_link: {args.elf}: {len(failures)} failure(s)", file=sys.stderr)
        return 1
    if args.quiet:
        return 0
    print(f"check_link: {args.elf}: no relocations, constructors, GOT/PLT or W+X; "
          f"byte routines called only as written; dynamic table ends in DT_NULL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
