// SPDX-License-Identifier: MIT
// append_decimal against the ordinary decimal form for every 32-bit value, spread over
// all cores. Prints how long the whole check took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../../report/decimal.h"

namespace {

// The ordinary decimal form of a counter, kept as UCS-2 text and incremented digit by
// digit, so that the reference does not share append_decimal's arithmetic (and stays
// fast). Past the NUL the buffer stays zero, as the checked one does: within one range
// the text only ever grows, so whole buffers can be compared.
class DecimalCounter {
public:
    explicit DecimalCounter(uint64_t value) {
        char ascii[24];
        length_ = std::snprintf(ascii, sizeof ascii, "%llu",
                                static_cast<unsigned long long>(value));
        for (int i = 0; i < length_; ++i) {
            digits_[i] = static_cast<CHAR16>(ascii[i]);
        }
    }
    void increment() {
        int i = length_ - 1;
        while (i >= 0 && digits_[i] == u'9') {
            digits_[i--] = u'0';
        }
        if (i >= 0) {
            ++digits_[i];
        } else {
            for (int j = length_; j > 0; --j) {
                digits_[j] = digits_[j - 1];
            }
            digits_[0] = u'1';
            ++length_;
        }
    }
    const CHAR16* digits() const { return digits_; }
    int length() const { return length_; }

private:
    CHAR16 digits_[16] = {};
    int length_ = 0;
};

// Checks every value in [first, last]; returns the first mismatch or UINT64_MAX.
uint64_t check_range(uint64_t first, uint64_t last) {
    DecimalCounter expected(first);
    CHAR16 text[16] = {};
    static_assert(sizeof text == sizeof *expected.digits() * 16, "buffers compared whole");
    for (uint64_t value = first; value <= last; ++value, expected.increment()) {
        CHAR16* cursor = text;
        append_decimal(static_cast<UINT32>(value), &cursor);
        if (cursor != text + expected.length() ||
            std::memcmp(text, expected.digits(), sizeof text) != 0) {
            return value;
        }
    }
    return UINT64_MAX;
}

TEST(AppendDecimalExhaustive, EqualsOrdinaryDecimalForEvery32BitValue) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint64_t values = uint64_t{1} << 32;
    const uint64_t chunk = 1u << 20;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> first_mismatch{UINT64_MAX};

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (uint64_t begin; (begin = next.fetch_add(chunk)) < values;) {
                uint64_t mismatch = check_range(begin, std::min(begin + chunk, values) - 1);
                if (mismatch != UINT64_MAX) {
                    uint64_t seen = first_mismatch.load();
                    while (mismatch < seen && !first_mismatch.compare_exchange_weak(seen, mismatch)) {
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("append_decimal: all 2^32 values checked in %.1f s on %u threads\n", seconds,
                threads);

    EXPECT_EQ(first_mismatch.load(), UINT64_MAX) << "first value whose text differs";
}

}  // namespace
