// SPDX-License-Identifier: MIT
// The GUIDs and values of the uefi/ headers, which the image is built with, against the
// fake firmware's table of them (fake_firmware/uefi_values.h), which is written from the
// registry texts and numbers the UEFI specification prints. Either one being wrong shows
// here, with the registry text beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../../fake_firmware/uefi_values.h"
#include "../../uefi/boot_services.h"
#include "../../uefi/configuration_table.h"
#include "../../uefi/device_path.h"
#include "../../uefi/device_path_to_text.h"
#include "../../uefi/loaded_image.h"
#include "../../uefi/status.h"

namespace {

std::string registry_text(const EFI_GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

struct GuidCase {
    const char* name;
    const EFI_GUID& in_header;
    const EFI_GUID& from_registry;
};

const GuidCase guid_cases[] = {
    {"EFI_LOADED_IMAGE_PROTOCOL_GUID", EFI_LOADED_IMAGE_PROTOCOL_GUID,
     uefi_values::loaded_image_protocol_guid},
    {"EFI_DEVICE_PATH_PROTOCOL_GUID", EFI_DEVICE_PATH_PROTOCOL_GUID,
     uefi_values::device_path_protocol_guid},
    {"EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID", EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID,
     uefi_values::device_path_to_text_protocol_guid},
    {"EFI_DTB_TABLE_GUID", EFI_DTB_TABLE_GUID, uefi_values::dtb_table_guid},
    {"EFI_ACPI_20_TABLE_GUID", EFI_ACPI_20_TABLE_GUID, uefi_values::acpi_20_table_guid},
    {"SMBIOS_TABLE_GUID", SMBIOS_TABLE_GUID, uefi_values::smbios_table_guid},
};

TEST(UefiConstants, EveryHeaderGuidIsItsRegistryText) {
    for (const GuidCase& c : guid_cases) {
        EXPECT_EQ(std::memcmp(&c.in_header, &c.from_registry, sizeof(EFI_GUID)), 0)
            << c.name << " is " << registry_text(c.in_header) << " in uefi/, not "
            << registry_text(c.from_registry);
    }
}

// The registry text's first three groups are little-endian fields and its last two are
// bytes in the order written (the UEFI specification's appendix A): the bytes a firmware
// compares, as a hex dump of its memory shows them.
TEST(UefiConstants, RegistryTextBecomesTheGuidBytesInMemory) {
    const unsigned char loaded_image_bytes[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                                  0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
    EXPECT_EQ(std::memcmp(&uefi_values::loaded_image_protocol_guid, loaded_image_bytes, 16), 0);
    EXPECT_EQ(registry_text(uefi_values::device_path_to_text_protocol_guid),
              "8b843e20-8132-4852-90cc-551a4e4a7f1c");
}

EFI_STATUS status_named(const char* name) {
    for (const uefi_values::NamedStatus& entry : uefi_values::statuses) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.value;
        }
    }
    ADD_FAILURE() << name << " is not in the fake firmware's table";
    return 0;
}

TEST(UefiConstants, EveryHeaderValueIsTheNumberTheSpecificationGives) {
    EXPECT_EQ(EFI_SUCCESS, status_named("EFI_SUCCESS"));
    EXPECT_EQ(EFI_LOAD_ERROR, status_named("EFI_LOAD_ERROR"));
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, status_named("EFI_OUT_OF_RESOURCES"));
    EXPECT_EQ(EFI_ERROR_BIT, uefi_values::error_bit);
    EXPECT_EQ(EFI_OPEN_PROTOCOL_GET_PROTOCOL, uefi_values::open_protocol_get_protocol);
    EXPECT_EQ(TRUE, 1);
    EXPECT_EQ(FALSE, 0);
}

// Errors carry the top bit and warnings do not: a slip in one hexadecimal digit of the
// table shows here.
TEST(UefiConstants, OnlyErrorsCarryTheErrorBit) {
    for (const uefi_values::NamedStatus& entry : uefi_values::statuses) {
        bool warning_or_success = std::strncmp(entry.name, "EFI_WARN_", 9) == 0 ||
                                  std::strcmp(entry.name, "EFI_SUCCESS") == 0;
        EXPECT_EQ((entry.value & 0x8000000000000000ull) == 0, warning_or_success) << entry.name;
        EXPECT_LT(entry.value & 0x7FFFFFFFFFFFFFFFull, 64u) << entry.name;
    }
}

}  // namespace
