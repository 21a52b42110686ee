// SPDX-License-Identifier: MIT
#include "pe_image.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "guarded_memory.h"
#include "input_file.h"
#include "names.h"

namespace {

// Turns the bytes of a PE32+ file into an image in memory with its final page protection.
// check_image, map_image and protect_image must run in that order on the same LoadedImage: the
// first fills in the sizes and the section list, the second sets the base, and the third needs
// both. map_image reads file offsets from the headers again, as ImageSection does not keep them,
// so it must get the same bytes that were checked. Between mapping and protecting, the whole image
// can be written.
constexpr uint32_t page = 0x1000;

constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t magic_pe32_plus = 0x20B;
constexpr uint16_t subsystem_efi_application = 10;
constexpr uint32_t scn_mem_execute = 0x20000000;
constexpr uint32_t scn_mem_read = 0x40000000;
constexpr uint32_t scn_mem_write = 0x80000000;
constexpr uint32_t base_relocation_directory = 5;

// Reads little-endian whatever the host: bytes 64 AA give 0xAA64. Neither this nor u32 checks
// bounds, so a size check must come before each use.
uint16_t u16(const std::vector<uint8_t>& file, size_t at) {
    return static_cast<uint16_t>(file[at] | file[at + 1] << 8);
}

uint32_t u32(const std::vector<uint8_t>& file, size_t at) {
    // The upper half is widened before the shift, as 0x8000 or more shifted by 16 would not fit a
    // signed int.
    return u16(file, at) | static_cast<uint32_t>(u16(file, at + 2)) << 16;
}

// 0x1001 becomes 0x2000, while 0x1000 and 0 stay as they are. The addition cannot wrap, as callers
// pass only values already held to SizeOfImage, and that to largest_image_file.
uint32_t round_up(uint32_t value) {
    return (value + page - 1) & ~(page - 1);
}

}  // namespace

const ImageSection* LoadedImage::section_of(uint64_t rva, uint64_t size) const {
    for (const ImageSection& section : sections) {
        // Written with subtractions that the earlier tests keep from going below zero, so huge
        // arguments cannot wrap around. In a section at 0x1000 of size 0x200, 4 bytes at 0x11FC
        // fit (0x1FC <= 0x1FC), and at 0x11FD they do not.
        if (rva >= section.rva && size <= section.size && rva - section.rva <= section.size - size) {
            return &section;
        }
    }
    return nullptr;
}

// The checks are ordered so that each one makes the reads after it stay inside the file. `image`
// is filled in along the way, so after a failure it is only partly set and must not be used.
bool check_image(const std::vector<uint8_t>& file, LoadedImage& image, std::string& error) {
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
        error = "no MZ header";
        return false;
    }
    uint32_t pe = u32(file, 0x3C);
    // 24 bytes are the signature and the COFF header, 112 the part of the optional header before
    // the data directories. This covers the fixed fields read below.
    if (pe > file.size() || file.size() - pe < 24 + 112 || std::memcmp(&file[pe], "PE\0\0", 4) != 0) {
        error = "no PE signature at the offset the DOS header gives";
        return false;
    }
    size_t coff = pe + 4;
    uint16_t machine = u16(file, coff);
    uint16_t section_count = u16(file, coff + 2);
    uint16_t optional_size = u16(file, coff + 16);
    size_t optional = coff + 20;
    if (machine != machine_arm64) {
        error = "machine " + hex(machine) + ", not ARM64 (0xaa64)";
        return false;
    }
    // The lower limit also keeps the subtraction of 112 in the directory check from going below
    // zero.
    if (optional_size < 112 || file.size() - optional < optional_size) {
        error = "optional header too short";
        return false;
    }
    if (u16(file, optional) != magic_pe32_plus) {
        error = "not PE32+ (optional header magic " + hex(u16(file, optional)) + ")";
        return false;
    }
    uint16_t subsystem = u16(file, optional + 68);
    if (subsystem != subsystem_efi_application) {
        error = "subsystem " + std::to_string(subsystem) + ", not an EFI application (10)";
        return false;
    }
    image.entry_rva = u32(file, optional + 16);
    uint32_t section_alignment = u32(file, optional + 32);
    image.image_size = u32(file, optional + 56);
    image.headers_size = u32(file, optional + 60);
    uint32_t directory_count = u32(file, optional + 108);
    // Protection is set by whole 4 KiB pages, so sections must be laid out on page boundaries.
    if (section_alignment == 0 || section_alignment % page != 0) {
        error = "SectionAlignment " + hex(section_alignment) + " is not a multiple of 4 KiB";
        return false;
    }
    if (image.image_size == 0 || image.image_size > largest_image_file) {
        error = "SizeOfImage " + hex(image.image_size) + " out of range";
        return false;
    }
    // map_image copies this many bytes from the file into the image, so the headers must fit in
    // both.
    if (image.headers_size == 0 || image.headers_size > image.image_size ||
        image.headers_size > file.size()) {
        error = "SizeOfHeaders " + hex(image.headers_size) + " out of range";
        return false;
    }
    // A directory entry takes 8 bytes: an optional header of 240 bytes has room for (240 - 112) /
    // 8 = 16.
    if (directory_count > (optional_size - 112u) / 8u) {
        error = "more data directories than the optional header holds";
        return false;
    }
    // The 4 skips the entry's address to reach its size; an entry of size zero counts as no
    // relocations.
    if (directory_count > base_relocation_directory &&
        u32(file, optional + 112 + 8 * base_relocation_directory + 4) != 0) {
        error = "it has PE base relocations, which this firmware does not apply";
        return false;
    }

    size_t table = optional + optional_size;
    if (section_count == 0 || section_count > 96 || file.size() - table < 40u * section_count) {
        error = "section table missing or cut off";
        return false;
    }
    image.sections.clear();
    // The lowest RVA the next section may have. Sections must come in ascending order and share no
    // page with each other or the headers, since each gets its own protection: one at 0x1000 of
    // size 0x1800 ends at 0x2800, so the next may start at 0x3000.
    uint32_t previous_end = round_up(image.headers_size);
    for (uint16_t i = 0; i < section_count; ++i) {
        size_t entry = table + 40u * i;
        ImageSection section;
        // A name that fills all 8 bytes has no terminator, hence the bounded length.
        section.name.assign(reinterpret_cast<const char*>(&file[entry]),
                            strnlen(reinterpret_cast<const char*>(&file[entry]), 8));
        section.size = u32(file, entry + 8);
        section.rva = u32(file, entry + 12);
        uint32_t raw_size = u32(file, entry + 16);
        uint32_t raw_offset = u32(file, entry + 20);
        uint32_t characteristics = u32(file, entry + 36);
        if (section.size == 0) {
            continue;  // no memory of its own (the empty .reloc entry)
        }
        if ((characteristics & scn_mem_write) && (characteristics & scn_mem_execute)) {
            error = "section " + section.name + " is both writable and executable";
            return false;
        }
        if (section.rva % page != 0 || section.rva < previous_end) {
            error = "section " + section.name + " does not start on its own 4 KiB page";
            return false;
        }
        if (section.size > image.image_size || section.rva > image.image_size - section.size) {
            error = "section " + section.name + " reaches past SizeOfImage";
            return false;
        }
        // The offset matters only when there is file data; map_image copies nothing for a raw size
        // of zero.
        if (raw_size != 0 && (raw_offset > file.size() || raw_size > file.size() - raw_offset)) {
            error = "section " + section.name + " reaches past the end of the file";
            return false;
        }
        section.protection = (characteristics & scn_mem_read ? PROT_READ : 0) |
                             (characteristics & scn_mem_write ? PROT_WRITE : 0) |
                             (characteristics & scn_mem_execute ? PROT_EXEC : 0);
        previous_end = round_up(section.rva + section.size);
        image.sections.push_back(section);
    }
    // Asks for 4 bytes, one AArch64 instruction. Only sections are searched, so an entry point in
    // the headers is refused.
    const ImageSection* entry_section = image.section_of(image.entry_rva, 4);
    if (entry_section == nullptr || !(entry_section->protection & PROT_EXEC)) {
        error = "AddressOfEntryPoint " + hex(image.entry_rva) + " is not in an executable section";
        return false;
    }
    return true;
}

bool map_image(const std::vector<uint8_t>& file, uint64_t base, LoadedImage& image,
               std::string& error) {
    // The file is read again section by section; check_image has made sure of the sizes.
    size_t optional = u32(file, 0x3C) + 24;
    // The same fields as in check_image, counted here from the signature, so 4 higher than from
    // the COFF header.
    size_t table = optional + u16(file, u32(file, 0x3C) + 20);
    uint16_t section_count = u16(file, u32(file, 0x3C) + 6);

    uint32_t mapped = round_up(image.image_size);
    void* wanted = reinterpret_cast<void*>(base);
    // MAP_FIXED_NOREPLACE makes an occupied address fail with EEXIST, where MAP_FIXED would
    // replace what is mapped there, possibly the firmware's own memory. Anonymous pages start as
    // zeros, which the copying below relies on.
    void* mapping = mmap(wanted, mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping == MAP_FAILED) {
        error = "cannot map the image at " + hex(base) + ": " +
                (errno == EEXIST ? std::string("that address is in use") : std::strerror(errno));
        return false;
    }
    if (mapping != wanted) {
        // Kernels before Linux 4.17, and qemu-user for addresses it cannot honour (at or
        // above 2^47), treat the address as a hint.
        munmap(mapping, mapped);
        error = "cannot map the image at " + hex(base) +
                ": the system offered another address (in use, or beyond what it can map)";
        return false;
    }
    image.base = static_cast<uint8_t*>(mapping);
    std::memcpy(image.base, file.data(), image.headers_size);
    for (uint16_t i = 0; i < section_count; ++i) {
        size_t entry = table + 40u * i;
        uint32_t size = u32(file, entry + 8);
        uint32_t rva = u32(file, entry + 12);
        uint32_t raw_size = u32(file, entry + 16);
        uint32_t raw_offset = u32(file, entry + 20);
        if (size != 0 && raw_size != 0) {
            // Copies the smaller of the two sizes. File data longer than the section is cut off;
            // when it is shorter, the rest stays zero: size 0x3000 with 0x200 bytes in the file
            // leaves 0x2E00 zero bytes.
            std::memcpy(image.base + rva, file.data() + raw_offset, raw_size < size ? raw_size : size);
        }
    }
    for (const ImageSection& section : image.sections) {
        name_range(reinterpret_cast<uintptr_t>(image.base) + section.rva, section.size,
                   "the image's " + section.name);
    }
    name_range(reinterpret_cast<uintptr_t>(image.base), image.headers_size, "the image's headers");
    return true;
}

bool protect_image(const LoadedImage& image, std::string& error) {
    uint32_t mapped = round_up(image.image_size);
    // Everything is closed first and then opened part by part, so that pages belonging to no part
    // stay inaccessible and a stray access there faults.
    bool ok = mprotect(image.base, mapped, PROT_NONE) == 0 &&
              mprotect(image.base, round_up(image.headers_size), PROT_READ) == 0;
    for (const ImageSection& section : image.sections) {
        // After a failure no further mprotect is made, so errno still belongs to the call that
        // failed.
        ok = ok && mprotect(image.base + section.rva, round_up(section.size), section.protection) == 0;
    }
    if (!ok) {
        error = std::string("cannot protect the image's pages: ") + std::strerror(errno);
        return false;
    }
    // The code was written through the data side; cache maintenance on the executable
    // sections only, as it may fault on inaccessible pages.
    for (const ImageSection& section : image.sections) {
        if (section.protection & PROT_EXEC) {
            char* start = reinterpret_cast<char*>(image.base + section.rva);
            __builtin___clear_cache(start, start + section.size);
        }
    }
    return true;
}
