// SPDX-License-Identifier: MIT
// self_relocate on an image laid out in host memory: a dynamic table and relocation
// records at offsets from the image base, as the firmware would have loaded them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../startup/self_relocate.h"
#include "guarded_memory.h"

namespace {

constexpr int64_t DT_SOME_OTHER_TAG = 0x6ffffef5;  // DT_GNU_HASH
// Records occupy offsets 256 to 767, room for 21 records of 24 bytes, and the target words run
// from 768 to 1023, 32 words in all. Cases must stay inside these ranges.
constexpr uint64_t image_size = 1024;
constexpr uint64_t records_offset = 256;  // where the cases place their records
constexpr uint64_t target_offset = 768;   // the words the records write
// Fills the target words beforehand, so that a word nobody wrote can be told from a relocated one.
constexpr uint64_t untouched = 0x5a5a5a5a5a5a5a5aull;

// Copied byte for byte into the image, so it must keep the ELF64 layout of a relocation with
// addend: three 8-byte fields, 24 bytes, no padding.
struct Record {
    uint64_t r_offset;
    uint64_t r_info;
    int64_t r_addend;
};

// An expected change to one target word. Words that no Write names must still hold `untouched`.
struct Write {
    uint64_t offset;
    int64_t addend;  // the word becomes image base + addend
};

// `stride` only says where the test places the records. What self_relocate is told comes from
// DT_RELAENT in `dynamic`, which some cases leave out or set to zero.
struct RelocationCase {
    std::string name;
    std::vector<Elf64_Dyn> dynamic;  // the walk stops at the first DT_NULL in here
    std::vector<Record> records;     // placed relent (the case's stride) apart
    uint64_t stride;
    EFI_STATUS status;
    std::vector<Write> writes;
};

// Packs the type into the low 32 bits and the symbol index into the high 32. relative(0xdeadbeef)
// must still count as a relative record, because only the low half decides.
uint64_t relative(uint64_t symbol_index = 0) {
    return (symbol_index << 32) | R_AARCH64_RELATIVE;
}

Elf64_Dyn tag(int64_t d_tag, uint64_t d_val) { return Elf64_Dyn{d_tag, d_val}; }

// self_relocate gets a bare pointer with no length, so each table needs this entry to end the
// walk.
const Elf64_Dyn null_entry{DT_NULL, 0};

// The refusals turn on DT_RELA and DT_RELAENT. An address with an absent or zero stride is a load
// error, and so is a nonzero stride without an address. A zero stride without an address passes,
// as does a size alone.
std::vector<RelocationCase> cases() {
    // word0 puts base + 0x1000 at offset 768 and word1 puts base + 0x20 at offset 776.
    const Record word0{target_offset, relative(), 0x1000};
    const Record word1{target_offset + 8, relative(), 0x20};
    // Only whole strides count: a size of 40 with stride 24 holds one record and 16 spare bytes,
    // so word1 is not applied. The size 0x8000000000000018 is negative when read as signed and
    // yields no records. In LaterTagWins the values 8, 999 and 7 are replaced by 256, 24 and 24,
    // which again leaves word1 out.
    return {
        {"NoRelocationEntries", {tag(DT_SOME_OTHER_TAG, 0x2258), null_entry}, {}, 24,
         EFI_SUCCESS, {}},
        {"RelaszAlone", {tag(DT_RELASZ, 48), null_entry}, {word0, word1}, 24, EFI_SUCCESS, {}},
        {"RelentZeroWithoutRela", {tag(DT_RELAENT, 0), null_entry}, {}, 24, EFI_SUCCESS, {}},
        {"OneRelativeRecord",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 24), tag(DT_RELAENT, 24), null_entry},
         {word0}, 24, EFI_SUCCESS, {{target_offset, 0x1000}}},
        {"NegativeAddend",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 24), tag(DT_RELAENT, 24), null_entry},
         {{target_offset, relative(), -16}}, 24, EFI_SUCCESS, {{target_offset, -16}}},
        {"TypeIsTheLowHalfOfInfo",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 24), tag(DT_RELAENT, 24), null_entry},
         {{target_offset, relative(0xdeadbeef), 8}}, 24, EFI_SUCCESS, {{target_offset, 8}}},
        {"OtherTypesAreSkippedAndTheWalkGoesOn",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 72), tag(DT_RELAENT, 24), null_entry},
         {{target_offset, 257 /* R_AARCH64_ABS64 */, 1},
          {target_offset + 8, uint64_t{1} << 32, 2},
          word1},
         24, EFI_SUCCESS, {{target_offset + 8, 0x20}}},
        {"RecordsAreRelentApart",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 64), tag(DT_RELAENT, 32), null_entry},
         {word0, word1}, 32, EFI_SUCCESS, {{target_offset, 0x1000}, {target_offset + 8, 0x20}}},
        {"LaterTagWins",
         {tag(DT_RELA, 8), tag(DT_RELASZ, 999), tag(DT_RELAENT, 7), tag(DT_RELA, records_offset),
          tag(DT_RELASZ, 24), tag(DT_RELAENT, 24), null_entry},
         {word0, word1}, 24, EFI_SUCCESS, {{target_offset, 0x1000}}},
        {"NullWithValueEndsTheWalk",
         {tag(DT_NULL, 1234), tag(DT_RELA, records_offset), tag(DT_RELASZ, 24),
          tag(DT_RELAENT, 24), null_entry},
         {word0}, 24, EFI_SUCCESS, {}},
        {"RelaszZeroReadsNoRecord",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 0), tag(DT_RELAENT, 24), null_entry},
         {word0}, 24, EFI_SUCCESS, {}},
        {"RelaszAbsentReadsNoRecord",
         {tag(DT_RELA, records_offset), tag(DT_RELAENT, 24), null_entry}, {word0}, 24,
         EFI_SUCCESS, {}},
        {"NegativeRelaszReadsNoRecord",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 0x8000000000000018ull),
          tag(DT_RELAENT, 24), null_entry},
         {word0}, 24, EFI_SUCCESS, {}},
        {"TrailingPartRecordIsSkipped",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 40), tag(DT_RELAENT, 24), null_entry},
         {word0, word1}, 24, EFI_SUCCESS, {{target_offset, 0x1000}}},
        {"RelaWithoutRelent",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 24), null_entry}, {word0}, 24,
         EFI_LOAD_ERROR, {}},
        {"RelaWithRelentZero",
         {tag(DT_RELA, records_offset), tag(DT_RELASZ, 24), tag(DT_RELAENT, 0), null_entry},
         {word0}, 24, EFI_LOAD_ERROR, {}},
        {"RelentWithoutRela", {tag(DT_RELASZ, 24), tag(DT_RELAENT, 24), null_entry}, {word0},
         24, EFI_LOAD_ERROR, {}},
    };
}

class SelfRelocate : public testing::TestWithParam<RelocationCase> {};

TEST_P(SelfRelocate, AppliesExactlyTheRelativeRecords) {
    const RelocationCase& c = GetParam();
    // Static, so the cases share one buffer, and the clearing and filling below must come before
    // each run to remove what the last case left.
    alignas(16) static uint8_t image[image_size];
    std::memset(image, 0, sizeof image);
    for (uint64_t offset = target_offset; offset < image_size; offset += 8) {
        std::memcpy(image + offset, &untouched, 8);
    }
    // With stride 32 the second record lands at 256 + 32 = 288.
    for (size_t i = 0; i < c.records.size(); ++i) {
        std::memcpy(image + records_offset + i * c.stride, &c.records[i], sizeof(Record));
    }
    // The image's real host address serves as its load base, so expected words are computed from
    // it and not written as constants.
    const uintptr_t base = reinterpret_cast<uintptr_t>(image);

    EXPECT_EQ(self_relocate(base, c.dynamic.data()), c.status);

    // Checks all 32 target words, so a write to a wrong word fails as surely as a missing one.
    for (uint64_t offset = target_offset; offset < image_size; offset += 8) {
        uint64_t expected = untouched;
        for (const Write& write : c.writes) {
            if (write.offset == offset) {
                // A negative addend wraps as intended: -16 becomes 2^64 - 16, and the sum is base
                // - 16.
                expected = base + static_cast<uint64_t>(write.addend);
            }
        }
        uint64_t actual;
        std::memcpy(&actual, image + offset, 8);
        EXPECT_EQ(actual, expected) << "word at image offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfRelocate, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The refused tables must fail before reading any record: DT_RELA points at memory
// that faults when read.
TEST(SelfRelocateRefusal, ReadsNoRecord) {
    GuardedPage page;
    // Chosen so that base + 4096, the address DT_RELA gives, is the first faulting byte. Reading
    // even one byte of a record would end the test with a fault.
    const uintptr_t base = reinterpret_cast<uintptr_t>(page.guard()) - 4096;
    const Elf64_Dyn rela_without_relent[] = {tag(DT_RELA, 4096), tag(DT_RELASZ, 24), null_entry};
    const Elf64_Dyn rela_with_relent_zero[] = {tag(DT_RELA, 4096), tag(DT_RELASZ, 24),
                                               tag(DT_RELAENT, 0), null_entry};
    // All bits set is -1 as a signed size. The stride is valid, so this table is accepted with
    // nothing to do, unlike the two above.
    const Elf64_Dyn negative_size[] = {tag(DT_RELA, 4096), tag(DT_RELASZ, ~uint64_t{0}),
                                       tag(DT_RELAENT, 24), null_entry};
    EXPECT_EQ(self_relocate(base, rela_without_relent), EFI_LOAD_ERROR);
    EXPECT_EQ(self_relocate(base, rela_with_relent_zero), EFI_LOAD_ERROR);
    EXPECT_EQ(self_relocate(base, negative_size), EFI_SUCCESS);
}

// A stride larger than a record leaves the bytes between records unread: here they
// hold what would be a damaging record if the walk assumed 24-byte records.
TEST(SelfRelocateStride, BytesBetweenRecordsAreNotRead) {
    // The target words start as zero here, not as the fill pattern, which is why the last check
    // expects 0.
    alignas(16) static uint8_t image[image_size];
    std::memset(image, 0, sizeof image);
    const Record first{target_offset, relative(), 1};
    const Record second{target_offset + 8, relative(), 2};
    const Record decoy{target_offset + 16, relative(), 3};
    std::memcpy(image + records_offset, &first, sizeof first);
    // The records sit at 256 and 304 with the decoy at 280. A size of 96 with stride 48 makes two
    // records, while a walk in steps of 24 would reach the decoy and store base + 3 in the third
    // word.
    std::memcpy(image + records_offset + 24, &decoy, sizeof decoy);
    std::memcpy(image + records_offset + 48, &second, sizeof second);
    const Elf64_Dyn dynamic[] = {tag(DT_RELA, records_offset), tag(DT_RELASZ, 96),
                                 tag(DT_RELAENT, 48), null_entry};
    const uintptr_t base = reinterpret_cast<uintptr_t>(image);

    // Stops the test on failure, as the words mean nothing if the relocation was refused.
    ASSERT_EQ(self_relocate(base, dynamic), EFI_SUCCESS);
    uint64_t words[3];
    std::memcpy(words, image + target_offset, sizeof words);
    EXPECT_EQ(words[0], base + 1);
    EXPECT_EQ(words[1], base + 2);
    EXPECT_EQ(words[2], 0u);
}

}  // namespace
