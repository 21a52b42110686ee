# SPDX-License-Identifier: MIT
"""qemu.ConsoleTimes, what tools/benchmark-silence reads of each QEMU: the longest gap
between two pieces of console output that ended while a boot path waited with a stall
limit (before the image). The gaps and waits are written out by hand."""
import pytest

from fwtools.runner import qemu

# (the arrivals, QEMU's start first; the waits; the longest silence)
CASES = {
    "no output yet": ([10.0], [(10.0, 20.0)], 0.0),
    "the gap from the start to the first output": ([10.0, 13.5], [(10.0, 20.0)], 3.5),
    "the longest of several in a wait": ([0.0, 1.0, 4.0, 4.5], [(0.0, 5.0)], 3.0),
    "a gap that ended outside every wait": ([0.0, 1.0, 9.0], [(0.0, 2.0)], 1.0),
    "a gap that ended in the second wait": ([0.0, 1.0, 9.0], [(0.0, 2.0), (8.0, 10.0)], 8.0),
    "a gap that ends as the wait does": ([0.0, 2.0], [(1.0, 2.0)], 2.0),
    "no wait at all (the image was running)": ([0.0, 5.0], [], 0.0),
}


@pytest.mark.parametrize("case", CASES)
def test_the_longest_silence_is_the_longest_gap_that_ended_in_a_wait(case):
    arrivals, waits, longest = CASES[case]
    assert qemu.ConsoleTimes(arrivals, waits).longest_silence() == longest

