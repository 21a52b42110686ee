# SPDX-License-Identifier: MIT
"""Fixtures shared by every pytest suite: where the repository and the built image are,
Debian's Secure Boot test key pair and the image signed with it."""
import os
import pathlib
import subprocess

import pytest

from debian_test_keys import TEST_CERT, TEST_KEY, TEST_KEY_PASSWORD

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD = REPO / "build"
# FWREPORT_IMAGE points the suites at another image, for instance a deliberately broken one.
IMAGE = pathlib.Path(os.environ.get("FWREPORT_IMAGE", BUILD / "fwreport.efi")).resolve()


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: six workers a core. A firmware boot keeps a core busy for only part
    of its time (EDK2 waits on its timers for most of its start-up), so with one worker
    a core most of the machine would sit idle while the boots wait."""
    return min(6 * len(os.sched_getaffinity(0)), 32)


# The folders whose tests boot, in the order they are run: the longest boots first, the
# tests that boot nothing last, so that the run does not end with one worker still
# booting while the others have nothing left to do.
RUN_ORDER = ("lava", "boot", "delivery", "make", "image", "library", "fake_firmware")


def pytest_collection_modifyitems(config, items):
    def place(item):
        folder = pathlib.Path(item.fspath).parent.name
        return RUN_ORDER.index(folder) if folder in RUN_ORDER else len(RUN_ORDER)
    items.sort(key=place)


def pytest_xdist_make_scheduler(config, log):
    """Workers are handed tests one at a time, each keeping one more queued, rather than
    in batches of consecutive tests: a batch of boots left to one worker would run on
    alone while the others have finished theirs."""
    from xdist.scheduler import LoadScheduling

    class OneAtATime(LoadScheduling):
        QUEUED = 2

        def schedule(self):
            if self.collection is None and self.collection_is_completed \
                    and self._check_nodes_have_same_collection():
                self.collection = list(self.node2collection.values())[0]
                self.pending[:] = range(len(self.collection))
                for node in self.nodes:
                    self._send_tests(node, self.QUEUED)
                if not self.pending:
                    for node in self.nodes:
                        node.shutdown()
                return
            super().schedule()

        def check_schedule(self, node, duration=0):
            if node.shutting_down:
                return
            if not self.pending:
                node.shutdown()
                return
            queued = len(self.node2pending[node])
            if queued < self.QUEUED:
                self._send_tests(node, self.QUEUED - queued)

    return OneAtATime(config, log)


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
        [REPO / "tools" / "sign-image", "--key", TEST_KEY, "--cert", TEST_CERT,
         "--key-password-file", password, image_path, output], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return output
