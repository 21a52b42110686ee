# SPDX-License-Identifier: MIT
"""Two builds of the committed sources in different folders give the same image and the
same disk, byte for byte. One folder lies much deeper than the other, so that a build
path leaking into the image (debug info, __FILE__, a linker map) would change its bytes.
And the image is the one whose sha256 the repository publishes in fwreport.efi.sha256,
so that every change to its bytes is a deliberate one.

Clones reflect the last commit only: uncommitted changes are not built here."""
import hashlib
import subprocess

from delivery_setup import REPO, make_environment

DEEP = ("a-rather-longer-folder-name", "x", "y", "z", "deeper-still")


BUILT = ("build/fwreport.efi", "build/fwreport-esp.img")
PUBLISHED = REPO / "fwreport.efi.sha256"


def published_sha256():
    """The sha256 in fwreport.efi.sha256, a line in sha256sum's own form."""
    digest, name = PUBLISHED.read_text().split()
    assert name == "build/fwreport.efi"
    return digest


def assert_published(data, where):
    digest = hashlib.sha256(data).hexdigest()
    assert digest == published_sha256(), (
        f"{where} has sha256 {digest}, not the one published in {PUBLISHED.name}: if the "
        "image's bytes are meant to change, publish the new sha256 there")


def test_built_image_is_the_published_one(repo_root):
    assert_published((repo_root / BUILT[0]).read_bytes(), BUILT[0])


def test_builds_in_different_folders_are_identical(tmp_path):
    folders = [tmp_path / "a", tmp_path.joinpath(*DEEP, "b")]
    for folder in folders:
        folder.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["git", "clone", "-q", REPO, folder], check=True, capture_output=True)
        for target in ("image", "disk"):
            done = subprocess.run(["make", "-C", folder, "--no-print-directory", target],
                                  env=make_environment(), capture_output=True, text=True,
                                  timeout=600)
            assert done.returncode == 0, f"make {target} in {folder}: {done.stderr}"
    commit = subprocess.run(["git", "-C", folders[0], "rev-parse", "HEAD"], check=True,
                            capture_output=True, text=True).stdout.strip()
    print(f"commit {commit}")

    differing = []
    for built in BUILT:
        contents = [(folder / built).read_bytes() for folder in folders]
        for folder, data in zip(folders, contents):
            print(f"{folder / built}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
        if contents[0] != contents[1]:
            differing.append(built)
    assert differing == [], f"differ between {folders[0]} and {folders[1]}"
    assert_published((folders[0] / BUILT[0]).read_bytes(), f"{folders[0] / BUILT[0]}")
