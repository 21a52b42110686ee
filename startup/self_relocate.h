// SPDX-License-Identifier: MIT
#pragma once

#include "../uefi/status.h"
#include "elf.h"

// Applies the R_AARCH64_RELATIVE records that the dynamic table at `dynamic` names, for
// an image whose first byte is at `image_base`. Returns EFI_SUCCESS, or EFI_LOAD_ERROR
// without reading a record when the table names records but not their spacing, or a
// spacing but no records.
extern "C" EFI_STATUS self_relocate(uintptr_t image_base, const Elf64_Dyn* dynamic);
