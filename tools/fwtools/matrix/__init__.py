# SPDX-License-Identifier: MIT
"""The matrix: every set-up's outcome, and its tables."""
