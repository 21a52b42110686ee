// SPDX-License-Identifier: MIT
#include "fake_console.h"

#include <cstddef>

namespace {

// Records the report's console output in the FakeConsole that a ReportGlobals object has
// installed. There is a single active console and the destructor clears it, so two ReportGlobals
// must not be alive at once.
FakeConsole* active_console = nullptr;

EFI_STATUS record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text) {
    // Text is recorded only when the caller passes the installed protocol itself as `self`.
    if (active_console == nullptr || self != &active_console->protocol) {
        return EFI_ERROR_BIT | 2;  // EFI_INVALID_PARAMETER
    }
    active_console->pieces.emplace_back(text);
    return EFI_SUCCESS;
}

}  // namespace

ReportGlobals::ReportGlobals(FakeConsole& console, EFI_SYSTEM_TABLE& system_table) {
    console.protocol.OutputString = record_output;
    system_table.ConOut = &console.protocol;
    active_console = &console;
    g_con_out = &console.protocol;
    g_system_table = &system_table;
    // Copied here, so a test must set BootServices before constructing this object.
    g_boot_services = system_table.BootServices;
}

ReportGlobals::~ReportGlobals() {
    active_console = nullptr;
    g_con_out = nullptr;
    g_system_table = nullptr;
    g_boot_services = nullptr;
}
