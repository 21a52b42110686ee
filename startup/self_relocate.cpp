// SPDX-License-Identifier: MIT
#include "self_relocate.h"

extern "C" EFI_STATUS self_relocate(uintptr_t image_base, const Elf64_Dyn* dynamic) {
    uintptr_t rel = 0;
    int64_t relsz = 0;
    uint64_t relent = 0;

    // A tag that occurs twice takes the later value.
    for (const Elf64_Dyn* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_RELA:
            rel = image_base + entry->d_val;
            break;
        case DT_RELASZ:
            relsz = static_cast<int64_t>(entry->d_val);
            break;
        case DT_RELAENT:
            relent = entry->d_val;
            break;
        default:
            break;
        }
    }

    // The tests are on the values: a DT_RELAENT of 0 counts as no DT_RELAENT at all.
    if (rel == 0 && relent == 0) {
        return EFI_SUCCESS;
    }
    if (rel == 0 || relent == 0) {
        return EFI_LOAD_ERROR;
    }

    // relsz is signed, so a size with its top bit set reads no record. A trailing
    // part-record (relsz not a multiple of relent, which the link never produces) is
    // skipped, so that no byte past the end of the table is read.
    for (; relsz > 0; rel += relent, relsz -= static_cast<int64_t>(relent)) {
        if (static_cast<uint64_t>(relsz) < relent) {
            break;
        }
        const Elf64_Rela* record = reinterpret_cast<const Elf64_Rela*>(rel);
        if (static_cast<uint32_t>(record->r_info) == R_AARCH64_RELATIVE) {
            *reinterpret_cast<uint64_t*>(image_base + record->r_offset) =
                image_base + static_cast<uint64_t>(record->r_addend);
        }
    }
    return EFI_SUCCESS;
}
