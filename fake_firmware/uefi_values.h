// SPDX-License-Identifier: MIT
// The UEFI values the fake firmware checks the image against, written down apart from
// the image's own uefi/ headers: the GUIDs in the registry text form the UEFI
// specification prints them in, the status codes and attributes as the numbers it
// gives. Were the fake firmware to take them from the image's headers, a wrong value
// there would be compared with itself and pass. tests/unit/uefi_constants_test.cpp
// compares the headers with this table.
#pragma once

#include "../uefi/guid.h"
#include "../uefi/status.h"

namespace uefi_values {

namespace detail {

// Deliberately not constexpr: reaching it while a constant is computed stops the build.
inline void malformed_guid_text() {}

constexpr UINT64 hex_field(const char* text, int digits) {
    UINT64 value = 0;
    for (int i = 0; i < digits; ++i) {
        char c = text[i];
        unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : (malformed_guid_text(), 0u);
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace detail

// "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee" to the in-memory EFI_GUID: the first three
// groups are the fields Data1..Data3, the last two groups the bytes of Data4 in order.
constexpr EFI_GUID guid_from_registry_text(const char (&text)[37]) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        detail::malformed_guid_text();
    }
    EFI_GUID guid{};
    guid.Data1 = static_cast<UINT32>(detail::hex_field(text, 8));
    guid.Data2 = static_cast<UINT16>(detail::hex_field(text + 9, 4));
    guid.Data3 = static_cast<UINT16>(detail::hex_field(text + 14, 4));
    guid.Data4[0] = static_cast<UINT8>(detail::hex_field(text + 19, 2));
    guid.Data4[1] = static_cast<UINT8>(detail::hex_field(text + 21, 2));
    for (int i = 0; i < 6; ++i) {
        guid.Data4[2 + i] = static_cast<UINT8>(detail::hex_field(text + 24 + 2 * i, 2));
    }
    return guid;
}

inline constexpr EFI_GUID loaded_image_protocol_guid =
    guid_from_registry_text("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
inline constexpr EFI_GUID device_path_protocol_guid =
    guid_from_registry_text("09576e91-6d3f-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID device_path_to_text_protocol_guid =
    guid_from_registry_text("8b843e20-8132-4852-90cc-551a4e4a7f1c");
inline constexpr EFI_GUID dtb_table_guid =
    guid_from_registry_text("b1b621d5-f19c-41a5-830b-d9152c69aae0");
inline constexpr EFI_GUID acpi_20_table_guid =
    guid_from_registry_text("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline constexpr EFI_GUID acpi_10_table_guid =
    guid_from_registry_text("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
inline constexpr EFI_GUID smbios_table_guid =
    guid_from_registry_text("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
inline constexpr EFI_GUID smbios3_table_guid =
    guid_from_registry_text("f2fd1544-9794-4a2c-992e-e5bbcf20e394");

inline constexpr UINT32 open_protocol_get_protocol = 0x00000002;

struct NamedStatus {
    const char* name;
    EFI_STATUS value;
};

// Errors have the top bit set, warnings not.
inline constexpr NamedStatus statuses[] = {
    {"EFI_SUCCESS", 0},
    {"EFI_LOAD_ERROR", 0x8000000000000001},
    {"EFI_INVALID_PARAMETER", 0x8000000000000002},
    {"EFI_UNSUPPORTED", 0x8000000000000003},
    {"EFI_BAD_BUFFER_SIZE", 0x8000000000000004},
    {"EFI_BUFFER_TOO_SMALL", 0x8000000000000005},
    {"EFI_NOT_READY", 0x8000000000000006},
    {"EFI_DEVICE_ERROR", 0x8000000000000007},
    {"EFI_WRITE_PROTECTED", 0x8000000000000008},
    {"EFI_OUT_OF_RESOURCES", 0x8000000000000009},
    {"EFI_NOT_FOUND", 0x800000000000000E},
    {"EFI_ACCESS_DENIED", 0x800000000000000F},
    {"EFI_ABORTED", 0x8000000000000015},
    {"EFI_SECURITY_VIOLATION", 0x800000000000001A},
    {"EFI_WARN_UNKNOWN_GLYPH", 1},
    {"EFI_WARN_DELETE_FAILURE", 2},
    {"EFI_WARN_WRITE_FAILURE", 3},
    {"EFI_WARN_BUFFER_TOO_SMALL", 4},
    {"EFI_WARN_STALE_DATA", 5},
};

inline constexpr EFI_STATUS error_bit = 0x8000000000000000;
inline constexpr EFI_STATUS efi_success = 0;
inline constexpr EFI_STATUS efi_invalid_parameter = 0x8000000000000002;
inline constexpr EFI_STATUS efi_unsupported = 0x8000000000000003;
inline constexpr EFI_STATUS efi_not_found = 0x800000000000000E;

}  // namespace uefi_values
