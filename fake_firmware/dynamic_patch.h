// SPDX-License-Identifier: MIT
// Giving the loaded image a dynamic table with relocation entries and records, so that
// its self-relocation can be watched at work on the real code.
#pragma once

#include <string>

#include "pe_image.h"
#include "scenario.h"

// Finds the dynamic table's RVA from the SHT_DYNAMIC section of the ELF file the image
// was made from, and checks that the loaded image holds the same bytes there.
bool find_dynamic_rva(const std::string& elf_path, const LoadedImage& image, uint64_t& rva,
                      std::string& error);

// Writes the scenario's dynamic entries over the image's table and its relocation
// records into zero bytes of the image. Only bytes of the original table and zero
// padding are overwritten.
bool patch_dynamic_table(const Scenario& scenario, uint64_t dynamic_rva, LoadedImage& image,
                         std::string& error);
