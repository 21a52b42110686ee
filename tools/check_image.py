#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the layout of the fwreport PE32+ image file (fwtools.checks.check_image)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fwtools.checks.check_image import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
