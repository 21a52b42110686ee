// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

extern "C" {
// C linkage names carry no parameter types, so a declaration here that differs from its definition
// would still link.
int fwreport_memcmp(const void* a, const void* b, size_t count);
void* fwreport_memmove(void* destination, const void* source, size_t count);
void* fwreport_memcpy(void* destination, const void* source, size_t count);
void* fwreport_memset(void* destination, int value, size_t count);
}
