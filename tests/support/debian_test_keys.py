# SPDX-License-Identifier: MIT
"""The key pair whose certificate Debian's Secure Boot firmware variables
(AAVMF_VARS.snakeoil.fd) hold in PK, KEK and db. The key is encrypted, with the password
that the package's README.Debian gives."""
import pathlib

TEST_KEY = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
TEST_CERT = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem")
TEST_KEY_PASSWORD = "snakeoil"


def install_waiting_sbsign(folder: pathlib.Path) -> None:
    """Puts in `folder` (put first on PATH) a stand-in sbsign that writes the modes and
    paths of the key it is handed and of the key's folder to $SBSIGN_LOG, then waits, so
    that a test can signal a tool while it signs and see what it leaves."""
    sbsign = folder / "sbsign"
    sbsign.write_text(_WAITING_SBSIGN)
    sbsign.chmod(0o755)


_WAITING_SBSIGN = """#!/bin/sh
previous=
for argument in "$@"; do
    if [ "$previous" = "--key" ]; then key=$argument; fi
    previous=$argument
done
stat -c '%a %n' "$key" "$(dirname "$key")" > "$SBSIGN_LOG.tmp"
mv "$SBSIGN_LOG.tmp" "$SBSIGN_LOG"
exec sleep 600
"""
