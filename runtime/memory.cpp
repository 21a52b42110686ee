// SPDX-License-Identifier: MIT
// All four routines work one byte at a time. The loops are kept byte-wide (no
// vectorising, no interleaving) and the routines out of line, so that what runs is the
// plain loop written here, whatever memory it is pointed at.
#include "memory.h"

#include <stdint.h>

extern "C" {

__attribute__((noinline)) int memcmp(const void* a, const void* b, size_t count) {
    const unsigned char* left = static_cast<const unsigned char*>(a);
    const unsigned char* right = static_cast<const unsigned char*>(b);
#pragma clang loop vectorize(disable) interleave(disable)
    for (size_t i = 0; i < count; ++i) {
        if (left[i] != right[i]) {
            return static_cast<int>(left[i]) - static_cast<int>(right[i]);
        }
    }
    return 0;
}

__attribute__((noinline)) void* memmove(void* destination, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    // Copying forward is safe when the destination starts at or below the source, and
    // copying backward when it starts above it, overlapping or not.
    if (reinterpret_cast<uintptr_t>(to) <= reinterpret_cast<uintptr_t>(from)) {
#pragma clang loop vectorize(disable) interleave(disable)
        for (size_t i = 0; i < count; ++i) {
            to[i] = from[i];
        }
    } else {
#pragma clang loop vectorize(disable) interleave(disable)
        for (size_t i = count; i > 0; --i) {
            to[i - 1] = from[i - 1];
        }
    }
    return destination;
}

__attribute__((noinline)) void* memcpy(void* destination, const void* source, size_t count) {
    return memmove(destination, source, count);
}

__attribute__((noinline)) void* memset(void* destination, int value, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char fill = static_cast<unsigned char>(value);
#pragma clang loop vectorize(disable) interleave(disable)
    for (size_t i = 0; i < count; ++i) {
        to[i] = fill;
    }
    return destination;
}

}
