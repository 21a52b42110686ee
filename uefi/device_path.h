// SPDX-License-Identifier: MIT
// EFI_DEVICE_PATH_PROTOCOL (UEFI specification, section 10.2): the generic node header.
// The program never looks into a device path; it hands paths on to the firmware's
// conversion service.
#pragma once

#include "guid.h"

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// 09576e91-6d3f-11d2-8e39-00a0c969723b
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
