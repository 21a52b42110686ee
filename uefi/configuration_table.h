// SPDX-License-Identifier: MIT
// EFI_CONFIGURATION_TABLE and the GUIDs of the vendor tables the report looks for.
#pragma once

#include "guid.h"

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID* VendorTable;
};

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// b1b621d5-f19c-41a5-830b-d9152c69aae0: a flattened Devicetree blob.
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// 8868e871-e4f1-11d3-bc22-0080c73c8881: the ACPI 2.0 (and later) RSDP.
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

// eb9d2d31-2d88-11d3-9a16-0090273fc14d: the 32-bit SMBIOS entry point.
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
