// SPDX-License-Identifier: MIT
// The load options value: never a byte read past LoadOptionsSize. Every case places the
// options at the very end of readable memory, so any read past them faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../report/load_options.h"
#include "fake_console.h"
#include "guarded_memory.h"

namespace {

// One case: the raw buffer handed to print_load_options and the strings expected from it. An empty
// `pieces` means that nothing is printed at all, which differs from a single empty string.
struct LoadOptionsCase {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::u16string> pieces;  // what reaches OutputString, call by call
};

// Writes the low byte of each character first, whatever the host's byte order: u"b" becomes 62 00.
// `with_nul` adds one 16-bit zero.
std::vector<uint8_t> ucs2(const std::u16string& text, bool with_nul) {
    std::vector<uint8_t> bytes;
    for (char16_t character : text) {
        bytes.push_back(static_cast<uint8_t>(character));
        bytes.push_back(static_cast<uint8_t>(character >> 8));
    }
    if (with_nul) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

std::vector<uint8_t> plus(std::vector<uint8_t> bytes, std::vector<uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

const std::u16string forty = u"0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A single byte holds no whole character, so nothing is printed, while a lone nul prints one empty
// string. Text with no nul ends with its last whole character: 9 bytes give the 4 characters of
// "boot". The bytes 01 D8 FF FF must arrive as D801 FFFF, neither replaced nor dropped.
std::vector<LoadOptionsCase> cases() {
    return {
        {"TextWithNul", ucs2(u"fwreport.efi -v", true), {u"fwreport.efi -v"}},
        {"EmptyText", ucs2(u"", true), {u""}},
        {"NulBeforeTheEnd", plus(ucs2(u"ab", true), ucs2(u"junk", false)), {u"ab"}},
        {"NoNul", ucs2(u"boot", false), {u"boot"}},
        {"NoNulOddLastByteDropped", plus(ucs2(u"boot", false), {'!'}), {u"boot"}},
        {"SingleByte", {'x'}, {}},
        {"NoNulLongerThanOnePiece", ucs2(forty, false), {forty.substr(0, 32), forty.substr(32)}},
        {"NonTextBytes", {0x01, 0xD8, 0xFF, 0xFF}, {u"\xD801\xFFFF"}},
    };
}

class LoadOptions : public testing::TestWithParam<LoadOptionsCase> {};

TEST_P(LoadOptions, ReadNoMoreThanTheirSize) {
    const LoadOptionsCase& c = GetParam();
    GuardedPage page;
    // An odd size, such as the 9 bytes of NoNulOddLastByteDropped, makes the text start at an odd
    // address.
    uint8_t* options = page.last_bytes(c.bytes.size());
    std::memcpy(options, c.bytes.data(), c.bytes.size());
    EFI_SYSTEM_TABLE system_table{};
    FakeConsole console;
    ReportGlobals globals(console, system_table);

    print_load_options(options, static_cast<UINT32>(c.bytes.size()));

    // Compares the split as well as the text: 40 characters must arrive as 32 and then 8.
    EXPECT_EQ(console.pieces, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadOptions, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoadOptionsNone, SizeZeroOrNoBufferPrintNone) {
    GuardedPage page;
    EFI_SYSTEM_TABLE system_table{};
    FakeConsole console;
    ReportGlobals globals(console, system_table);

    print_load_options(page.guard(), 0);
    print_load_options(nullptr, 16);

    EXPECT_EQ(console.pieces, (std::vector<std::u16string>{u"<none>", u"<none>"}));
}

}  // namespace
