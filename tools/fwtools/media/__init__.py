# SPDX-License-Identifier: MIT
"""The disks and the Debian package."""
