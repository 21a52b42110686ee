// SPDX-License-Identifier: MIT
// The decimal, revision and hexadecimal texts of the firmware identity lines.
#include <gtest/gtest.h>

#include <string>

#include "../../report/decimal.h"
#include "../../report/firmware_identity.h"

namespace {

// Checks the text builders behind the identity lines against literal strings. The helper here runs
// append_decimal behind optional existing text and also checks where the cursor ends. The
// parameterised revision and hexadecimal tests fill the buffer with '#' first, so a builder that
// relied on cleared memory or left out its NUL would fail. The builders only write to the buffer
// they are given, so no fake console is installed.
std::u16string decimal(UINT32 value, const std::u16string& before = u"") {
    // Must hold `before`, up to ten digits and the NUL, so `before` can be at most 5 characters
    // long.
    CHAR16 text[16] = {};
    before.copy(text, before.size());
    CHAR16* cursor = text + before.size();
    append_decimal(value, &cursor);
    EXPECT_EQ(*cursor, 0) << "the cursor is left at the NUL";
    // The length stops at the first NUL, so this also shows that no NUL was written before the
    // cursor.
    EXPECT_EQ(cursor, text + std::char_traits<char16_t>::length(text));
    return std::u16string(text);
}

TEST(AppendDecimal, EdgeValues) {
    EXPECT_EQ(decimal(0), u"0");
    EXPECT_EQ(decimal(7), u"7");
    EXPECT_EQ(decimal(10), u"10");
    // The smallest ten-digit value and, next, the largest nine-digit one: the first of the ten
    // rounds yields 1 for the former and a skipped 0 for the latter.
    EXPECT_EQ(decimal(1000000000), u"1000000000");
    EXPECT_EQ(decimal(999999999), u"999999999");
    EXPECT_EQ(decimal(4294967295u), u"4294967295");
}

// Digits already before the cursor do not count as written by this call, so no
// leading zeros appear after them.
TEST(AppendDecimal, BehindExistingText) {
    EXPECT_EQ(decimal(70, u"2."), u"2.70");
    // Zero still writes its single '0' here, although a digit already stands before the cursor.
    EXPECT_EQ(decimal(0, u"2.0"), u"2.00");
}

struct RevisionCase {
    UINT32 major;
    UINT32 minor;
    std::u16string text;
};

class RevisionText : public testing::TestWithParam<RevisionCase> {};

TEST_P(RevisionText, IsWrittenTheWayTheUefiSpecificationWritesItsRevisions) {
    const RevisionCase& c = GetParam();
    CHAR16 scratch_text[scratch_text_length];
    for (CHAR16& character : scratch_text) {
        character = u'#';  // whatever the stack held before
    }
    // The minor value must fit in 16 bits, or it would change the major half.
    build_revision_text((c.major << 16) | c.minor, scratch_text);
    EXPECT_EQ(std::u16string(scratch_text), c.text);
}

// Minor values below 10 cover the padding: 2 becomes "02" and then "0.2". Values ending in 0 cover
// the dropped digit: 100 loses only its last 0 and leaves "2.10", while 0 is padded to "00" and
// leaves "2.0".
INSTANTIATE_TEST_SUITE_P(Cases, RevisionText,
                         testing::Values(RevisionCase{2, 70, u"2.7"},
                                         RevisionCase{2, 31, u"2.3.1"},
                                         RevisionCase{2, 0, u"2.0"},
                                         RevisionCase{1, 2, u"1.0.2"},
                                         RevisionCase{1, 10, u"1.1"},
                                         RevisionCase{2, 5, u"2.0.5"},
                                         RevisionCase{0, 0, u"0.0"},
                                         RevisionCase{2, 100, u"2.10"},
                                         RevisionCase{2, 110, u"2.11"},
                                         RevisionCase{2, 10, u"2.1"},
                                         RevisionCase{2, 99, u"2.9.9"},
                                         RevisionCase{65535, 65535, u"65535.6553.5"},
                                         RevisionCase{65535, 65530, u"65535.6553"}));

TEST(RevisionText, LongestFillsTheScratchTextBeforeItsNul) {
    CHAR16 scratch_text[scratch_text_length];
    build_revision_text(0xFFFFFFFF, scratch_text);
    // The text is "65535.6553.5": 5 + 1 + 4 + 1 + 1 = 12 characters, which leaves the last of the
    // 13 elements for the NUL.
    EXPECT_EQ(std::char_traits<char16_t>::length(scratch_text), scratch_text_length - 1);
}

struct HexadecimalCase {
    UINT32 value;
    std::u16string text;
};

class HexadecimalText : public testing::TestWithParam<HexadecimalCase> {};

TEST_P(HexadecimalText, IsEightLowerCaseDigits) {
    CHAR16 scratch_text[scratch_text_length];
    for (CHAR16& character : scratch_text) {
        character = u'#';
    }
    build_hexadecimal_text(GetParam().value, scratch_text);
    EXPECT_EQ(std::u16string(scratch_text), GetParam().text);
}

// 0x9ABCDEF0 has 9 and a side by side, where the builder changes from digits to letters; the small
// values show that leading zeros are kept.
INSTANTIATE_TEST_SUITE_P(Cases, HexadecimalText,
                         testing::Values(HexadecimalCase{0x00000001, u"00000001"},
                                         HexadecimalCase{0xFFFFFFFF, u"ffffffff"},
                                         HexadecimalCase{0x00010000, u"00010000"},
                                         HexadecimalCase{0x20230100, u"20230100"},
                                         HexadecimalCase{0x0000000A, u"0000000a"},
                                         HexadecimalCase{0x9ABCDEF0, u"9abcdef0"},
                                         HexadecimalCase{0, u"00000000"}));

}  // namespace
