// SPDX-License-Identifier: MIT
// The byte-block routines the image carries in place of a C library, with the standard
// argument orders and results.
#pragma once

#include <stddef.h>

extern "C" {
int memcmp(const void* a, const void* b, size_t count);
void* memmove(void* destination, const void* source, size_t count);
void* memcpy(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
}
