// SPDX-License-Identifier: MIT
// Console output: each piece of text is one OutputString call through g_con_out.
#pragma once

#include "../uefi/types.h"

// Writes `text` to the console. The status of OutputString is not looked at: there is
// nowhere else to report a failing console.
void print(const CHAR16* text);
