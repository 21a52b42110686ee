"""Fixtures shared by every pytest suite: where the repository and the built image are."""
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD = REPO / "build"
# FWREPORT_IMAGE points the suites at another image, for instance a deliberately broken one.
IMAGE = pathlib.Path(os.environ.get("FWREPORT_IMAGE", BUILD / "fwreport.efi")).resolve()


@pytest.fixture(scope="session")
def repo_root() -> pathlib.Path:
    return REPO


@pytest.fixture(scope="session")
def image_path() -> pathlib.Path:
    """The image as `make` built it; `make test` builds it before any test runs."""
    if not IMAGE.is_file():
        pytest.fail(f"{IMAGE} is missing: run the tests through `make test`")
    return IMAGE


@pytest.fixture(scope="session")
def image_bytes(image_path) -> bytes:
    return image_path.read_bytes()
