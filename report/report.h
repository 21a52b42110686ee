// SPDX-License-Identifier: MIT
// The report: the program's main routine, its globals and its sections.
#pragma once

#include "../uefi/system_table.h"

// Set from the system table as report_main's first action, never changed afterwards.
extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* g_con_out;
extern EFI_BOOT_SERVICES* g_boot_services;
extern EFI_SYSTEM_TABLE* g_system_table;

// Prints the greeting and the report's sections, and ends the run through finish_report.
// Returns the run's status should Exit return.
extern "C" EFI_STATUS report_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The one way the report ends: Exit with `status`. Returns `status` should Exit return.
EFI_STATUS finish_report(EFI_HANDLE ImageHandle, EFI_STATUS status);

// Characters of the scratch text that the identity section builds its values in.
constexpr int scratch_text_length = 13;

// The sections, in the order report_main runs them.
void print_firmware_identity(CHAR16 (&scratch_text)[scratch_text_length]);
void print_configuration_tables();
EFI_STATUS print_image_and_boot_device(EFI_HANDLE ImageHandle);
