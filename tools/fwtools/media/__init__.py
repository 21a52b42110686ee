# SPDX-License-Identifier: MIT
"""The disks, the Debian package, and signing for Secure Boot."""
