# SPDX-License-Identifier: MIT
"""Fixtures for the delivery suites: mtools (the test key pair and the signed image are
every suite's, in tests/conftest.py)."""
import shutil

import pytest


@pytest.fixture(scope="session")
def mtools():
    for tool in ("mformat", "mmd", "mcopy", "mdir", "mtype"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: install mtools (make test does)")
