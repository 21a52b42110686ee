// SPDX-License-Identifier: MIT
#include "load_options.h"

#include "console.h"

namespace {

// The options may lie at any byte address, so characters are put together from bytes.
CHAR16 character_at(const UINT8* bytes, UINT32 index) {
    // Low byte first: the bytes 0x41 0x00 give 0x0041.
    return static_cast<CHAR16>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

constexpr UINT32 piece_length = 32;

}  // namespace

void print_load_options(const VOID* options, UINT32 size) {
    if (size == 0 || options == nullptr) {
        print(u"<none>");
        return;
    }
    const UINT8* bytes = static_cast<const UINT8*>(options);
    const UINT32 characters = size / 2;
    for (UINT32 i = 0; i < characters; ++i) {
        // A NUL within the size ends the output inside the buffer, so the original can be printed
        // without a copy.
        if (character_at(bytes, i) == 0) {
            print(static_cast<const CHAR16*>(options));
            return;
        }
    }

    // The extra element holds the NUL. 70 characters go out as pieces of 32, 32 and 6.
    CHAR16 piece[piece_length + 1];
    for (UINT32 done = 0; done < characters;) {
        UINT32 length = 0;
        while (length < piece_length && done < characters) {
            piece[length++] = character_at(bytes, done++);
        }
        piece[length] = 0;
        print(piece);
    }
}
