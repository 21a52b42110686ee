# SPDX-License-Identifier: MIT
"""Files read and written as every command reads and writes them."""
