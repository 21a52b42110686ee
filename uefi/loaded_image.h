// SPDX-License-Identifier: MIT
// EFI_LOADED_IMAGE_PROTOCOL (UEFI specification, section 9.1).
#pragma once

#include "device_path.h"
#include "status.h"

// Describes a loaded image as the firmware records it: where it came from, its load options and
// its place in memory. The system table is held only by pointer, so this declaration is enough and
// system_table.h need not be included.
struct EFI_SYSTEM_TABLE;

using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    VOID* Reserved;
    UINT32 LoadOptionsSize;  // in bytes
    VOID* LoadOptions;
    VOID* ImageBase;
    UINT64 ImageSize;
    // The two 32-bit types share one 8-byte slot, at 0x50 and 0x54, so Unload lands at 0x58
    // without padding.
    UINT32 ImageCodeType;  // EFI_MEMORY_TYPE
    UINT32 ImageDataType;  // EFI_MEMORY_TYPE
    EFI_IMAGE_UNLOAD Unload;
};

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
