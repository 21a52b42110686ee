# SPDX-License-Identifier: MIT
"""LAVA: a job for each set-up, and its run in LAVA's own dispatcher."""
