// SPDX-License-Identifier: MIT
// Loading the image as a careful firmware does: check the PE32+ headers, map the image
// at the requested address, copy the headers and each section to its RVA, and protect
// each part for what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageSection {
    std::string name;
    uint32_t rva;
    uint32_t size;  // VirtualSize
    int protection;  // PROT_* for its pages
};

struct LoadedImage {
    uint8_t* base = nullptr;
    uint32_t image_size = 0;    // SizeOfImage
    uint32_t headers_size = 0;  // SizeOfHeaders
    uint32_t entry_rva = 0;
    std::vector<ImageSection> sections;

    bool contains(uintptr_t address) const {
        return address >= reinterpret_cast<uintptr_t>(base) &&
               address - reinterpret_cast<uintptr_t>(base) < image_size;
    }
    // The section holding [rva, rva + size), or nullptr.
    const ImageSection* section_of(uint64_t rva, uint64_t size) const;
};

// Checks the headers of `file`; on failure `error` tells why in a few words.
bool check_image(const std::vector<uint8_t>& file, LoadedImage& image, std::string& error);

// Maps the checked image at `base` (read and write for now) and copies it in.
bool map_image(const std::vector<uint8_t>& file, uint64_t base, LoadedImage& image,
               std::string& error);

// Headers read-only, each section as its characteristics say, the rest inaccessible;
// then the instruction cache is made to see the copied code.
bool protect_image(const LoadedImage& image, std::string& error);
