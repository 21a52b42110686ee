# SPDX-License-Identifier: MIT
"""What every command shares: signals, timeouts, make's settings."""
