// SPDX-License-Identifier: MIT
#include "report.h"

#include "console.h"

// Holds the globals that the sections share and runs the sections in order. report_main fills them
// before its first print, which already goes through g_con_out, and the last section ends the run
// through finish_report.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* g_con_out = nullptr;
EFI_BOOT_SERVICES* g_boot_services = nullptr;
EFI_SYSTEM_TABLE* g_system_table = nullptr;

extern "C" EFI_STATUS report_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
    g_boot_services = SystemTable->BootServices;
    g_system_table = SystemTable;
    g_con_out = SystemTable->ConOut;

    print(u"Hello, world!\r\n");

    CHAR16 scratch_text[scratch_text_length];
    print_firmware_identity(scratch_text);
    print_configuration_tables();
    return print_image_and_boot_device(ImageHandle);
}

EFI_STATUS finish_report(EFI_HANDLE ImageHandle, EFI_STATUS status) {
    g_boot_services->Exit(ImageHandle, status, 0, nullptr);
    return status;
}
