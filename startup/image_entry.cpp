// SPDX-License-Identifier: MIT
// The image's entry point, placed at the first byte of .text (RVA 0x1000) by the linker
// script. The firmware calls it as a UEFI image entry point, before anything else of the
// program has run.
#include "../report/report.h"
#include "self_relocate.h"

// The first byte of the header area and the dynamic table, both reached relative to the
// running code (adrp and add), so their addresses are those of the image as loaded.
extern "C" const char image_base[];
extern "C" const Elf64_Dyn _DYNAMIC[];

extern "C" __attribute__((section(".text.image_entry"))) EFI_STATUS
image_entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
    EFI_STATUS status = self_relocate(reinterpret_cast<uintptr_t>(image_base), _DYNAMIC);
    if (status != EFI_SUCCESS) {
        return status;
    }
    return report_main(ImageHandle, SystemTable);
}
