# SPDX-License-Identifier: MIT
"""What every command shares: its main and its one kind of user error, signals, timeouts,
make's settings."""
