# SPDX-License-Identifier: MIT
"""Self-relocation of the shipped image: the fake firmware replaces the loaded image's
dynamic table entries (found through the ELF file's SHT_DYNAMIC section) and puts
Elf64_Rela records into zero padding of the image before it protects and starts it;
the targets lie in the unused end of .data. Each row gives the table, the records and
the words the image must write for itself."""
import pytest

from fake_firmware_base import ALL_CALLS, BOOT, EFI_LOAD_ERROR, EFI_SUCCESS, FILE, FIRMWARE, HEAD, OPTIONS

RELATIVE = 0x403
TARGETS = 4

# id, dynamic entries ({text} and {data}: the records' RVA in .text or .data; {spare}:
# zero bytes past the records), where the records lie, stride, records (target index,
# r_info, r_addend), {target index: addend} of the words written.
APPLIED = [
    ("relative-applied-other-types-skipped", "RELA={text},RELASZ=72,RELAENT=24", "text", 24,
     [(0, RELATIVE, 0x10), (2, 0x402, 5), (1, RELATIVE, -0x10)], {0: 0x10, 1: -0x10}),
    ("records-in-data", "RELA={data},RELASZ=48,RELAENT=24", "data", 24,
     [(0, RELATIVE, 0x2000), (3, RELATIVE, -0x1000)], {0: 0x2000, 3: -0x1000}),
    ("type-is-low-half-of-r_info", "RELA={text},RELASZ=48,RELAENT=24", "text", 24,
     [(0, 0xFFFFFFFF_00000403, 0x1234), (1, 0x403_00000000, 7)], {0: 0x1234}),
    ("relaent-larger-than-24", "RELA={text},RELASZ=96,RELAENT=32", "text", 32,
     [(0, RELATIVE, 8), (1, RELATIVE, 16), (2, RELATIVE, 24)], {0: 8, 1: 16, 2: 24}),
    ("relasz-top-bit-set-reads-nothing", "RELA={text},RELASZ=0x8000000000000018,RELAENT=24", "text", 24,
     [(0, RELATIVE, 8)], {}),
    ("relasz-zero", "RELA={text},RELASZ=0,RELAENT=24", "text", 24, [(0, RELATIVE, 8)], {}),
    ("relasz-absent", "RELA={text},RELAENT=24", "text", 24, [(0, RELATIVE, 8)], {}),
    ("trailing-part-record-skipped", "RELA={text},RELASZ=40,RELAENT=24", "text", 24,
     [(0, RELATIVE, 8), (1, RELATIVE, 16)], {0: 8}),
    ("later-tag-wins", "RELA={spare},RELASZ=0,RELAENT=0,RELA={text},RELASZ=48,RELAENT=24", "text", 24,
     [(0, RELATIVE, 8), (1, RELATIVE, 16)], {0: 8, 1: 16}),
    ("dt-null-with-value-ends-walk", "RELA={text},RELASZ=24,RELAENT=24,NULL=0x1234,RELAENT=0,RELA=0", "text", 24,
     [(0, RELATIVE, 8)], {0: 8}),
    ("other-tags-passed-over",
     "30=2,5=0x10000,RELA={text},6=0x10100,RELASZ=24,10=0xb1,RELAENT=24,11=24,0x6ffffef5=0x10200,-1=5", "text", 24,
     [(0, RELATIVE, 8)], {0: 8}),
    ("relasz-alone", "RELASZ=24", "text", 24, [(0, RELATIVE, 8)], {}),
    ("relaent-zero-alone", "RELAENT=0,RELASZ=24", "text", 24, [(0, RELATIVE, 8)], {}),
]

# The inconsistent tables: EFI_LOAD_ERROR before any record is read.
REFUSED = [
    ("rela-without-relaent", "RELA={text},RELASZ=24"),
    ("rela-with-relaent-zero", "RELA={text},RELASZ=24,RELAENT=0"),
    ("rela-with-relaent-zero-no-relasz", "RELA={text},RELAENT=0"),
    ("relaent-without-rela", "RELASZ=24,RELAENT=24"),
    ("later-relaent-zero-wins", "RELA={text},RELAENT=24,RELASZ=24,RELAENT=0"),
]

# A high base below where Linux maps qemu-aarch64 itself (see LOAD_ADDRESSES).
BASES = [0x40000000, 0x3f1234567000]


@pytest.fixture
def places(layout):
    """The records' RVAs (zero padding at the end of .text, or in .data before the
    targets), zero bytes nobody writes, and the target words at the end of .data."""
    targets = [layout.data_rva + layout.data_size - 0x40 + 8 * i for i in range(TARGETS)]
    return {
        "text": layout.text_rva + layout.text_size - 0x100,
        "spare": layout.text_rva + layout.text_size - 0x40,
        "data": layout.data_rva + layout.data_size - 0x100,
        "targets": targets,
    }


def relocation_args(places, dynamic, where, stride, records):
    args = ["--dynamic", dynamic.format(**places), "--rela-rva", hex(places[where]), "--rela-stride", str(stride)]
    for target, info, addend in records:
        args += ["--rela", f"{places['targets'][target]:#x},{info:#x},{addend}"]
    for rva in places["targets"]:
        args += ["--watch", hex(rva)]
    return args


@pytest.mark.parametrize("base", BASES, ids=hex)
@pytest.mark.parametrize("dynamic, where, stride, records, written",
                         [row[1:] for row in APPLIED], ids=[row[0] for row in APPLIED])
def test_relocation_applied(run_image, layout, places, base, dynamic, where, stride, records, written):
    run = run_image(*FIRMWARE, "--base", hex(base), *relocation_args(places, dynamic, where, stride, records))
    assert run.returncode == 0, run.stderr
    expected = {rva: 0 for rva in places["targets"]}
    for target, addend in written.items():
        expected[places["targets"][target]] = (base + addend) % 2**64
    assert run.words() == expected
    # Beyond the targets, only the three globals change.
    others = [rva for rva in run.changed if rva not in places["targets"]]
    assert len(others) == 3 and all(layout.data_rva <= rva < places["data"] for rva in others)
    assert run.console == (HEAD + OPTIONS + FILE + BOOT).encode()
    assert run.end["status"] == EFI_SUCCESS and run.calls == ALL_CALLS


@pytest.mark.parametrize("base", BASES, ids=hex)
@pytest.mark.parametrize("dynamic", [row[1] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_inconsistent_table_is_a_load_error(run_image, places, base, dynamic):
    """Nothing printed, no firmware service called, nothing written, EFI_LOAD_ERROR
    returned from the entry point."""
    run = run_image(*FIRMWARE, "--base", hex(base),
                    *relocation_args(places, dynamic, "text", 24, [(0, RELATIVE, 8), (1, RELATIVE, 16)]))
    assert run.returncode == 0, run.stderr
    assert run.console == b""
    assert run.calls == [] and run.of("OutputString") == []
    assert run.end["how"] == "return" and run.end["status"] == EFI_LOAD_ERROR
    assert run.changed == []
