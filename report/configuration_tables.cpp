// SPDX-License-Identifier: MIT
#include "../runtime/memory.h"
#include "console.h"
#include "report.h"

namespace {

bool is_guid(const EFI_GUID& candidate, const EFI_GUID& wanted) {
    return memcmp(&candidate, &wanted, sizeof(EFI_GUID)) == 0;
}

}  // namespace

// Lines come in the firmware's table order; an entry is compared with all three GUIDs,
// so a GUID listed twice prints its line twice. The count and the array are read
// afresh through g_system_table for each test.
void print_configuration_tables() {
    for (UINTN i = 0; i < g_system_table->NumberOfTableEntries; ++i) {
        if (is_guid(g_system_table->ConfigurationTable[i].VendorGuid, EFI_DTB_TABLE_GUID)) {
            print(u"Have device tree\r\n");
        }
        if (is_guid(g_system_table->ConfigurationTable[i].VendorGuid, EFI_ACPI_20_TABLE_GUID)) {
            print(u"Have ACPI 2.0 table\r\n");
        }
        if (is_guid(g_system_table->ConfigurationTable[i].VendorGuid, SMBIOS_TABLE_GUID)) {
            print(u"Have SMBIOS table\r\n");
        }
    }
}
