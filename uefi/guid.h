// SPDX-License-Identifier: MIT
// EFI_GUID in its in-memory form (UEFI specification, appendix A): the first three
// fields little-endian, the last eight bytes in the order they are written.
#pragma once

#include "types.h"

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};

static_assert(sizeof(EFI_GUID) == 16);
static_assert(alignof(EFI_GUID) == 4);
