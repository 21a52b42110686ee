"""Two builds of the committed sources in different folders give the same image and the
same disk, byte for byte. One folder lies much deeper than the other, so that a build
path leaking into the image (debug info, __FILE__, a linker map) would change its bytes.

Clones reflect the last commit only: uncommitted changes are not built here."""
import hashlib
import subprocess

from delivery_setup import REPO, make_environment

DEEP = ("a-rather-longer-folder-name", "x", "y", "z", "deeper-still")


BUILT = ("build/fwreport.efi", "build/fwreport-esp.img")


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
