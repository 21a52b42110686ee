// SPDX-License-Identifier: MIT
// The settings of one run of the fake firmware: everything the firmware hands the image
// and how each of its services answers. Filled from the command line.
#pragma once

#include <string>
#include <vector>

#include "../startup/elf.h"
#include "../uefi/system_table.h"
#include "uefi_values.h"

struct RelocationRecord {
    uint64_t offset;
    uint64_t info;
    int64_t addend;
};

struct Scenario {
    std::string image_path;
    std::string elf_path;     // where the dynamic table's place is read from; may be empty
    std::string record_path;  // JSON lines record; empty for none
    int record_fd = -1;       // the record's open descriptor; -1 for none
    bool quiet = false;
    unsigned timeout_seconds = 10;

    uint64_t base = 0x40000000;

    UINT32 revision = (2u << 16) | 70u;
    std::u16string vendor = u"fake-firmware";
    UINT32 firmware_revision = 0x00010000;
    std::vector<EFI_GUID> tables;

    // Load options: the bytes, placed so that they end at a page boundary with an
    // inaccessible page after them. LoadOptionsSize is the number of bytes unless set.
    std::vector<UINT8> load_options;
    bool load_options_null = false;
    bool load_options_size_set = false;
    UINT32 load_options_size = 0;

    bool file_path_present = true;
    bool file_path_text_null = false;
    std::u16string file_path_text = u"\\EFI\\fwreport.efi";

    bool device_handle_present = true;
    bool device_path_text_null = false;
    std::u16string device_path_text = u"PciRoot(0x0)/Pci(0x2,0x0)";

    EFI_STATUS open_loaded_image_status = uefi_values::efi_success;
    EFI_STATUS locate_status = uefi_values::efi_success;
    EFI_STATUS open_device_path_status = uefi_values::efi_success;
    std::vector<EFI_STATUS> free_pool_statuses;  // one per FreePool call; EFI_SUCCESS after them
    bool exit_returns = false;

    // Changes to the loaded copy, made before it is protected.
    bool dynamic_set = false;
    std::vector<Elf64_Dyn> dynamic;
    bool dynamic_rva_set = false;
    uint64_t dynamic_rva = 0;
    bool relocation_rva_set = false;
    uint64_t relocation_rva = 0;
    uint64_t relocation_stride = sizeof(Elf64_Rela);
    std::vector<RelocationRecord> relocations;
    std::vector<uint64_t> watches;
};

enum class ParseResult { run, help, error };

// Reads the command line into `scenario`. On error, `error` holds one line without the
// program name.
ParseResult parse_scenario(int argc, char** argv, Scenario& scenario, std::string& error);

void print_help();

// Exit codes of the fake firmware itself.
constexpr int exit_ok = 0;          // the image ended and kept every rule checked
constexpr int exit_usage = 1;       // bad command line, or an image this firmware refuses
constexpr int exit_violation = 2;   // the image broke a rule of the firmware interface
constexpr int exit_forbidden = 3;   // the image called a service it must not use
constexpr int exit_fault = 4;       // the image faulted (a signal such as SIGSEGV)
constexpr int exit_timeout = 5;     // the image did not end in time
