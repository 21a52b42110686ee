// SPDX-License-Identifier: MIT
// Base types of the UEFI specification (section 2.3.1, "Data Types"), AArch64 binding.
#pragma once

#include <stddef.h>
#include <stdint.h>

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using BOOLEAN = uint8_t;
using CHAR16 = char16_t;
using VOID = void;

using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// On AArch64 the UEFI calling convention is the plain AAPCS64 procedure call
// standard, so service pointers need no calling-convention attribute.
#define EFIAPI

static_assert(sizeof(UINTN) == sizeof(void*), "UINTN is the native pointer width");
