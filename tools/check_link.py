#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the ELF link of the fwreport image (fwtools.checks.check_link)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fwtools.checks.check_link import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
