// SPDX-License-Identifier: MIT
#pragma once

#include "../uefi/types.h"

// Writes the decimal digits of `value` at `*cursor` (a single '0' for 0, no leading
// zeros), then a NUL, and leaves `*cursor` at that NUL so that the next piece written
// replaces it.
void append_decimal(UINT32 value, CHAR16** cursor);
