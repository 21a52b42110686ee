// SPDX-License-Identifier: MIT
// EFI_TABLE_HEADER: the header that starts the system table and the service tables.
#pragma once

#include "types.h"

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;  // major revision in the upper 16 bits, minor in the lower 16
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};

static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
