# SPDX-License-Identifier: MIT
"""The one piece of AArch64 instruction decoding both checkers need: an immediate
field read as the signed number it encodes."""


def sign_extend(value: int, bits: int) -> int:
    """`value`, a field of `bits` bits, as a two's complement number."""
    return value - (1 << bits) if value & (1 << (bits - 1)) else value
