"""Fixtures for the delivery suites: the test key pair, a signed copy of the built image,
and mtools."""
import shutil
import subprocess

import pytest

from delivery_setup import SIGN_IMAGE, TEST_CERT, TEST_KEY, TEST_KEY_PASSWORD


@pytest.fixture(scope="session")
def test_key_pair():
    for path in (TEST_KEY, TEST_CERT):
        if not path.is_file():
            pytest.fail(f"{path} is missing: install qemu-efi-aarch64 (make test does)")
    return TEST_KEY, TEST_CERT


@pytest.fixture(scope="session")
def signed_image(tmp_path_factory, image_path, test_key_pair):
    """The built image signed with the test key pair by tools/sign-image."""
    folder = tmp_path_factory.mktemp("signed")
    password = folder / "key-password"
    password.write_text(TEST_KEY_PASSWORD + "\n")
    output = folder / "fwreport.signed.efi"
    done = subprocess.run(
        [SIGN_IMAGE, "--key", TEST_KEY, "--cert", TEST_CERT, "--key-password-file", password,
         image_path, output], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return output


@pytest.fixture(scope="session")
def mtools():
    for tool in ("mformat", "mmd", "mcopy", "mdir", "mtype"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: install mtools (make test does)")
