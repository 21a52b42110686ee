# SPDX-License-Identifier: MIT
"""tools/fwtools/formats/elf.py and aarch64.py against llvm's own tools: the dynamic tags
of two small links as llvm-readelf names them, and immediates as llvm-mc encodes them."""
import re
import subprocess

import pytest

from fwtools.formats import aarch64, elf

# The gABI's relocation tables, their sizes and counts, and DT_TEXTREL, which says that
# relocations modify a non-writable segment: llvm-readelf's names for them.
RELOCATION_NAMES = {"RELA", "RELASZ", "RELAENT", "REL", "RELSZ", "RELENT", "JMPREL", "RELR",
                    "RELRSZ", "RELRENT", "RELACOUNT", "RELCOUNT", "TEXTREL"}

LINKS = {
    # name: (source, extra link flags, names llvm-readelf must show)
    "clean": ('extern "C" int entry() { return 0; }\n', [], {"SYMTAB", "STRTAB", "NULL"}),
    # An address in the code: with -z notext lld writes a relocation into .text.
    "text_relocation": ('extern "C" int entry() { return 0; }\n'
                        'asm(".text\\n.balign 8\\n.globl table\\ntable: .quad entry\\n");\n',
                        ["-z", "notext"], {"RELA", "RELASZ", "TEXTREL"}),
}


def dynamic_tags(name, tmp_path) -> list[tuple[int, str]]:
    source, flags, _ = LINKS[name]
    (tmp_path / "link.cpp").write_text(source)
    subprocess.run(["clang++", "--target=aarch64-none-elf", "-fPIC", "-c", tmp_path / "link.cpp",
                    "-o", tmp_path / "link.o"], check=True, capture_output=True)
    subprocess.run(["ld.lld", "-shared", "-Bsymbolic", "-nostdlib", *flags, tmp_path / "link.o",
                    "-o", tmp_path / "link.so"], check=True, capture_output=True)
    shown = subprocess.run(["llvm-readelf", "--dynamic-table", tmp_path / "link.so"],
                           check=True, capture_output=True, text=True).stdout
    return [(int(tag, 16), text)
            for tag, text in re.findall(r"^\s*0x([0-9a-f]+) \((\w+)\)", shown, re.M)]


@pytest.mark.parametrize("name", LINKS)
def test_tags_named_and_sorted_as_llvm_readelf_and_the_gabi_have_them(name, tmp_path):
    tags = dynamic_tags(name, tmp_path)
    assert LINKS[name][2] <= {text for _, text in tags}
    for tag, text in tags:
        assert elf.dt_name(tag) == f"DT_{text}"
        assert elf.plausible_dt_tag(tag), text
        assert (tag in elf.RELOCATION_TAGS) == (text in RELOCATION_NAMES), text


def test_unknown_tags_are_named_by_number():
    assert elf.dt_name(0x70000001) == "tag 0x70000001"
    # Between DT_RELRENT (37) and DT_LOOS (0x6000000D) the gABI defines nothing.
    assert not elf.plausible_dt_tag(38)
    assert not elf.plausible_dt_tag(0x6000000C)
    assert not elf.plausible_dt_tag(-1)


# (assembly, the encoded field's mask, shift and width, the offset llvm-mc was given)
IMMEDIATES = [
    ("b #-8", 0x3FFFFFF, 0, 26, -8),
    ("b #8", 0x3FFFFFF, 0, 26, 8),
    ("cbz x0, #-1048576", 0x7FFFF, 5, 19, -1048576),
    ("tbz x0, #1, #-4", 0x3FFF, 5, 14, -4),
]


@pytest.mark.parametrize("assembly, mask, shift, bits, offset", IMMEDIATES,
                         ids=[row[0] for row in IMMEDIATES])
def test_branch_offsets_read_as_llvm_mc_encodes_them(assembly, mask, shift, bits, offset):
    shown = subprocess.run(["llvm-mc", "-triple=aarch64", "-show-encoding"], input=assembly,
                           check=True, capture_output=True, text=True).stdout
    encoding = bytes(int(byte, 16) for byte in
                     re.search(r"encoding: \[([^\]]+)\]", shown)[1].split(","))
    insn = int.from_bytes(encoding, "little")
    assert 4 * aarch64.sign_extend((insn >> shift) & mask, bits) == offset
