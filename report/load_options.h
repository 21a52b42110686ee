// SPDX-License-Identifier: MIT
#pragma once

#include "../uefi/types.h"

// Prints the value of the load options line: `options` as the CHAR16 text it holds,
// reading no more than `size` bytes. Options with a NUL character within their bytes go
// out in one piece. Options without one are shown as the whole CHAR16 characters their
// bytes hold (an odd last byte is dropped), copied out in pieces with a NUL behind each.
// No options at all (size 0 or no buffer) print "<none>".
void print_load_options(const VOID* options, UINT32 size);
