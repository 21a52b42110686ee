// SPDX-License-Identifier: MIT
// EFI_STATUS and the status values this program produces itself (UEFI specification, appendix D).
// Every other status comes from the firmware and is passed on unchanged.
#pragma once

#include "types.h"

using EFI_STATUS = UINTN;

constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
