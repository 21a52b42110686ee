// SPDX-License-Identifier: MIT
#include "names.h"

#include <cstdio>
#include <cstring>

#include "uefi_values.h"

namespace {

// Translates statuses and GUIDs between their values and the text people type or read. Both
// directions search the same table, so a name that is printed can also be typed, and the first
// match wins. What is not in a table is treated differently by direction: values are written out
// as hexadecimal or GUID text, while unknown names are rejected, except that guid_from_name still
// tries the text form of a GUID.
struct NamedGuid {
    const char* name;
    EFI_GUID guid;
};

// ACPI 1.0 and SMBIOS 3.0 are here so that scenarios can offer tables the image must
// not report.
const NamedGuid guids[] = {
    {"dtb", uefi_values::dtb_table_guid},
    {"acpi20", uefi_values::acpi_20_table_guid},
    {"acpi10", uefi_values::acpi_10_table_guid},
    {"smbios", uefi_values::smbios_table_guid},
    {"smbios3", uefi_values::smbios3_table_guid},
    {"loaded-image", uefi_values::loaded_image_protocol_guid},
    {"device-path", uefi_values::device_path_protocol_guid},
    {"device-path-to-text", uefi_values::device_path_to_text_protocol_guid},
};

// Reads `digits` characters without checking the length of `text`, so the caller must have done
// that. Each digit shifts the value by 4 bits, which leaves room for 16 digits: "1aF" goes through
// 0x1 and 0x1a to 0x1af. On failure `value` holds what was read so far.
bool hex_field(const std::string& text, size_t start, size_t digits, uint64_t& value) {
    value = 0;
    for (size_t i = start; i < start + digits; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) {
            return false;
        }
        value = value << 4 | digit;
    }
    return true;
}

}  // namespace

bool status_from_name(const std::string& name, EFI_STATUS& status) {
    for (const uefi_values::NamedStatus& entry : uefi_values::statuses) {
        if (name == entry.name) {
            status = entry.value;
            return true;
        }
    }
    return false;
}

std::string status_name(EFI_STATUS status) {
    for (const uefi_values::NamedStatus& entry : uefi_values::statuses) {
        if (status == entry.value) {
            return entry.name;
        }
    }
    return hex(status);
}

// Comparing raw bytes works because the GUID's fields fill its 16 bytes without padding.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) {
    return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

bool guid_from_name(const std::string& name, EFI_GUID& guid) {
    for (const NamedGuid& entry : guids) {
        if (name == entry.name) {
            guid = entry.guid;
            return true;
        }
    }
    // aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee
    if (name.size() != 36 || name[8] != '-' || name[13] != '-' || name[18] != '-' ||
        name[23] != '-') {
        return false;
    }
    // All groups are parsed into locals first, so `guid` is left as it was when one of them is
    // malformed.
    uint64_t data1, data2, data3, clock, node;
    if (!hex_field(name, 0, 8, data1) || !hex_field(name, 9, 4, data2) ||
        !hex_field(name, 14, 4, data3) || !hex_field(name, 19, 4, clock) ||
        !hex_field(name, 24, 12, node)) {
        return false;
    }
    guid.Data1 = static_cast<UINT32>(data1);
    guid.Data2 = static_cast<UINT16>(data2);
    guid.Data3 = static_cast<UINT16>(data3);
    // The last two groups are stored byte by byte in the order they are written, unlike the first
    // three, which are integers: "8e39" gives 0x8e, then 0x39.
    guid.Data4[0] = static_cast<UINT8>(clock >> 8);
    guid.Data4[1] = static_cast<UINT8>(clock);
    for (int i = 0; i < 6; ++i) {
        // The 12 digits are 48 bits, taken from the top: for "010203040506" the first shift is 40
        // and gives 0x01, the last is 0 and gives 0x06.
        guid.Data4[2 + i] = static_cast<UINT8>(node >> (40 - 8 * i));
    }
    return true;
}

std::string guid_name(const EFI_GUID& guid) {
    for (const NamedGuid& entry : guids) {
        if (same_guid(guid, entry.guid)) {
            return entry.name;
        }
    }
    // The text form takes 36 characters and a terminator. Its digits are lower case, which
    // guid_from_name accepts.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    return text;
}

std::string hex(uint64_t value) {
    // The longest result is "0x", 16 digits and a terminator, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
