"""tools/output_files.py, how every tool writes a file: under a name of its own, with the
mode any new file gets, renamed into place whole or not at all; and what a run killed
outright left is found again by its process ID and removed only if it is this user's."""
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import output_files  # noqa: E402

# No process can have an ID above the kernel's largest.
GONE_PID = int(pathlib.Path("/proc/sys/kernel/pid_max").read_text()) + 1
NOBODY = 65534


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o002, 0o664), (0o077, 0o600)],
                         ids=lambda value: f"{value:04o}")
def test_a_written_file_has_the_mode_a_new_file_gets(tmp_path, umask, mode):
    before = os.umask(umask)
    try:
        with output_files.Partial(tmp_path / "disk.img") as partial:
            partial.file.write(b"bytes")
    finally:
        os.umask(before)
    assert (tmp_path / "disk.img").stat().st_mode & 0o7777 == mode
    assert sorted(path.name for path in tmp_path.iterdir()) == ["disk.img"]


def test_a_file_that_cannot_take_its_name_leaves_nothing_behind(tmp_path):
    (tmp_path / "matrix.md").mkdir()
    partial = output_files.Partial(tmp_path / "matrix.md")
    partial.file.write(b"table")
    with pytest.raises(IsADirectoryError):
        partial.commit()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["matrix.md"]


def test_a_block_that_fails_discards_its_file_and_keeps_the_earlier_one(tmp_path):
    (tmp_path / "matrix.md").write_text("earlier")
    with pytest.raises(RuntimeError):
        with output_files.Partial(tmp_path / "matrix.md", text=True) as partial:
            partial.file.write("half a table")
            raise RuntimeError("the disk filled up")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["matrix.md"]
    assert (tmp_path / "matrix.md").read_text() == "earlier"


def partial_name(pid):
    return f"disk.img.{pid}.k3j9x_1q.partial"


def ours(folder, name):
    (folder / name).write_bytes(b"half a disk")


def another_users(folder, name):
    ours(folder, name)
    os.chown(folder / name, NOBODY, NOBODY)


def link_to_a_file(folder, name):
    (folder.parent / "target").write_bytes(b"kept")
    (folder / name).symlink_to(folder.parent / "target")


def a_folder(folder, name):
    (folder / name).mkdir()


def below(folder, name):
    (folder / "below").mkdir()
    ours(folder / "below", name)


# (what stands in the folder, its name, whether remove_abandoned takes it away)
LEFTOVERS = [
    pytest.param(ours, partial_name(GONE_PID), True, id="ours-writer-gone"),
    pytest.param(ours, partial_name(os.getpid()), False, id="ours-writer-running"),
    pytest.param(another_users, partial_name(GONE_PID), False, id="another-users"),
    pytest.param(link_to_a_file, partial_name(GONE_PID), False, id="a-link"),
    pytest.param(a_folder, partial_name(GONE_PID), False, id="a-folder"),
    pytest.param(below, partial_name(GONE_PID), False, id="in-a-folder-below"),
    pytest.param(ours, partial_name(GONE_PID) + ".txt", False, id="partial-inside-the-name"),
    pytest.param(ours, f"disk.img.{GONE_PID}.partial", False, id="no-random-part"),
]


@pytest.mark.parametrize("make, name, removed", LEFTOVERS)
def test_only_this_users_files_whose_writer_is_gone_are_removed(tmp_path, make, name,
                                                                removed):
    folder = tmp_path / "build"
    folder.mkdir()
    make(folder, name)
    before = sorted(folder.rglob("*"))
    assert output_files.remove_abandoned(folder) == ([folder / name] if removed else [])
    assert sorted(folder.rglob("*")) == [path for path in before
                                         if not (removed and path == folder / name)]
    if make is link_to_a_file:
        assert (tmp_path / "target").read_bytes() == b"kept"


def test_a_missing_folder_has_nothing_to_remove(tmp_path):
    assert output_files.remove_abandoned(tmp_path / "absent") == []
