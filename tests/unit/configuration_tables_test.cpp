// SPDX-License-Identifier: MIT
// The configuration table scan: lines in the firmware's table order, one per matching
// entry, nothing for other GUIDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_console.h"
#include "guarded_memory.h"

namespace {

// EFI_ACPI_TABLE_GUID (ACPI 1.0) and SMBIOS3_TABLE_GUID: close relatives that must not
// be mistaken for the ones the report names.
constexpr EFI_GUID acpi_10_table_guid = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID smbios3_table_guid = {
    0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};

struct ScanCase {
    std::string name;
    std::vector<EFI_GUID> entries;
    std::u16string text;
};

class ConfigurationTables : public testing::TestWithParam<ScanCase> {};

TEST_P(ConfigurationTables, PrintsOneLinePerKnownEntryInTableOrder) {
    const ScanCase& c = GetParam();
    std::vector<EFI_CONFIGURATION_TABLE> table;
    for (const EFI_GUID& guid : c.entries) {
        table.push_back({guid, nullptr});
    }
    EFI_SYSTEM_TABLE system_table{};
    system_table.NumberOfTableEntries = table.size();
    system_table.ConfigurationTable = table.data();
    FakeConsole console;
    ReportGlobals globals(console, system_table);

    print_configuration_tables();

    EXPECT_EQ(console.text(), c.text);
}

const std::u16string dtb = u"Have device tree\r\n";
const std::u16string acpi = u"Have ACPI 2.0 table\r\n";
const std::u16string smbios = u"Have SMBIOS table\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationTables,
    testing::Values(
        ScanCase{"EachKnownGuid",
                 {EFI_DTB_TABLE_GUID, EFI_ACPI_20_TABLE_GUID, SMBIOS_TABLE_GUID},
                 dtb + acpi + smbios},
        ScanCase{"FirmwareOrderNotGuidOrder",
                 {SMBIOS_TABLE_GUID, acpi_10_table_guid, smbios3_table_guid,
                  EFI_ACPI_20_TABLE_GUID},
                 smbios + acpi},
        ScanCase{"DuplicatePrintsTwice", {EFI_DTB_TABLE_GUID, EFI_DTB_TABLE_GUID}, dtb + dtb},
        ScanCase{"OnlyUnknownGuids",
                 {acpi_10_table_guid, smbios3_table_guid, EFI_DEVICE_PATH_PROTOCOL_GUID}, u""},
        ScanCase{"NoEntries", {}, u""}),
    [](const auto& info) { return info.param.name; });

// With no entries the array is not read: it points at memory that faults.
TEST(ConfigurationTablesEmpty, DoesNotReadTheArray) {
    GuardedPage page;
    EFI_SYSTEM_TABLE system_table{};
    system_table.NumberOfTableEntries = 0;
    system_table.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE*>(page.guard());
    FakeConsole console;
    ReportGlobals globals(console, system_table);

    print_configuration_tables();

    EXPECT_TRUE(console.pieces.empty());
}

}  // namespace
