// SPDX-License-Identifier: MIT
#include "console.h"

#include "report.h"

// Needs g_con_out set first; the text must end in NUL.
void print(const CHAR16* text) {
    g_con_out->OutputString(g_con_out, text);
}
