# SPDX-License-Identifier: MIT
"""tools/fwtools/files/output_files.py, how every tool writes a file: under a name of its own, with the
mode any new file gets, renamed into place whole or not at all; and what a run killed
outright left is found again by its process ID and removed only if it is this user's."""
import contextlib
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
from fwtools.cli import interruption
from fwtools.files import output_files
from debian_test_keys import TEST_KEY_PASSWORD
from other_user import NOBODY, readable_copy

# No process can have an ID above the kernel's largest.
GONE_PID = int(pathlib.Path("/proc/sys/kernel/pid_max").read_text()) + 1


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
    with pytest.raises(IsADirectoryError) as raised:
        partial.commit()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["matrix.md"]
    # The error is about the file being written: its temporary name is gone.
    assert (raised.value.filename, raised.value.filename2) == (str(tmp_path / "matrix.md"), None)


def test_a_block_that_fails_discards_its_file_and_keeps_the_earlier_one(tmp_path):
    (tmp_path / "matrix.md").write_text("earlier")
    with pytest.raises(RuntimeError):
        with output_files.Partial(tmp_path / "matrix.md", text=True) as partial:
            partial.file.write("half a table")
            raise RuntimeError("the disk filled up")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["matrix.md"]
    assert (tmp_path / "matrix.md").read_text() == "earlier"


def test_a_signal_while_the_file_takes_its_name_leaves_nothing_behind(tmp_path, monkeypatch):
    """A signal unwinds a tool as an exception (tools/interruption.py); one that arrives
    as the finished file is renamed must not leave the file under its temporary name."""
    (tmp_path / "disk.img").write_bytes(b"earlier")
    partial = output_files.Partial(tmp_path / "disk.img")
    partial.file.write(b"a new disk")

    def interrupted(*paths):
        raise interruption.Interrupted(signal.SIGTERM)
    monkeypatch.setattr(output_files.os, "replace", interrupted)
    with pytest.raises(interruption.Interrupted):
        partial.commit()
    monkeypatch.undo()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["disk.img"]
    assert (tmp_path / "disk.img").read_bytes() == b"earlier"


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
    # make's recipes name theirs TARGET.PID.make.partial, PID their shell's.
    pytest.param(ours, f"fwreport.efi.{GONE_PID}.make.partial", True, id="make-recipe-gone"),
    # No process has an ID that long: nothing to ask the kernel about, nothing removed.
    pytest.param(ours, f"disk.img.{'9' * 19}.k3j9x_1q.partial", False, id="no-process-id"),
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


def test_a_file_whose_writer_runs_as_another_user_is_kept():
    """A process this user may not signal still runs: its file is not taken for a dead
    run's. The check runs as a user who is not root, pid 1 being root's."""
    # Not below pytest's own folder, which only root may enter.
    place = pathlib.Path(tempfile.mkdtemp(prefix="fwreport-partial-", dir="/tmp"))
    try:
        place.chmod(0o755)
        folder = place / "build"
        folder.mkdir()
        ours(folder, partial_name(1))
        script = ("import sys; sys.path.insert(0, sys.argv[1]); "
                  "from fwtools.files import output_files; "
                  "print(output_files.remove_abandoned(sys.argv[2]))")
        tools = readable_copy(place, "tools/fwtools") / "tools"
        command = [sys.executable, "-B", "-c", script, str(tools), str(folder)]
        if os.geteuid() == 0:
            for path in (folder, folder / partial_name(1)):
                os.chown(path, NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       *command]
        done = subprocess.run(command, capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr
        assert [path.name for path in folder.iterdir()] == [partial_name(1)]
    finally:
        shutil.rmtree(place)


def test_a_missing_folder_has_nothing_to_remove(tmp_path):
    assert output_files.remove_abandoned(tmp_path / "absent") == []


# What check_outputs is handed, made in a folder of the test's: (a name, how to make what
# stands there, the Output checked, the line that refuses it or None when it is taken).
def nothing(folder):
    pass


def a_directory(folder):
    (folder / "out.txt").mkdir()


def a_link_to_a_directory(folder):
    (folder / "elsewhere").mkdir()
    (folder / "out.txt").symlink_to("elsewhere")


def a_named_pipe(folder):
    os.mkfifo(folder / "out.txt")


def a_device(folder):
    # A node of the test's own (the tests run as root) that Partial would replace.
    os.mknod(folder / "out.txt", 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def a_file(folder):
    (folder / "out.txt").write_text("earlier")


def a_file_where_the_folder_goes(folder):
    (folder / "sub").write_text("a file")


def a_dangling_link(folder):
    (folder / "out.txt").symlink_to("absent")


CHECKS = [
    pytest.param(nothing, "out.txt", {}, None, id="nothing-there"),
    pytest.param(a_file, "out.txt", {}, None, id="an-earlier-file"),
    pytest.param(a_dangling_link, "out.txt", {}, None, id="a-dangling-link"),
    pytest.param(a_directory, "out.txt", {},
                 "--transcript {dir}/out.txt: is a directory, not a file", id="a-directory"),
    pytest.param(a_link_to_a_directory, "out.txt", {},
                 "--transcript {dir}/out.txt: is a directory, not a file",
                 id="a-link-to-a-directory"),
    pytest.param(a_named_pipe, "out.txt", {},
                 "--transcript {dir}/out.txt: is a named pipe, not a file", id="a-named-pipe"),
    pytest.param(a_device, "out.txt", {},
                 "--transcript {dir}/out.txt: is a character device, not a file",
                 id="a-device"),
    pytest.param(a_directory, "out.txt", {"prefixed": False},
                 "cannot write {dir}/out.txt: it is a directory, not a file",
                 id="a-directory-unprefixed"),
    pytest.param(nothing, "no/such/out.txt", {}, "{dir}/no/such: no such folder",
                 id="no-folder"),
    pytest.param(nothing, "no/such/out.txt", {"make_folder": True}, None,
                 id="no-folder-made"),
    pytest.param(a_file_where_the_folder_goes, "sub/out.txt", {},
                 "{dir}/sub: not a folder", id="a-file-for-the-folder"),
    pytest.param(a_file_where_the_folder_goes, "sub/deeper/out.txt", {"make_folder": True},
                 "{dir}/sub: not a folder", id="a-file-on-the-way"),
    pytest.param(a_file_where_the_folder_goes, "sub", {"is_folder": True},
                 "--transcript {dir}/sub: not a folder", id="a-file-for-a-folder-output"),
    pytest.param(nothing, "made/here", {"is_folder": True, "make_folder": True}, None,
                 id="a-folder-output-made"),
]


@pytest.mark.parametrize("make, name, settings, line", CHECKS)
def test_an_output_is_refused_in_one_line_before_anything_is_written(tmp_path, make, name,
                                                                     settings, line):
    make(tmp_path)
    before = {path: path.lstat() for path in tmp_path.rglob("*")}
    output = output_files.Output(tmp_path / name, "--transcript", **settings)
    if line is None:
        output_files.check_outputs([output])
        made = (tmp_path / name if settings.get("is_folder") else (tmp_path / name).parent)
        assert made.is_dir()
    else:
        with pytest.raises(output_files.OutputError) as refused:
            output_files.check_outputs([output])
        assert str(refused.value) == line.format(dir=tmp_path)
    # Nothing was written, removed or replaced; only a folder it was asked to make is new.
    after = {path: path.lstat() for path in tmp_path.rglob("*")}
    assert {path: (status.st_ino, status.st_mtime_ns) for path, status in before.items()} == {
        path: (after[path].st_ino, after[path].st_mtime_ns) for path in before}
    assert [path for path in set(after) - set(before) if not path.is_dir()] == []


@contextlib.contextmanager
def read_only_folder(folder):
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", folder], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", folder], check=True)


@pytest.mark.parametrize("settings, line", [
    ({}, "--transcript {path}: Read-only file system"),
    ({"prefixed": False}, "cannot write {path}: Read-only file system"),
    ({"make_folder": True}, "--transcript {path}: Read-only file system"),
    ({"is_folder": True}, "--transcript {path}: Read-only file system"),
], ids=["prefixed", "unprefixed", "folder-to-make", "folder-output"])
def test_an_output_on_a_read_only_file_system_is_refused(tmp_path, settings, line):
    with read_only_folder(tmp_path / "ro") as folder:
        path = (folder if settings.get("is_folder")
                else folder / ("deeper/out.txt" if settings.get("make_folder") else "out.txt"))
        with pytest.raises(output_files.OutputError) as refused:
            output_files.check_outputs([output_files.Output(path, "--transcript", **settings)])
        assert str(refused.value) == line.format(path=path)


def test_outputs_that_are_one_file_or_an_input_are_refused(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to("real")
    (tmp_path / "real" / "image.efi").write_bytes(b"MZ")
    (tmp_path / "real" / "image-link.efi").symlink_to("image.efi")

    def refusal(outputs, inputs=()):
        with pytest.raises(output_files.OutputError) as refused:
            output_files.check_outputs(outputs, inputs)
        return str(refused.value)

    transcript = output_files.Output(tmp_path / "real" / "out.txt", "--transcript")
    # The same file under another name: through a link to its folder.
    log = output_files.Output(tmp_path / "link" / "out.txt", "--raw-log")
    assert refusal([transcript, log]) == (
        f"--transcript {transcript.path} and --raw-log {log.path} are the same file: one "
        "would overwrite the other")
    image = tmp_path / "real" / "image.efi"
    for where in (image, tmp_path / "link" / "image.efi"):
        screen = output_files.Output(where, "--screen")
        assert refusal([screen], [("the image", image)]) == (
            f"--screen {where} is the image {image}, which it would overwrite")
    # An input reached through a link: what is written replaces what the link points to.
    screen = output_files.Output(image, "--screen")
    assert refusal([screen], [("the image", tmp_path / "real" / "image-link.efi")]) == (
        f"--screen {image} is the image {tmp_path / 'real' / 'image-link.efi'}, which it "
        "would overwrite")
    # Outputs of their own, beside the input, are taken.
    output_files.check_outputs([transcript, output_files.Output(tmp_path / "log", "--raw-log")],
                               [("the image", image)])
    assert image.read_bytes() == b"MZ"


# Every tool that writes a file after long work (a boot, a disk, a package, a signature)
# refuses an output it could not write first, in one line that names it: the programs
# that do the work, stand-ins here that note being run, are never started.
TOOLS = REPO / "tools"
BUILD = REPO / "build"
GRUB = (BUILD / "packages" / "grub-efi-arm64-signed" / "usr" / "lib" / "grub"
        / "arm64-efi-signed" / "grubaa64.efi.signed")
WORKERS = ["qemu-system-aarch64", "mformat", "dpkg-buildpackage", "dpkg-deb", "openssl",
           "sbsign"]
STAND_IN = '#!/bin/sh\necho "$0" >> "$OUTPUT_TEST_STARTED"\nexit 1\n'
PACKAGE = "fwreport_" + subprocess.run(
    ["dpkg-parsechangelog", "-l", REPO / "debian" / "changelog", "-SVersion"],
    capture_output=True, text=True, check=True).stdout.strip() + "_arm64.deb"


def sign(image, out, keys):
    return [TOOLS / "sign-image", "--key", keys[0], "--cert", keys[1], "--key-password-file",
            keys[2], image, out]


# (the tool's name, its command writing into folder `out`, the output's path in `out`, how
# its line names the output, the exit status)
TOOL_OUTPUTS = [
    pytest.param("make-esp-image", lambda image, out, keys: [
        TOOLS / "make-esp-image", image, out / "disk.img"], "disk.img", "disk image {path}", 1,
        id="make-esp-image"),
    pytest.param("make-installed-disk", lambda image, out, keys: [
        TOOLS / "make-installed-disk", BUILD / PACKAGE, GRUB, out / "disk.img"], "disk.img",
        "disk image {path}", 1, id="make-installed-disk"),
    pytest.param("make-deb", lambda image, out, keys: [TOOLS / "make-deb", out],
                 PACKAGE, "package {path}", 1, id="make-deb"),
    pytest.param("sign-image", lambda image, out, keys: sign(image, out / "signed.efi", keys),
                 "signed.efi", "output {path}", 1, id="sign-image"),
    pytest.param("lava-jobs", lambda image, out, keys: [
        TOOLS / "lava-jobs", "--artifacts-url", "file:///srv/lava", "--image", image,
        out / "lava"], "lava/jobs", "the jobs' folder {path}", 1, id="lava-jobs"),
    pytest.param("matrix", lambda image, out, keys: [
        TOOLS / "matrix", "--image", image, "--only", "uboot", "--output", out / "matrix.md",
        "--screens", out / "screens"], "matrix.md", "cannot write {path}", 2, id="matrix"),
] + [
    pytest.param("run-firmware", lambda image, out, keys, option=option: [
        TOOLS / "run-firmware", "--firmware", "disk", "--image", image, option,
        out / "output"], "output", f"{option} {{path}}", 2, id=f"run-firmware{option}")
    for option in ("--transcript", "--raw-log", "--screen")
]


@pytest.fixture
def stand_ins(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    for name in WORKERS:
        (folder / name).write_text(STAND_IN)
        (folder / name).chmod(0o755)
    started = tmp_path / "started"
    env = {name: value for name, value in os.environ.items() if not name.startswith("FWREPORT_")}
    env.update(PATH=f"{folder}:{os.environ['PATH']}", OUTPUT_TEST_STARTED=str(started),
               TMPDIR=str(tmp_path))
    return env, started


@pytest.fixture
def keys(tmp_path, test_key_pair):
    password = tmp_path / "password"
    password.write_text(TEST_KEY_PASSWORD + "\n")
    return (*test_key_pair, password)


@pytest.mark.parametrize("case", ["read-only folder", "a directory in its place"])
@pytest.mark.parametrize("tool, command, name, named, status", TOOL_OUTPUTS)
def test_every_tool_refuses_an_output_it_cannot_write_before_its_work(
        tmp_path, image_path, stand_ins, keys, case, tool, command, name, named, status):
    env, started = stand_ins
    with contextlib.ExitStack() as stack:
        if case == "read-only folder":
            out = stack.enter_context(read_only_folder(tmp_path / "ro"))
            reason = "Read-only file system"
        else:
            out = tmp_path / "out"
            (out / name).mkdir(parents=True)
            if name.endswith("/jobs"):
                # A folder output: a file stands where it goes.
                (out / name).rmdir()
                (out / name).write_text("a file")
                reason = "not a folder"
            else:
                reason = (("it " if named.startswith("cannot") else "")
                          + "is a directory, not a file")
        done = subprocess.run(list(map(str, command(image_path, out, keys))), env=env,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=120)
    line = f"{tool}: {named.format(path=out / name)}: {reason}"
    if tool == "matrix":
        line += "; nothing was booted"
    assert (done.returncode, done.stderr.splitlines()) == (status, [line])
    assert not started.exists(), started.read_text()
