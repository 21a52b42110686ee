// SPDX-License-Identifier: MIT
#include "firmware_identity.h"

#include "console.h"
#include "decimal.h"

// Turns the system table's revision numbers into text and prints them, with the vendor's name on a
// line between. Both builders fill the same caller-owned buffer, so each value has to be printed
// before the next one is built.
void build_revision_text(UINT32 revision, CHAR16 (&scratch_text)[scratch_text_length]) {
    for (CHAR16& character : scratch_text) {
        character = 0;
    }
    const UINT32 major = revision >> 16;
    const UINT32 minor = revision & 0xFFFF;

    CHAR16* cursor = scratch_text;
    append_decimal(major, &cursor);
    *cursor++ = u'.';
    // Pads to two digits, so that minor 5 gives "2.05" and the split below turns it into "2.0.5"
    // instead of "2.5".
    if (minor < 10) {
        *cursor++ = u'0';
    }
    append_decimal(minor, &cursor);

    // The minor revision's last digit becomes a third component, or goes when it is 0.
    // The character after the NUL is still 0, so the text stays terminated either way.
    CHAR16* last_digit = cursor - 1;
    if (*last_digit == u'0') {
        *last_digit = 0;
    } else {
        *cursor = *last_digit;
        *last_digit = u'.';
    }
}

void build_hexadecimal_text(UINT32 value, CHAR16 (&scratch_text)[scratch_text_length]) {
    for (int position = 0; position < 8; ++position) {
        // Position 0 shifts by 28 and takes the top four bits; position 7 shifts by 0 and takes
        // the lowest.
        const unsigned nibble = (value >> (28 - 4 * position)) & 0xF;
        scratch_text[position] =
            static_cast<CHAR16>(nibble < 10 ? u'0' + nibble : u'a' + (nibble - 10));
    }
    scratch_text[8] = 0;
}

void print_firmware_identity(CHAR16 (&scratch_text)[scratch_text_length]) {
    build_revision_text(g_system_table->Hdr.Revision, scratch_text);
    print(u"Running on UEFI ");
    print(scratch_text);
    print(u"\r\n");

    print(u"Firmware vendor: ");
    print(g_system_table->FirmwareVendor);
    print(u"\r\n");

    build_hexadecimal_text(g_system_table->FirmwareRevision, scratch_text);
    print(u"Firmware revision: ");
    print(scratch_text);
    print(u"\r\n");
}
