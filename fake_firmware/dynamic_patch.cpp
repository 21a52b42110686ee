// SPDX-License-Identifier: MIT
#include "dynamic_patch.h"

#include <cstring>
#include <vector>

#include "input_file.h"
#include "names.h"

namespace {

// Finds where the dynamic table of an image lies and rewrites it in place. find_dynamic_rva takes
// the first SHT_DYNAMIC section header of an ELF file and accepts its address only if the image
// holds the same bytes there. patch_dynamic_table takes such an RVA, checks the room, and writes
// the scenario's entries before it looks at the relocation records, so the entries are already in
// the image when a record check fails. Both return false with a text in error on failure.
constexpr uint16_t em_aarch64 = 183;
constexpr uint32_t sht_dynamic = 6;
constexpr uint8_t gap_filler = 0xEE;

// Goes from the last byte down, so that the first byte ends up lowest: 34 12 gives 0x12, then
// 0x1234. The caller must have checked that at + width lies within the vector.
uint64_t read_le(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | bytes[at + i];
    }
    return value;
}

bool all_zero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool find_dynamic_rva(const std::string& elf_path, const LoadedImage& image, uint64_t& rva,
                      std::string& error) {
    std::vector<uint8_t> elf;
    if (!read_input_file(elf_path, largest_elf_file, elf, error)) {
        error += " (the dynamic table's place is read from it; give --elf or --dynamic-rva)";
        return false;
    }
    // The size test has to come first: the fields read after it lie within the 64 bytes of an
    // ELF64 file header.
    if (elf.size() < 64 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[4] != 2 ||
        elf[5] != 1 || read_le(elf, 18, 2) != em_aarch64) {
        error = elf_path + " is not a 64-bit little-endian AArch64 ELF file";
        return false;
    }
    uint64_t table = read_le(elf, 0x28, 8);
    uint64_t entry_size = read_le(elf, 0x3A, 2);
    uint64_t count = read_le(elf, 0x3C, 2);
    // Dividing the bytes that are left avoids an overflow in count * entry_size: 200 bytes after
    // the table's start hold 200 / 64 = 3 headers. The test of entry_size before it also rules out
    // a division by zero.
    if (entry_size < 64 || table > elf.size() || count > (elf.size() - table) / entry_size) {
        error = elf_path + " has a broken section header table";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        size_t header = table + i * entry_size;
        if (read_le(elf, header + 4, 4) != sht_dynamic) {
            continue;
        }
        uint64_t address = read_le(elf, header + 0x10, 8);
        uint64_t offset = read_le(elf, header + 0x18, 8);
        uint64_t size = read_le(elf, header + 0x20, 8);
        if (offset > elf.size() || size > elf.size() - offset || image.section_of(address, size) == nullptr) {
            error = "the dynamic table of " + elf_path + " does not lie in a section of the image";
            return false;
        }
        if (std::memcmp(image.base + address, elf.data() + offset, size) != 0) {
            error = elf_path + " does not belong to this image: its dynamic table differs";
            return false;
        }
        rva = address;
        return true;
    }
    error = elf_path + " has no dynamic section";
    return false;
}

bool patch_dynamic_table(const Scenario& scenario, uint64_t dynamic_rva, LoadedImage& image,
                         std::string& error) {
    const ImageSection* section = image.section_of(dynamic_rva, sizeof(Elf64_Dyn));
    if (section == nullptr || dynamic_rva % 8 != 0) {
        error = "no dynamic table can lie at RVA " + hex(dynamic_rva);
        return false;
    }
    uint64_t section_end = section->rva + section->size;

    // The table as it is, up to and with its DT_NULL.
    uint64_t original_end = dynamic_rva;
    while (true) {
        if (original_end + sizeof(Elf64_Dyn) > section_end) {
            error = "no DT_NULL ends the dynamic table at RVA " + hex(dynamic_rva);
            return false;
        }
        Elf64_Dyn entry;
        std::memcpy(&entry, image.base + original_end, sizeof entry);
        original_end += sizeof entry;
        if (entry.d_tag == DT_NULL) {
            break;
        }
    }

    uint64_t end = dynamic_rva + scenario.dynamic.size() * sizeof(Elf64_Dyn);
    // A longer table may grow only into zero bytes. If three old entries at 0x1000 end at 0x1030
    // and five new ones end at 0x1050, the bytes from 0x1030 up to 0x1050 must be zero.
    if (end > section_end ||
        (end > original_end && !all_zero(image.base + original_end, end - original_end))) {
        error = "the dynamic entries would overwrite image contents after the table";
        return false;
    }
    std::memcpy(image.base + dynamic_rva, scenario.dynamic.data(),
                scenario.dynamic.size() * sizeof(Elf64_Dyn));

    if (scenario.relocations.empty()) {
        return true;
    }
    uint64_t stride = scenario.relocation_stride;
    // The last record takes only its own 24 bytes, not a full stride: three records at stride 32
    // span 32 * 2 + 24 = 88 bytes. The subtraction relies on the return above for an empty list.
    uint64_t span = stride * (scenario.relocations.size() - 1) + sizeof(Elf64_Rela);
    if (image.section_of(scenario.relocation_rva, span) == nullptr) {
        error = "the relocation records at RVA " + hex(scenario.relocation_rva) +
                " would not lie within one section of the image";
        return false;
    }
    uint8_t* records = image.base + scenario.relocation_rva;
    if (!all_zero(records, span)) {
        error = "the relocation records at RVA " + hex(scenario.relocation_rva) +
                " would overwrite image contents (only zero padding may be used)";
        return false;
    }
    // With a stride above 24 the gaps between records keep this filler, so code that steps by the
    // record size instead of the stride meets nonzero bytes.
    std::memset(records, gap_filler, span);
    for (size_t i = 0; i < scenario.relocations.size(); ++i) {
        const RelocationRecord& given = scenario.relocations[i];
        Elf64_Rela record = {given.offset, given.info, given.addend};
        std::memcpy(records + i * stride, &record, sizeof record);
    }
    return true;
}
