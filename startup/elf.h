// SPDX-License-Identifier: MIT
// The ELF records that self-relocation reads (ELF-64 object file format, AArch64 ELF ABI).
#pragma once

#include <stdint.h>

struct Elf64_Dyn {
    int64_t d_tag;
    uint64_t d_val;
};

struct Elf64_Rela {
    uint64_t r_offset;
    uint64_t r_info;  // relocation type in the low 32 bits, symbol index above
    int64_t r_addend;
};

static_assert(sizeof(Elf64_Dyn) == 16);
static_assert(sizeof(Elf64_Rela) == 24);

constexpr int64_t DT_NULL = 0;
constexpr int64_t DT_RELA = 7;
constexpr int64_t DT_RELASZ = 8;
constexpr int64_t DT_RELAENT = 9;

constexpr uint32_t R_AARCH64_RELATIVE = 1027;
