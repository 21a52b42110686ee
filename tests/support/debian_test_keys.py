# SPDX-License-Identifier: MIT
"""The key pair whose certificate Debian's Secure Boot firmware variables
(AAVMF_VARS.snakeoil.fd) hold in PK, KEK and db. The key is encrypted, with the password
that the package's README.Debian gives."""
import pathlib

TEST_KEY = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
TEST_CERT = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem")
TEST_KEY_PASSWORD = "snakeoil"
