# SPDX-License-Identifier: MIT
"""What the checkers know of ELF's dynamic table (the System V gABI, "Dynamic Section"),
written once: the tags' names, which tags bring relocations, and which tags are plausible
at all."""

DT_NAMES = {
    0: "DT_NULL", 1: "DT_NEEDED", 2: "DT_PLTRELSZ", 3: "DT_PLTGOT", 4: "DT_HASH",
    5: "DT_STRTAB", 6: "DT_SYMTAB", 7: "DT_RELA", 8: "DT_RELASZ", 9: "DT_RELAENT",
    10: "DT_STRSZ", 11: "DT_SYMENT", 12: "DT_INIT", 13: "DT_FINI", 14: "DT_SONAME",
    15: "DT_RPATH", 16: "DT_SYMBOLIC", 17: "DT_REL", 18: "DT_RELSZ", 19: "DT_RELENT",
    20: "DT_PLTREL", 21: "DT_DEBUG", 22: "DT_TEXTREL", 23: "DT_JMPREL", 24: "DT_BIND_NOW",
    25: "DT_INIT_ARRAY", 26: "DT_FINI_ARRAY", 27: "DT_INIT_ARRAYSZ", 28: "DT_FINI_ARRAYSZ",
    29: "DT_RUNPATH", 30: "DT_FLAGS", 32: "DT_PREINIT_ARRAY", 33: "DT_PREINIT_ARRAYSZ",
    34: "DT_SYMTAB_SHNDX", 35: "DT_RELRSZ", 36: "DT_RELR", 37: "DT_RELRENT",
    0x6FFFFEF5: "DT_GNU_HASH", 0x6FFFFFF0: "DT_VERSYM", 0x6FFFFFF9: "DT_RELACOUNT",
    0x6FFFFFFA: "DT_RELCOUNT", 0x6FFFFFFB: "DT_FLAGS_1", 0x6FFFFFFC: "DT_VERDEF",
    0x6FFFFFFD: "DT_VERDEFNUM", 0x6FFFFFFE: "DT_VERNEED", 0x6FFFFFFF: "DT_VERNEEDNUM",
}
DT_NULL, DT_STRTAB, DT_SYMTAB = 0, 5, 6
DT_TEXTREL = 22
DYN_ENTRY_SIZE = 16  # an Elf64_Dyn: d_tag and d_val, 8 bytes each

# Tags that bring relocation records the image would have to apply to itself: the
# tables (DT_RELA, DT_REL, DT_RELR, DT_JMPREL), their sizes and counts. DT_TEXTREL
# counts too: the gABI says its presence means "one or more relocation entries might
# request modifications to a non-writable segment", so it comes only with relocation
# records, and the image, which applies none, must carry neither.
RELOCATION_TAGS = frozenset({7, 8, 9, 17, 18, 19, DT_TEXTREL, 23, 35, 36, 37,
                             0x6FFFFFF9, 0x6FFFFFFA})


def dt_name(tag: int) -> str:
    return DT_NAMES.get(tag, f"tag 0x{tag:X}")


def plausible_dt_tag(tag: int) -> bool:
    """Standard tags and the OS- and processor-specific ranges of the ELF specification."""
    return 0 <= tag <= 37 or 0x6000000D <= tag <= 0x7FFFFFFF
