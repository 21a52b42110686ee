// SPDX-License-Identifier: MIT
// The image's byte routines: unsigned comparison, overlapping copies both ways, counts of
// zero that touch no memory, and fill values above 255.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "guarded_memory.h"
#include "runtime_for_host.h"

namespace {

// 0x01 against 0xFF is 1 - 255 = -254. Read as signed bytes it would be 1 - (-1) = 2, with the
// wrong sign.
TEST(Memcmp, ComparesBytesAsUnsigned) {
    const uint8_t low[] = {0x01};
    const uint8_t high[] = {0xFF};
    EXPECT_EQ(fwreport_memcmp(low, high, 1), -254);
    EXPECT_EQ(fwreport_memcmp(high, low, 1), 254);
}

// Stricter than the C standard, which fixes only the sign. 'X' - 'c' is 88 - 99 = -11, and the
// later 'd' against 'Z' must not change it.
TEST(Memcmp, ReturnsTheDifferenceOfTheFirstDifferingBytes) {
    EXPECT_EQ(fwreport_memcmp("abcd", "abcd", 4), 0);
    EXPECT_EQ(fwreport_memcmp("abXd", "abcZ", 4), 'X' - 'c');
    EXPECT_EQ(fwreport_memcmp("abcd", "abcZ", 3), 0);
}

// Zero counts must not touch memory at all: the pointers lead into a page that faults.
TEST(ByteRoutines, CountZeroTouchesNoMemory) {
    GuardedPage page;
    void* faulting = page.guard();
    EXPECT_EQ(fwreport_memcmp(faulting, faulting, 0), 0);
    EXPECT_EQ(fwreport_memmove(faulting, faulting, 0), faulting);
    EXPECT_EQ(fwreport_memcpy(faulting, faulting, 0), faulting);
    EXPECT_EQ(fwreport_memset(faulting, 0, 0), faulting);
}

// `result` is the whole buffer after the copy, so bytes changed outside the destination range show
// too.
struct OverlapCase {
    std::string name;
    int destination;  // offsets into the buffer "0123456789"
    int source;
    int count;
    std::string result;
};

class Overlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(Overlap, MemmoveAndMemcpyCopyOverlappingRangesCorrectly) {
    const OverlapCase& c = GetParam();
    // memcpy is held to memmove's rules here, so it too must handle overlap.
    for (auto* copy : {fwreport_memmove, fwreport_memcpy}) {
        // Each routine needs a fresh buffer, since the copy changes it.
        char buffer[] = "0123456789";
        EXPECT_EQ(copy(buffer + c.destination, buffer + c.source, c.count), buffer + c.destination);
        EXPECT_EQ(std::string(buffer), c.result);
    }
}

// The overlaps catch a copy in the wrong direction. In FarAboveOverlapping, copying upwards byte
// by byte would read bytes already overwritten and give "0120120120".
INSTANTIATE_TEST_SUITE_P(
    Cases, Overlap,
    testing::Values(OverlapCase{"DestinationOneAbove", 1, 0, 9, "0012345678"},
                    OverlapCase{"DestinationOneBelow", 0, 1, 9, "1234567899"},
                    OverlapCase{"SameRange", 2, 2, 5, "0123456789"},
                    OverlapCase{"Disjoint", 6, 0, 3, "0123450129"},
                    OverlapCase{"FarAboveOverlapping", 3, 0, 7, "0120123456"}),
    [](const auto& info) { return info.param.name; });

// 0x1AB must be stored as 0xAB and -1 as 0xFF. The 1 and the 6 at either side show that exactly
// four bytes are written.
TEST(Memset, StoresOnlyTheLowEightBitsOfTheFill) {
    uint8_t buffer[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(fwreport_memset(buffer + 1, 0x1AB, 4), buffer + 1);
    const uint8_t expected[6] = {1, 0xAB, 0xAB, 0xAB, 0xAB, 6};
    EXPECT_EQ(fwreport_memcmp(buffer, expected, 6), 0);
    fwreport_memset(buffer, -1, 2);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0xFF);
}

// The first move writes the last readable byte and the second reads it, so a wide access that runs
// past the range faults. The bytes are all 'x', so this checks bounds and not copy direction.
TEST(ByteRoutines, WorkUpToTheEndOfReadableMemory) {
    GuardedPage page;
    uint8_t* end = page.last_bytes(16);
    fwreport_memset(end, 'x', 16);
    fwreport_memmove(end + 1, end, 15);
    fwreport_memmove(end, end + 1, 15);
    EXPECT_EQ(fwreport_memcmp(end, "xxxxxxxxxxxxxxxx", 16), 0);
}

}  // namespace
