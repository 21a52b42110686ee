# SPDX-License-Identifier: MIT
"""The package's autopkgtest (debian/tests), run by Debian's autopkgtest against the
packages of `make deb` in a fresh testbed (tools/run-autopkgtest): it passes on them,
fails a package whose image is not the published one, fails one whose image EDK2 does
not run to EFI_SUCCESS, and a run stopped by a signal leaves no testbed behind."""
import hashlib
import os
import pathlib
import subprocess

import pytest

import failing_images
from delivery_setup import REPO
from fwtools.media import debian_package, testbed

BUILD = REPO / "build"
RUN_AUTOPKGTEST = REPO / "tools" / "run-autopkgtest"
NAMES = debian_package.result_names()
DEB, DSC = BUILD / NAMES[0], BUILD / NAMES[1]
PUBLISHED = (REPO / "fwreport.efi.sha256").read_text().split()[0]
# What the test says of each step that passed, in order.
PASSED = [
    f"ok: /boot/fwreport.efi is the published image, sha256 {PUBLISHED}",
    "ok: /etc/grub.d/20_fwreport writes the entry on a UEFI machine",
    "ok: /etc/grub.d/20_fwreport writes nothing on a machine not started through UEFI",
    "ok: EDK2 runs the installed /boot/fwreport.efi to its report and EFI_SUCCESS",
]


def run_autopkgtest(*arguments, env=None):
    return subprocess.run([RUN_AUTOPKGTEST, *map(str, arguments)], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, env=env)


def left_testbeds(pid):
    return sorted(testbed.TARBALL.parent.glob(f"testbed.{pid}.*"))


@pytest.fixture(scope="session")
def built():
    for path in (DEB, DSC, testbed.TARBALL):
        if not path.is_file():
            pytest.fail(f"{path} is missing: run the tests through `make test` "
                        "(or `make autopkgtest`)")


def test_the_autopkgtest_passes_on_the_built_packages(built):
    done = run_autopkgtest()
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert [line for line in lines if line.startswith("ok: ")] == PASSED
    # The report of the installed image, as EDK2's shell starts it from its drive.
    report = lines[lines.index(PASSED[2]) + 1:lines.index(PASSED[3])]
    assert report[0] == "Hello, world!" and report[-1] == "Exit status: 0x0 (EFI_SUCCESS)"
    assert "installed-package    PASS" in lines


def package_with(image, folder):
    path = folder / DEB.name
    debian_package.with_image(DEB, image, path)
    return path


def source_publishing(image, folder):
    """The source package with `image`'s sha256 as the published one."""
    tree = folder / f"fwreport-{debian_package.changelog_field('Version')}"
    subprocess.run(["dpkg-source", "-x", DSC, tree], check=True, capture_output=True)
    digest = hashlib.sha256(image.read_bytes()).hexdigest()
    (tree / "fwreport.efi.sha256").write_text(f"{digest}  build/fwreport.efi\n")
    subprocess.run(["dpkg-source", "-b", tree.name], cwd=folder, check=True,
                   capture_output=True)
    return folder / DSC.name


# (case, whether the source package publishes the failing image's sum, the test's line)
FAULTS = [
    pytest.param(False, "FAIL: /boot/fwreport.efi has sha256 {digest}, not the published "
                        f"{PUBLISHED}", id="not-the-published-image"),
    pytest.param(True, "FAIL: EDK2 did not run /boot/fwreport.efi to EFI_SUCCESS",
                 id="image-failing-on-edk2"),
]


@pytest.mark.parametrize("published, line", FAULTS)
def test_the_autopkgtest_fails_a_package_that_is_wrong(built, tmp_path, published, line):
    """The image that asks for a protocol no firmware has: its sum is not the published
    one; and where it is, EDK2 runs it to EFI_NOT_FOUND."""
    image = tmp_path / "failing.efi"
    image.write_bytes(failing_images.without_device_path_to_text(
        (BUILD / "fwreport.efi").read_bytes()))
    source = source_publishing(image, tmp_path) if published else DSC
    done = run_autopkgtest("--dsc", source, "--deb", package_with(image, tmp_path))
    assert done.returncode == 4, done.stdout + done.stderr
    digest = hashlib.sha256(image.read_bytes()).hexdigest()
    assert line.format(digest=digest) in done.stdout.splitlines(), done.stdout
    assert "installed-package    FAIL non-zero exit status 1" in done.stdout.splitlines()
    if published:
        assert "Cannot open device path to text protocol" in done.stdout


def test_a_run_stopped_by_a_signal_leaves_no_testbed(built, tmp_path):
    """autopkgtest here is a stand-in that sends TERM to the run that started it and then
    waits to be ended: the run stops it, removes the testbed it unpacked, and says so.
    The testbed of a run killed outright before, whose process is gone, goes too."""
    gone = subprocess.Popen(["true"])
    gone.wait()
    killed = testbed.TARBALL.parent / f"testbed.{gone.pid}.left"
    (killed / "tree" / "tmp").mkdir(parents=True)
    folder = tmp_path / "bin"
    folder.mkdir()
    started = tmp_path / "started"
    stand_in = folder / "autopkgtest"
    stand_in.write_text("#!/bin/sh\n"
                        f"echo $$ > {started}\n"
                        "kill -TERM $PPID\n"
                        "exec sleep 600\n")
    stand_in.chmod(0o755)
    process = subprocess.Popen([RUN_AUTOPKGTEST], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}"))
    out, err = process.communicate()
    assert process.returncode == 128 + 15, err
    assert err.splitlines()[-1] == (
        "run-autopkgtest: interrupted by SIGTERM; stopped autopkgtest and removed the testbed")
    assert left_testbeds(process.pid) == []
    assert not killed.exists()
    stopped = int(started.read_text())
    assert not pathlib.Path(f"/proc/{stopped}").exists()
