# SPDX-License-Identifier: MIT
"""tools/unpack-package, which unpacks Debian's GRUB, shim and LAVA packages into
build/packages/: a package comes from an apt repository of the test's own (a folder,
through APT_CONFIG, so that nothing is fetched from the network). A first unpack says
one line, and apt says nothing of its own; a complete folder is left as it is; a folder
that lacks anything that was unpacked is unpacked again, with one line that says what it
lacked; and make asks unpack-package about every unpacked package each time."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from delivery_setup import REPO, make_environment

UNPACK = REPO / "tools" / "unpack-package"
PACKAGE = "fwreport-test-unpack"


@pytest.fixture(scope="module")
def repository(tmp_path_factory):
    """The environment in which apt-get finds PACKAGE in a repository of the test's own
    (and only there), and the package's own file."""
    place = tmp_path_factory.mktemp("apt")
    place.chmod(0o755)  # apt's own user reads the repository
    tree = place / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {PACKAGE}\nVersion: 1.0\nArchitecture: all\n"
        "Maintainer: fwreport tests <tests@example.invalid>\nDescription: a test package\n")
    files = tree / "usr" / "share" / PACKAGE
    (files / "nested" / "deeper").mkdir(parents=True)
    (files / "empty-folder").mkdir()
    (files / "text").write_text("the text of a file\n")
    (files / "nested" / "deeper" / "data.bin").write_bytes(bytes(range(256)) * 4)
    (files / "link").symlink_to("text")
    for path in [tree, *tree.rglob("*")]:
        if not path.is_symlink():
            path.chmod(0o755 if path.is_dir() else 0o644)
    archive = place / "archive"
    archive.mkdir()
    deb = archive / f"{PACKAGE}_1.0_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True,
                   capture_output=True)
    index = subprocess.run(["dpkg-scanpackages", "."], cwd=archive, check=True,
                           capture_output=True, text=True).stdout
    (archive / "Packages").write_text(index)
    for folder in ("state/lists/partial", "cache/archives/partial", "sources.list.d"):
        (place / folder).mkdir(parents=True)
    (place / "sources.list").write_text(f"deb [trusted=yes] file:{archive} ./\n")
    config = place / "apt.conf"
    config.write_text(f'Dir::Etc::SourceList "{place / "sources.list"}";\n'
                      f'Dir::Etc::SourceParts "{place / "sources.list.d"}";\n'
                      f'Dir::State "{place / "state"}";\n'
                      f'Dir::Cache "{place / "cache"}";\n')
    env = dict(os.environ, APT_CONFIG=str(config))
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=True, capture_output=True)
    return env, deb


def contents(folder):
    """Every path under `folder` with what it is: a folder, a link's target or a file's
    bytes."""
    found = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_symlink():
            found[name] = ("link", os.readlink(path))
        elif path.is_dir():
            found[name] = ("folder",)
        else:
            found[name] = ("file", path.read_bytes())
    return found


@pytest.fixture(scope="module")
def pristine(repository, tmp_path_factory):
    """What the package holds, as dpkg-deb unpacks it."""
    folder = tmp_path_factory.mktemp("pristine")
    subprocess.run(["dpkg-deb", "-x", repository[1], folder], check=True)
    return contents(folder)


def unpack(repository, folder):
    return subprocess.run([UNPACK, PACKAGE, folder], env=repository[0], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=120)


def unpacked(folder):
    """The folder's contents but the list of what was unpacked."""
    return {name: what for name, what in contents(folder).items() if name != ".unpacked"}


# A folder apt's own user can reach, and one it cannot (as under /root): it downloads
# as that user all the same, in a folder of its own elsewhere.
@pytest.mark.parametrize("mode", [0o755, 0o700], ids=["reachable-by-apt", "private"])
def test_a_first_unpack_says_one_line_and_apt_nothing(repository, pristine, mode):
    # Not under pytest's own folders, which only their owner may enter.
    place = pathlib.Path(tempfile.mkdtemp(prefix="fwreport-unpack-", dir="/tmp"))
    try:
        place.chmod(mode)
        folder = place / "packages" / PACKAGE
        done = unpack(repository, folder)
        assert done.returncode == 0, done.stderr
        assert done.stderr.splitlines() == [
            f"Unpacking Debian package {PACKAGE} into {folder}"]
        assert unpacked(folder) == pristine
        assert sorted(path.name for path in folder.parent.iterdir()) == [
            PACKAGE, f"{PACKAGE}.lock"]
    finally:
        shutil.rmtree(place)


def test_a_complete_folder_is_left_as_it_is(repository, pristine, tmp_path):
    folder = tmp_path / PACKAGE
    assert unpack(repository, folder).returncode == 0
    # What Python adds (its caches) is no part of the package, and lacks nothing.
    (folder / "usr" / "share" / PACKAGE / "__pycache__").mkdir()
    (folder / "usr" / "share" / PACKAGE / "__pycache__" / "x.pyc").write_bytes(b"cache")
    before = {path: path.lstat().st_mtime_ns for path in folder.rglob("*")}

    done = unpack(repository, folder)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert {path: path.lstat().st_mtime_ns for path in folder.rglob("*")} == before


def removed(path):
    path.unlink()


def cut_short(path):
    with open(path, "r+b") as file:
        file.truncate(10)


def replaced_by_a_folder(path):
    path.unlink()
    path.mkdir()


def relinked(path):
    path.unlink()
    path.symlink_to("elsewhere")


def folder_removed(path):
    for inner in sorted(path.rglob("*"), reverse=True):
        inner.unlink() if not inner.is_dir() or inner.is_symlink() else inner.rmdir()
    path.rmdir()


SHARE = f"usr/share/{PACKAGE}"
# (what is damaged, how, what the line says of the folder)
DAMAGES = [
    (f"{SHARE}/text", removed, f"lacks {SHARE}/text as it was unpacked (a file of 19 bytes)"),
    (f"{SHARE}/nested/deeper/data.bin", cut_short,
     f"lacks {SHARE}/nested/deeper/data.bin as it was unpacked (a file of 1024 bytes)"),
    (f"{SHARE}/text", replaced_by_a_folder,
     f"lacks {SHARE}/text as it was unpacked (a file of 19 bytes)"),
    (f"{SHARE}/link", relinked, f"lacks {SHARE}/link as it was unpacked (a link to text)"),
    (f"{SHARE}/nested", folder_removed,
     f"lacks {SHARE}/nested as it was unpacked (a folder)"),
    (f"{SHARE}/empty-folder", folder_removed,
     f"lacks {SHARE}/empty-folder as it was unpacked (a folder)"),
    # A folder unpacked before the list was kept, or whose unpacking never ended.
    (".unpacked", removed, "has no list of what was unpacked (.unpacked)"),
]


@pytest.mark.parametrize("damaged, damage, said", DAMAGES,
                         ids=[f"{case[1].__name__}:{pathlib.Path(case[0]).name}"
                              for case in DAMAGES])
def test_a_folder_that_lacks_what_was_unpacked_is_unpacked_again(repository, pristine,
                                                                 damaged, damage, said,
                                                                 tmp_path):
    folder = tmp_path / PACKAGE
    assert unpack(repository, folder).returncode == 0
    damage(folder / damaged)
    assert unpacked(folder) != pristine or damaged == ".unpacked"
    before = os.stat(tmp_path).st_mtime_ns

    done = unpack(repository, folder)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        f"unpack-package: {folder} {said}; unpacking Debian package {PACKAGE} into it again"]
    assert unpacked(folder) == pristine
    # Newer than anything made from the folder before, so that make makes it again.
    assert all(path.lstat().st_mtime_ns >= before for path in folder.rglob("*"))
    assert unpack(repository, folder).stderr == ""
    assert sorted(path.name for path in tmp_path.iterdir()) == [PACKAGE, f"{PACKAGE}.lock"]


def test_a_package_apt_cannot_download_is_one_line(repository, tmp_path):
    folder = tmp_path / "absent"
    done = subprocess.run([UNPACK, "fwreport-no-such-package", folder], env=repository[0],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "unpack-package: apt-get could not download fwreport-no-such-package (apt-get "
        "download fwreport-no-such-package says why)")
    assert not folder.exists()


# Each file that make takes from an unpacked package, and the target that unpacks it.
UNPACKED_TARGETS = [
    ("build/packages/grub-efi-arm64-signed/usr/lib/grub/arm64-efi-signed/grubaa64.efi.signed",
     "tools/unpack-package grub-efi-arm64-signed:arm64 build/packages/grub-efi-arm64-signed"),
    ("build/packages/shim-signed/usr/lib/shim/shimaa64.efi.signed",
     "tools/unpack-package shim-signed:arm64 build/packages/shim-signed"),
    *[("lava-dispatcher", f"tools/unpack-package {name} build/packages/{name}")
      for name in ("lava-dispatcher", "lava-dispatcher-host", "lava-common", "lava-server")],
]


@pytest.mark.parametrize("target, command", UNPACKED_TARGETS,
                         ids=[case[1].split()[-1].split("/")[-1] for case in UNPACKED_TARGETS])
def test_make_asks_unpack_package_even_when_the_file_is_there(target, command):
    """make cannot see that a folder lacks a file it does not name (or a file cut short):
    it leaves that to unpack-package, every time."""
    if "/" in target:
        assert (REPO / target).is_file(), f"{target} is missing: run make test-prerequisites"
    done = subprocess.run(["make", "-C", REPO, "--no-print-directory", "-n", target],
                          env=make_environment(), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert command in done.stdout.splitlines(), done.stdout
