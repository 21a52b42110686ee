# SPDX-License-Identifier: MIT
"""The link checker on the image's own link and on small links, built here, that each show
one fault the checker must catch."""
import os
import struct
import subprocess

import pytest

PYTHON = "/usr/bin/python3"
# As the image is compiled, without -Werror (the fault sources are meant to be odd).
TARGET_FLAGS = [
    "--target=aarch64-none-elf", "-std=c++17", "-Os", "-ffreestanding", "-fno-exceptions",
    "-fno-rtti", "-fno-threadsafe-statics", "-fPIC", "-fvisibility=hidden",
    "-fno-zero-initialized-in-bss", "-mgeneral-regs-only", "-fno-stack-protector",
    "-fno-unwind-tables", "-fno-asynchronous-unwind-tables", "-ffunction-sections",
    "-fdata-sections", "-mno-outline-atomics",
]
SHARED_LINK = ["-shared", "-Bsymbolic", "-z", "rodynamic", "-nostdlib"]

# The byte routines as the image has them (memcpy hands on to memmove), and an opaque sink
# that keeps buffers alive.
RUNTIME = r"""
#include <stddef.h>
extern "C" {
__attribute__((noinline)) void* memmove(void* d, const void* s, size_t n) {
    unsigned char* to = static_cast<unsigned char*>(d);
    const unsigned char* from = static_cast<const unsigned char*>(s);
    if (to <= from) { for (size_t i = 0; i < n; ++i) to[i] = from[i]; }
    else { for (size_t i = n; i > 0; --i) to[i - 1] = from[i - 1]; }
    return d;
}
__attribute__((noinline)) void* memcpy(void* d, const void* s, size_t n) { return memmove(d, s, n); }
__attribute__((noinline)) void* memset(void* d, int c, size_t n) {
    unsigned char* to = static_cast<unsigned char*>(d);
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(c);
    return d;
}
__attribute__((noinline)) void consume(void* p) { asm volatile("" : : "r"(p) : "memory"); }
}
"""

CLEAN = r"""
extern "C" void consume(void*);
static char buffer[16];
extern "C" int entry() { consume(buffer); return 0; }
"""

LINKS = {
    # name: (sources {file name: text}, extra link flags, rules the checker must name)
    "clean": ({"clean.cpp": CLEAN}, SHARED_LINK, []),
    "zeroed_local_array_calls_memset": ({"fault.cpp": r"""
        extern "C" void consume(void*);
        extern "C" int entry() { char buffer[512] = {}; consume(buffer); return 0; }
    """}, SHARED_LINK, ["FAIL call into memset: bl at 0x"]),
    "struct_copy_calls_memcpy": ({"fault.cpp": r"""
        extern "C" void consume(void*);
        struct Big { char bytes[512]; };
        extern "C" void entry(Big* a, const Big* b) { *a = *b; consume(a); }
    """}, SHARED_LINK, ["FAIL call into memcpy: bl at 0x"]),
    "memmove_called_directly": ({"fault.cpp": r"""
        #include <stddef.h>
        extern "C" void* memmove(void*, const void*, size_t);
        extern "C" void entry(char* a, size_t n) { memmove(a + 1, a, n); }
    """}, SHARED_LINK, ["FAIL call into memmove:", "in entry"]),
    "pointer_to_global_brings_relative_relocation": ({"fault.cpp": r"""
        extern "C" void consume(void*);
        int target = 1;
        int* pointer = &target;
        extern "C" int entry() { consume(&pointer); return 0; }
    """}, SHARED_LINK, ["FAIL relocation records: section .rela.dyn holds 1 record(s): R_AARCH64_RELATIVE",
                        "FAIL relocation records: the dynamic table holds DT_RELA, DT_RELASZ, DT_RELAENT"]),
    "address_in_code_brings_text_relocation": ({"fault.cpp": r"""
        extern "C" int entry() { return 0; }
        asm(".text\n.balign 8\n.globl table\ntable: .quad entry\n");
    """}, SHARED_LINK + ["-z", "notext"],
        ["FAIL relocation records: section .rela.dyn holds 1 record(s): R_AARCH64_RELATIVE",
         "FAIL relocation records: the dynamic table holds DT_RELA, DT_RELASZ, DT_RELAENT, "
         "DT_RELACOUNT, DT_TEXTREL"]),
    "static_constructor_brings_init_array": ({"fault.cpp": r"""
        extern "C" void consume(void*);
        struct Setup { Setup() { consume(this); } };
        Setup setup;
        extern "C" int entry() { return 0; }
    """}, SHARED_LINK, ["FAIL constructors or destructors: section .init_array",
                        "DT_INIT_ARRAY"]),
    "undefined_function_brings_plt": ({"fault.cpp": r"""
        extern "C" void elsewhere();
        extern "C" int entry() { elsewhere(); return 0; }
    """}, SHARED_LINK, ["FAIL GOT or PLT: section .plt", "DT_JMPREL"]),
    "weak_undefined_data_brings_got": ({"fault.cpp": r"""
        extern "C" int elsewhere_data __attribute__((weak));
        extern "C" int entry() { return &elsewhere_data != 0; }
    """}, SHARED_LINK, ["FAIL GOT or PLT: section .got", "R_AARCH64_GLOB_DAT"]),
    "writable_code_section": ({"clean.cpp": CLEAN, "fault.S": """
            .section .patchable, "awx"
        patchable:
            ret
    """}, SHARED_LINK, ["FAIL writable and executable: section .patchable",
                        "FAIL writable and executable: program header"]),
    "static_link_has_no_dynamic_table": ({"clean.cpp": CLEAN}, ["-nostdlib", "-static", "-e", "entry"],
                                         ["FAIL dynamic table: the link has none"]),
}


# Links whose only faults are the ones they were built for: this many FAIL lines, no more.
EXACT_FAIL_LINES = {
    "zeroed_local_array_calls_memset": 1,
    "struct_copy_calls_memcpy": 1,
    "memmove_called_directly": 1,
    "pointer_to_global_brings_relative_relocation": 2,
    "address_in_code_brings_text_relocation": 2,
    "writable_code_section": 2,
    "static_link_has_no_dynamic_table": 1,
}


def run_checker(repo_root, *args):
    return subprocess.run([PYTHON, str(repo_root / "tools/check_link.py"), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def run_tool(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(command)} failed:\n{result.stderr}")


@pytest.fixture
def link(name, tmp_path):
    """The link of LINKS named `name`, built in the test's own folder."""
    sources, link_flags, _ = LINKS[name]
    objects = []
    for file_name, text in {"runtime.cpp": RUNTIME, **sources}.items():
        source = tmp_path / file_name
        source.write_text(text)
        obj = source.with_suffix(".o")
        flags = ["--target=aarch64-none-elf"] if file_name.endswith(".S") else TARGET_FLAGS
        run_tool(["clang++", *flags, "-c", str(source), "-o", str(obj)])
        objects.append(str(obj))
    output = tmp_path / f"{name}.elf"
    run_tool(["ld.lld", *link_flags, *objects, "-o", str(output)])
    return output


def test_image_link_passes(repo_root):
    elf = repo_root / "build/fwreport.elf"
    if not elf.is_file():
        pytest.fail(f"{elf} is missing: run the tests through `make test`")
    result = run_checker(repo_root, elf)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "FAIL" not in result.stdout


@pytest.mark.parametrize("name", LINKS)
def test_link_faults_are_named(repo_root, link, name):
    rules = LINKS[name][2]
    result = run_checker(repo_root, link)
    assert "Traceback" not in result.stderr
    if not rules:
        assert result.returncode == 0, result.stdout + result.stderr
        return
    assert result.returncode == 1, result.stdout + result.stderr
    for rule in rules:
        assert rule in result.stdout, f"{rule!r} not named in:\n{result.stdout}"
    # The small links that show one fault must not be blamed for others as well.
    if name in EXACT_FAIL_LINES:
        assert len(result.stdout.splitlines()) == EXACT_FAIL_LINES[name], result.stdout


def dynamic_segment(elf):
    """File offset and size of the PT_DYNAMIC segment."""
    e_phoff, = struct.unpack_from("<Q", elf, 0x20)
    e_phentsize, e_phnum = struct.unpack_from("<HH", elf, 0x36)
    for index in range(e_phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", elf, e_phoff + index * e_phentsize)
        if p_type == 2:
            return p_offset, p_filesz
    raise AssertionError("no PT_DYNAMIC")


def test_dynamic_table_without_dt_null_is_named(repo_root, tmp_path):
    elf = bytearray((repo_root / "build/fwreport.elf").read_bytes())
    offset, size = dynamic_segment(elf)
    for entry in range(offset, offset + size, 16):
        tag, = struct.unpack_from("<q", elf, entry)
        if tag == 0:
            struct.pack_into("<qQ", elf, entry, 21, 0)  # DT_DEBUG
    path = tmp_path / "no_null.elf"
    path.write_bytes(elf)
    result = run_checker(repo_root, path)
    assert result.returncode == 1
    assert "FAIL dynamic table ends in DT_NULL" in result.stdout


def random_bytes(path):
    path.write_bytes(bytes(range(256)) * 16)


def elf_header_only(path):
    # A 64-bit little-endian AArch64 ELF header whose section headers lie past the end.
    header = bytearray(64)
    header[:6] = b"\x7fELF\x02\x01"
    struct.pack_into("<HHIQQQIHHHHHH", header, 16, 3, 183, 1, 0, 64, 0x10000, 0, 64, 56, 0, 64, 5, 4)
    path.write_bytes(header)


def x86_elf(path):
    header = bytearray(64)
    header[:6] = b"\x7fELF\x02\x01"
    struct.pack_into("<HH", header, 16, 3, 62)
    path.write_bytes(header)


NOT_LINKS = [
    (lambda path: path.write_bytes(b""), "not an ELF file"),
    (random_bytes, "not an ELF file"),
    (elf_header_only, "truncated"),
    (x86_elf, "not an AArch64 ELF file"),
    (lambda path: path.mkdir(), "is a directory, not a file"),
    # Neither must be read: a pipe without a writer would block, /dev/zero never ends.
    (os.mkfifo, "is a named pipe, not a file"),
    (lambda path: "/dev/zero", "is a character device, not a file"),
    (lambda path: None, "no such file"),
]


@pytest.mark.parametrize("make, message", NOT_LINKS,
                         ids=["empty", "random", "truncated", "x86_64", "directory",
                              "named_pipe", "zero_device", "missing"])
def test_bad_input_gets_one_line_and_exit_2(repo_root, tmp_path, make, message):
    path = make(tmp_path / "input.elf") or tmp_path / "input.elf"
    result = run_checker(repo_root, path)
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"check_link: {path}: "), result.stderr
    assert message in lines[0], result.stderr
    assert "Traceback" not in result.stderr


def test_help(repo_root):
    result = run_checker(repo_root, "--help")
    assert result.returncode == 0
    assert "memmove" in result.stdout and "Exit status" in result.stdout
