// SPDX-License-Identifier: MIT
// Reading the files the fake firmware is given, as hostile input: anything but a regular
// file of a sensible size is refused before a byte of it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest EFI image this firmware loads (SizeOfImage is held to the same bound), and
// the largest ELF file it looks into for the dynamic table.
constexpr size_t largest_image_file = 64u << 20;
constexpr size_t largest_elf_file = 64u << 20;

// Reads all of the regular file at `path`, at most `largest` bytes. On failure `error`
// says why in one line that names the file.
bool read_input_file(const std::string& path, size_t largest, std::vector<uint8_t>& bytes,
                     std::string& error);

// Why a file of this st_mode is not one the firmware takes ("a directory", ...), or
// nullptr for a regular file.
const char* unusable_file_kind(unsigned mode);
