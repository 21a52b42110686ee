// SPDX-License-Identifier: MIT
#include "decimal.h"

// Fixed-point conversion without division. x starts as (value + 1/2) / 10^9 with 60
// fraction bits; it stays strictly between value / 10^9 and (value + 1) / 10^9, so each
// round's integer part is the next digit and truncation never loses one.
void append_decimal(UINT32 value, CHAR16** cursor) {
    constexpr UINT64 two_pow_60_over_1e9 = 1152921504;          // integer part of 2^60 / 10^9
    constexpr UINT64 two_pow_60_over_1e9_rest = 162899245;      // the rest, in units of 2^-28, rounded up
    constexpr UINT64 half_unit_of_tenth_digit = 576460752;      // integer part of 2^59 / 10^9
    constexpr UINT64 fraction_mask = (UINT64{1} << 60) - 1;

    const UINT64 n = value;
    UINT64 x = n * two_pow_60_over_1e9 + half_unit_of_tenth_digit +
               ((n * two_pow_60_over_1e9_rest) >> 28);

    CHAR16* out = *cursor;
    bool wrote_digit = false;
    for (int round = 0; round < 10; ++round) {
        const unsigned digit = static_cast<unsigned>(x >> 60);
        if (digit != 0 || wrote_digit) {
            *out++ = static_cast<CHAR16>(u'0' + digit);
            wrote_digit = true;
        }
        x = (x & fraction_mask) * 10;
    }
    if (!wrote_digit) {
        *out++ = u'0';
    }
    *out = 0;
    *cursor = out;
}
