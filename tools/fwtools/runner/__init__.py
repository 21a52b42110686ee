# SPDX-License-Identifier: MIT
"""The firmware runner: set-ups, QEMU, saved machines, screens and the boot paths."""
