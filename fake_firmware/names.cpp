#include "names.h"

#include <cstdio>
#include <cstring>

#include "../uefi/configuration_table.h"
#include "../uefi/device_path.h"
#include "../uefi/device_path_to_text.h"
#include "../uefi/loaded_image.h"

namespace {

struct NamedStatus {
    const char* name;
    EFI_STATUS value;
};

constexpr NamedStatus statuses[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_ERROR_BIT | 1},
    {"EFI_INVALID_PARAMETER", EFI_ERROR_BIT | 2},
    {"EFI_UNSUPPORTED", EFI_ERROR_BIT | 3},
    {"EFI_BAD_BUFFER_SIZE", EFI_ERROR_BIT | 4},
    {"EFI_BUFFER_TOO_SMALL", EFI_ERROR_BIT | 5},
    {"EFI_NOT_READY", EFI_ERROR_BIT | 6},
    {"EFI_DEVICE_ERROR", EFI_ERROR_BIT | 7},
    {"EFI_WRITE_PROTECTED", EFI_ERROR_BIT | 8},
    {"EFI_OUT_OF_RESOURCES", EFI_ERROR_BIT | 9},
    {"EFI_NOT_FOUND", EFI_ERROR_BIT | 14},
    {"EFI_ACCESS_DENIED", EFI_ERROR_BIT | 15},
    {"EFI_ABORTED", EFI_ERROR_BIT | 21},
    {"EFI_SECURITY_VIOLATION", EFI_ERROR_BIT | 26},
    {"EFI_WARN_UNKNOWN_GLYPH", 1},
    {"EFI_WARN_DELETE_FAILURE", 2},
    {"EFI_WARN_WRITE_FAILURE", 3},
    {"EFI_WARN_BUFFER_TOO_SMALL", 4},
    {"EFI_WARN_STALE_DATA", 5},
};

struct NamedGuid {
    const char* name;
    EFI_GUID guid;
};

// ACPI 1.0 and SMBIOS 3.0 are here so that scenarios can offer tables the image must
// not report.
const NamedGuid guids[] = {
    {"dtb", EFI_DTB_TABLE_GUID},
    {"acpi20", EFI_ACPI_20_TABLE_GUID},
    {"acpi10",
     {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}},
    {"smbios", SMBIOS_TABLE_GUID},
    {"smbios3",
     {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}}},
    {"loaded-image", EFI_LOADED_IMAGE_PROTOCOL_GUID},
    {"device-path", EFI_DEVICE_PATH_PROTOCOL_GUID},
    {"device-path-to-text", EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID},
};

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
    for (const NamedStatus& entry : statuses) {
        if (name == entry.name) {
            status = entry.value;
            return true;
        }
    }
    return false;
}

std::string status_name(EFI_STATUS status) {
    for (const NamedStatus& entry : statuses) {
        if (status == entry.value) {
            return entry.name;
        }
    }
    return hex(status);
}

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
    uint64_t data1, data2, data3, clock, node;
    if (!hex_field(name, 0, 8, data1) || !hex_field(name, 9, 4, data2) ||
        !hex_field(name, 14, 4, data3) || !hex_field(name, 19, 4, clock) ||
        !hex_field(name, 24, 12, node)) {
        return false;
    }
    guid.Data1 = static_cast<UINT32>(data1);
    guid.Data2 = static_cast<UINT16>(data2);
    guid.Data3 = static_cast<UINT16>(data3);
    guid.Data4[0] = static_cast<UINT8>(clock >> 8);
    guid.Data4[1] = static_cast<UINT8>(clock);
    for (int i = 0; i < 6; ++i) {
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
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    return text;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
