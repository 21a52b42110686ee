# SPDX-License-Identifier: MIT
"""The Debian packages of `make deb`, judged by Debian's own tools: dpkg-buildpackage builds
them from the tree, lintian --pedantic passes the .changes, the .dsc and the .deb clean,
dpkg-deb shows the package's fields and files, the image in it is the published one,
GRUB's script writes the "Firmware report" entry on machines made up by each test, and
the maintainer scripts run update-grub only where it is installed."""
import gzip
import hashlib
import io
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile

import pytest
from debian import deb822

from delivery_setup import REPO
from fwtools.media import debian_package
from other_user import NOBODY, readable_copy

BUILD = REPO / "build"
MAKE_DEB = REPO / "tools" / "make-deb"
PUBLISHED_SHA256 = (REPO / "fwreport.efi.sha256").read_text().split()[0]
VERSION = subprocess.run(["dpkg-parsechangelog", "-l", REPO / "debian" / "changelog",
                          "-SVersion"], capture_output=True, text=True, check=True).stdout.strip()
GRUB_SCRIPT = "etc/grub.d/20_fwreport"

# Every file and folder of the package: mode, owner, path.
CONTENTS = [
    ("drwxr-xr-x", "root/root", "./"),
    ("drwxr-xr-x", "root/root", "./boot/"),
    ("-rw-r--r--", "root/root", "./boot/fwreport.efi"),
    ("drwxr-xr-x", "root/root", "./etc/"),
    ("drwxr-xr-x", "root/root", "./etc/grub.d/"),
    ("-rwxr-xr-x", "root/root", "./etc/grub.d/20_fwreport"),
    ("drwxr-xr-x", "root/root", "./usr/"),
    ("drwxr-xr-x", "root/root", "./usr/share/"),
    ("drwxr-xr-x", "root/root", "./usr/share/doc/"),
    ("drwxr-xr-x", "root/root", "./usr/share/doc/fwreport/"),
    ("-rw-r--r--", "root/root", "./usr/share/doc/fwreport/README.Debian"),
    ("-rw-r--r--", "root/root", "./usr/share/doc/fwreport/changelog.gz"),
    ("-rw-r--r--", "root/root", "./usr/share/doc/fwreport/copyright"),
]


# What make deb writes, as Debian names them.
RESULTS = {"deb": f"fwreport_{VERSION}_arm64.deb", "dsc": f"fwreport_{VERSION}.dsc",
           "tar": f"fwreport_{VERSION}.tar.xz", "buildinfo": f"fwreport_{VERSION}_arm64.buildinfo",
           "changes": f"fwreport_{VERSION}_arm64.changes"}


def built(kind):
    path = BUILD / RESULTS[kind]
    if not path.is_file():
        pytest.fail(f"{path} is missing: run the tests through `make test` (or `make deb`)")
    return path


@pytest.fixture(scope="session")
def package():
    return built("deb")


def make_deb(output, *arguments, env=None):
    """tools/make-deb writing into `output`, from this tree unless `arguments` say."""
    output.mkdir(exist_ok=True)
    return subprocess.run([MAKE_DEB, *arguments, output], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env)


@pytest.fixture(scope="session")
def unpacked(package, tmp_path_factory):
    """The package's files and control files, as dpkg-deb unpacks them."""
    folder = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-R", package, folder], check=True)
    return folder


def lintian(path):
    """lintian's findings on `path`, every one down to the pedantic and informational
    tags and the overridden ones; (exit status, stdout). Root makes lintian say on
    stderr that it would rather not be root; its findings are on stdout."""
    done = subprocess.run(["lintian", "--pedantic", "--display-info", "--show-overrides",
                           "--fail-on", "error,warning,info,pedantic", path],
                          capture_output=True, text=True)
    return done.returncode, done.stdout


@pytest.mark.parametrize("kind", ["changes", "dsc", "deb"])
def test_lintian_passes_the_packages_clean(kind):
    """The upload (.changes, which lintian follows to every file it lists), the source
    package and the binary package, the machine-readable copyright among what it reads."""
    assert lintian(built(kind)) == (0, "")


def without_licence_text(tree):
    # The Files paragraph names a licence whose text no paragraph gives.
    copyright = tree / "debian" / "copyright"
    text = copyright.read_text()
    copyright.write_text(text[:text.index("\nLicense: Expat\n Permission")] + "\n")


def packed(kind, tree, folder):
    """The tree built by hand again: a binary package with dpkg-deb, a source package
    with dpkg-source; its path."""
    if kind == "deb":
        command, result = ["dpkg-deb", "--root-owner-group", "-b", tree, folder / "broken.deb"], \
            folder / "broken.deb"
    else:
        command, result = ["dpkg-source", "-b", tree.name], folder / RESULTS["dsc"]
    subprocess.run(command, cwd=folder, check=True, capture_output=True)
    return result


# (the package broken, what is broken in its tree, lintian's line about it)
LINTIAN_FAULTS = [
    pytest.param("deb", lambda tree: (tree / "DEBIAN" / "conffiles").unlink(),
                 "E: fwreport: file-in-etc-not-marked-as-conffile [etc/grub.d/20_fwreport]",
                 id="no-conffiles"),
    pytest.param("dsc", without_licence_text,
                 "W: fwreport source: missing-license-paragraph-in-dep5-copyright expat "
                 "[debian/copyright:10]", id="copyright-without-licence-text"),
]


@pytest.mark.parametrize("kind, breaking, line", LINTIAN_FAULTS)
def test_lintian_finds_a_fault_of_the_packaging(unpacked, tmp_path, kind, breaking, line):
    """The clean results above mean something: the same package with one fault, built
    by hand, is a finding of lintian's (the copyright's licence is read from the source
    package)."""
    tree = tmp_path / f"fwreport-{VERSION}"
    if kind == "deb":
        subprocess.run(["cp", "-a", unpacked, tree], check=True)
    else:
        subprocess.run(["dpkg-source", "-x", built("dsc"), tree], check=True,
                       capture_output=True)
    breaking(tree)
    status, findings = lintian(packed(kind, tree, tmp_path))
    assert status != 0
    assert line in findings.splitlines(), findings


def test_package_fields_and_files(package):
    def field(name):
        return subprocess.run(["dpkg-deb", "-f", package, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    assert (field("Package"), field("Version"), field("Architecture")) == \
        ("fwreport", VERSION, "arm64")
    assert field("Description").startswith("report of a 64-bit Arm machine's UEFI firmware")
    listing = subprocess.run(["dpkg-deb", "-c", package], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    assert [(line.split()[0], line.split()[1], line.split()[-1]) for line in listing] == \
        CONTENTS
    info = subprocess.run(["dpkg-deb", "-I", package], capture_output=True, text=True,
                          check=True).stdout
    for control_file in ("conffiles", "control", "md5sums", "postinst", "postrm"):
        assert f" {control_file} " in info


def test_the_image_in_the_package_is_the_published_one(package):
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True,
                         check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
        image = archive.extractfile("./boot/fwreport.efi").read()
    assert hashlib.sha256(image).hexdigest() == PUBLISHED_SHA256
    assert image == (BUILD / "fwreport.efi").read_bytes()


def test_two_builds_give_the_same_package(package, tmp_path):
    """And leave nothing but the packages: not their own copy of the tree, nor the copy
    that a build killed outright (its process gone) left in the same folder."""
    gone = subprocess.Popen(["true"])
    gone.wait()
    killed = tmp_path / "one" / f"fwreport-deb.{gone.pid}.left"
    (killed / "fwreport-1.0" / "debian").mkdir(parents=True)
    for name in ("one", "two"):
        done = make_deb(tmp_path / name)
        assert done.returncode == 0, done.stderr
        assert sorted(path.name for path in (tmp_path / name).iterdir()) == \
            sorted(RESULTS.values())
    one, two = ((tmp_path / name / package.name).read_bytes() for name in ("one", "two"))
    assert one == two == package.read_bytes()


def test_make_deb_goes_through_dpkg_buildpackage_for_arm64(package):
    """The .changes and .buildinfo of make deb are dpkg-buildpackage's, of a full build
    (source and arm64 binary) for arm64 on this machine, and list every file it wrote."""
    def field(kind, name):
        with open(built(kind)) as file:
            return deb822.Deb822(file)[name].strip()

    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                            check=True).stdout.strip()
    assert field("changes", "Architecture") == "source arm64"
    assert field("buildinfo", "Build-Architecture") == native
    listed = {line.split()[-1] for line in field("changes", "Files").splitlines()}
    assert listed == {RESULTS[kind] for kind in ("deb", "dsc", "tar", "buildinfo")}
    for name in listed:
        assert (BUILD / name).is_file()


def test_the_build_depends_are_what_make_runs():
    """debian/control names every package of the Makefile's BUILD_PACKAGES but make,
    which build-essential brings (as its own Depends say), each for the machine that
    builds; dpkg-checkbuilddeps finds them for an arm64 build here."""
    text = "".join(line for line in (REPO / "debian" / "control").read_text().splitlines(True)
                   if not line.startswith("#"))
    depends = [part.strip() for part in
               deb822.Deb822(text.split("\n\n")[0])["Build-Depends"].split(",") if part.strip()]
    named = {re.split(r"[\s:(\[<]", part)[0]: part for part in depends}
    makefile = re.search(r"(?m)^BUILD_PACKAGES := (.*)$", (REPO / "Makefile").read_text())
    build_packages = set(makefile[1].split())
    essential = subprocess.run(["dpkg-query", "-W", "-f", "${Depends}", "build-essential"],
                               capture_output=True, text=True, check=True).stdout
    assert "make" in {re.split(r"[\s(]", part.strip())[0] for part in essential.split(",")}
    assert set(named) == (build_packages - {"make"}) | {"debhelper-compat"}
    assert named["debhelper-compat"] == "debhelper-compat (= 13)"
    assert all(part.endswith(":native") for name, part in named.items()
               if name != "debhelper-compat")
    done = subprocess.run(["dpkg-checkbuilddeps", "-a", "arm64"], cwd=REPO,
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")


def test_the_source_package_is_the_tree():
    """The source tarball holds every file git tracks (but git's own, which dpkg-source
    leaves out), and nothing a build or a test leaves (build/, __pycache__)."""
    listing = subprocess.run(["tar", "-tJf", built("tar")], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    files = {name.split("/", 1)[1] for name in listing if not name.endswith("/")}
    tracked = subprocess.run(["git", "-C", REPO, "ls-files"], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    assert {name for name in tracked if not name.split("/")[-1].startswith(".git")} <= files
    assert not any(name.startswith("build/") or "__pycache__" in name for name in files)


def test_the_build_checks_the_image_unless_told_not_to(tmp_path):
    """dh_auto_test compares the image built with the published sha256: a tree whose
    published sum is another fails its build, in one line after the log's end, and
    builds with DEB_BUILD_OPTIONS=nocheck."""
    tree = tmp_path / "tree"
    for name in debian_package.source_files(REPO):
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tree / name)
    other = "0" * 64
    (tree / "fwreport.efi.sha256").write_text(f"{other}  build/fwreport.efi\n")
    failed = make_deb(tmp_path / "checked", "--tree", tree)
    assert failed.returncode == 1
    assert "build/fwreport.efi: FAILED" in failed.stderr.splitlines()
    assert failed.stderr.splitlines()[-1].startswith(
        f"make-deb: dpkg-buildpackage failed building in {tmp_path / 'checked'}/")
    assert list((tmp_path / "checked").iterdir()) == []
    skipped = make_deb(tmp_path / "unchecked", "--tree", tree,
                       env=dict(os.environ, DEB_BUILD_OPTIONS="nocheck"))
    assert skipped.returncode == 0, skipped.stderr
    assert sorted(path.name for path in (tmp_path / "unchecked").iterdir()) == \
        sorted(RESULTS.values())




def archive_members(package):
    """(name, uid, gid, user, group) of every member of the package's control and data
    archives, as their tar headers record them."""
    members = []
    for part in ("--ctrl-tarfile", "--fsys-tarfile"):
        tar = subprocess.run(["dpkg-deb", part, package], capture_output=True,
                             check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            members += [(member.name, member.uid, member.gid, member.uname, member.gname)
                        for member in archive.getmembers()]
    return members


def test_a_package_built_by_a_user_is_roots_and_the_same_bytes(package):
    """Built by a user who is not root (dpkg-buildpackage needs no root: the package says
    Rules-Requires-Root: no), from a copy of the tree that is no git checkout, every
    file of the package still belongs to root/root, as dpkg installs it, and the bytes
    are those of root's build."""
    place = pathlib.Path(tempfile.mkdtemp(prefix="fwreport-deb-user-", dir="/tmp"))
    try:
        place.chmod(0o755)
        checkout = readable_copy(place, *debian_package.source_files(REPO))
        output = place / "out"
        output.mkdir()
        os.chown(output, NOBODY, NOBODY)
        done = subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             "/usr/bin/python3", "-B", checkout / "tools" / "make-deb", output],
            env=dict(os.environ, TMPDIR=str(output), HOME=str(output)),
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        built = output / package.name
        assert built.stat().st_uid == NOBODY
        members = archive_members(built)
        assert members and all(member[1:] == (0, 0, "root", "root")
                               for member in members), members
        assert built.read_bytes() == package.read_bytes()
    finally:
        shutil.rmtree(place)


def test_make_deb_builds_from_the_packaging_folder_it_is_given(tmp_path):
    """--debian names the packaging: its changelog gives the version, the file's name
    and the changelog shipped, and its files are those shipped."""
    debian = tmp_path / "debian"
    shutil.copytree(REPO / "debian", debian)
    changelog = debian / "changelog"
    changelog.write_text(
        "fwreport (1.1) unstable; urgency=medium\n\n  * A later release.\n\n"
        " -- fwreport developers <fwreport@example.invalid>  Mon, 21 Dec 2026 12:00:00 +0000\n\n"
        + changelog.read_text())
    readme = debian / "README.Debian"
    readme.write_text(readme.read_text() + "\nThis copy's own line.\n")
    output = tmp_path / "out"
    done = make_deb(output, "--debian", debian)
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in output.iterdir()) == sorted(
        name.replace(VERSION, "1.1") for name in RESULTS.values())
    built = output / "fwreport_1.1_arm64.deb"
    version = subprocess.run(["dpkg-deb", "-f", built, "Version"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert version == "1.1"
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", built], capture_output=True,
                         check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
        def shipped(name):
            return archive.extractfile(f"./usr/share/doc/fwreport/{name}").read()
        assert gzip.decompress(shipped("changelog.gz")) == changelog.read_bytes()
        assert shipped("README.Debian") == readme.read_bytes()
        # Every file has the time of that changelog's latest entry.
        assert {member.mtime for member in archive.getmembers()} == {1797854400}


# GRUB's script is run on a machine of each case's making: bubblewrap lays the package's
# /boot (or an empty one) over /boot and an empty /sys/firmware, with or without efi/,
# over the real one. grub-probe and grub-mkrelpath, which read the machine's real disks,
# are stand-ins that answer as they do for the case's layout, named through the variables
# that grub-mkconfig_lib takes them from.
EXT4_ROOT = {
    "device": "/dev/vda2", "partmap": "gpt", "abstraction": "", "fs": "ext2",
    "compatibility_hint": "hd0,gpt2", "fs_uuid": "3f1e7f6c-5a1b-4a55-9c1e-2d0f6f1e0a01",
    "hints_string": "--hint-bios=hd0,gpt2 --hint-efi=hd0,gpt2 --hint-baremetal=ahci0,gpt2 ",
    "relpath": "/boot/fwreport.efi",
}
SEPARATE_BOOT = dict(EXT4_ROOT, device="/dev/nvme0n1p2", relpath="/fwreport.efi",
                     fs_uuid="0b6c3e2a-6f0e-4d8e-8f43-9d1b2a7c5e10",
                     compatibility_hint="hd0,gpt2")
BTRFS_TWO_DISKS = {
    "device": "/dev/vda3\n/dev/vdb1", "partmap": "gpt", "abstraction": "", "fs": "btrfs",
    "compatibility_hint": "hd0,gpt3", "fs_uuid": "6d1c8c4b-7e2f-4f3a-a1d2-0c9e8b7a6f54",
    "hints_string": "", "relpath": "/@/boot/fwreport.efi",
}


def entry(access, path):
    """The entry for `path` as one word of GRUB's script language (single-quoted, each
    quote inside written '\\'')."""
    return ("menuentry 'Firmware report' $menuentry_id_option 'fwreport' {\n"
            + "".join(f"\t{line}\n" for line in access)
            + f"\tchainloader {path}\n"
            '\tset fwreport_loaded="$?"\n'
            '\tif [ -n "$fwreport_marker" ]; then\n'
            '\t  echo "fwreport-runner ${fwreport_marker}: chainloader status $fwreport_loaded"\n'
            "\tfi\n"
            "\tboot\n"
            '\tset fwreport_booted="$?"\n'
            '\tif [ -n "$fwreport_marker" ]; then\n'
            '\t  echo "fwreport-runner ${fwreport_marker}: boot status $fwreport_booted"\n'
            "\tfi\n"
            "\techo\n"
            '\techo "Press Esc to return to the menu."\n'
            "\twhile sleep --interruptible 3600; do true; done\n"
            "}\n")


EXT4_ENTRY = entry([
    "insmod part_gpt",
    "insmod ext2",
    "set root='hd0,gpt2'",
    "if [ x$feature_platform_search_hint = xy ]; then",
    "  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,gpt2 --hint-efi=hd0,gpt2 "
    "--hint-baremetal=ahci0,gpt2  3f1e7f6c-5a1b-4a55-9c1e-2d0f6f1e0a01",
    "else",
    "  search --no-floppy --fs-uuid --set=root 3f1e7f6c-5a1b-4a55-9c1e-2d0f6f1e0a01",
    "fi",
], "'/boot/fwreport.efi'")
SEPARATE_BOOT_ENTRY = entry([
    "insmod part_gpt",
    "insmod ext2",
    "set root='hd0,gpt2'",
    "if [ x$feature_platform_search_hint = xy ]; then",
    "  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,gpt2 --hint-efi=hd0,gpt2 "
    "--hint-baremetal=ahci0,gpt2  0b6c3e2a-6f0e-4d8e-8f43-9d1b2a7c5e10",
    "else",
    "  search --no-floppy --fs-uuid --set=root 0b6c3e2a-6f0e-4d8e-8f43-9d1b2a7c5e10",
    "fi",
], "'/fwreport.efi'")
BTRFS_ENTRY = entry([
    "insmod part_gpt",
    "insmod btrfs",
    "set root='hd0,gpt3'",
    "search --no-floppy --fs-uuid --set=root 6d1c8c4b-7e2f-4f3a-a1d2-0c9e8b7a6f54",
], "'/@/boot/fwreport.efi'")
# Subvolumes whose names GRUB's parser would read otherwise: a quote ends GRUB's quoted
# word unless written '\'', and outside quotes $, blanks, braces, ; and # mean something.
BTRFS_QUOTE = dict(BTRFS_TWO_DISKS, relpath="/@it's/boot/fwreport.efi")
BTRFS_QUOTE_ENTRY = BTRFS_ENTRY.replace("'/@/boot/fwreport.efi'",
                                        "'/@it'\\''s/boot/fwreport.efi'")
BTRFS_SPECIAL = dict(BTRFS_TWO_DISKS, relpath="/@it's $x {a}; b #c \\/boot/fwreport.efi")
BTRFS_SPECIAL_ENTRY = BTRFS_ENTRY.replace("'/@/boot/fwreport.efi'",
                                          "'/@it'\\''s $x {a}; b #c \\/boot/fwreport.efi'")


def stand_ins(folder, layout):
    """grub-probe and grub-mkrelpath answering as on `layout`, for the image's path or
    for the layout's devices only; anything else is an error, as a wrong device is."""
    devices = layout["device"].split("\n")
    answers = "".join(f"  {target}) printf '%s\\n' {shlex.quote(value)} ;;\n"
                      for target, value in layout.items()
                      if target not in ("device", "relpath") and value)
    empty = "".join(f"  {target}) ;;\n" for target, value in layout.items() if not value)
    probe = folder / "grub-probe"
    probe.write_text(
        "#!/bin/sh\n"
        'target=; subject=\nfor arg; do case $arg in --target=*) target=${arg#--target=} ;;\n'
        '  --device) ;; *) subject="$subject $arg" ;; esac; done\n'
        f"if [ \"$subject\" = ' /boot/fwreport.efi' ] && [ \"$target\" = device ]; then\n"
        f"  printf '%s\\n' {shlex.quote(layout['device'])}; exit 0; fi\n"
        f"[ \"$subject\" = {shlex.quote(' ' + ' '.join(devices))} ] || "
        '{ echo "grub-probe: error: unknown device$subject" >&2; exit 1; }\n'
        'case $target in\n' + answers + empty
        + '  *) echo "grub-probe: error: no $target" >&2; exit 1 ;;\nesac\n')
    relpath = folder / "grub-mkrelpath"
    relpath.write_text(
        "#!/bin/sh\n"
        '[ "$1" = /boot/fwreport.efi ] || { echo "grub-mkrelpath: error: $1" >&2; exit 1; }\n'
        f"printf '%s\\n' {shlex.quote(layout['relpath'])}\n")
    probe.chmod(0o755)
    relpath.chmod(0o755)
    return probe, relpath


def run_grub_script(script, boot, efi, probe, relpath, env=None):
    """Runs `script` as grub-mkconfig does, with `boot` as /boot and /sys/firmware/efi
    there or not."""
    command = ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--bind", boot, "/boot",
               "--tmpfs", "/sys/firmware"]
    if efi:
        command += ["--dir", "/sys/firmware/efi"]
    command += ["--setenv", "grub_probe", probe, "--setenv", "grub_mkrelpath", relpath,
                "--", "/bin/sh", script]
    return subprocess.run(command, capture_output=True, text=True, env=env)


@pytest.mark.parametrize("layout, efi, image_there, expected", [
    pytest.param(EXT4_ROOT, True, True, EXT4_ENTRY, id="ext4-root"),
    pytest.param(SEPARATE_BOOT, True, True, SEPARATE_BOOT_ENTRY, id="separate-boot"),
    pytest.param(BTRFS_TWO_DISKS, True, True, BTRFS_ENTRY, id="btrfs-subvolume-two-disks"),
    pytest.param(BTRFS_QUOTE, True, True, BTRFS_QUOTE_ENTRY, id="btrfs-subvolume-with-a-quote"),
    pytest.param(BTRFS_SPECIAL, True, True, BTRFS_SPECIAL_ENTRY,
                 id="btrfs-subvolume-with-grub-syntax"),
    pytest.param(EXT4_ROOT, True, False, "", id="image-removed"),
    pytest.param(EXT4_ROOT, False, True, "", id="not-started-through-uefi"),
])
def test_grub_script_writes_the_entry(unpacked, tmp_path, layout, efi, image_there, expected):
    boot = tmp_path / "boot"
    boot.mkdir()
    if image_there:
        (boot / "fwreport.efi").write_bytes((unpacked / "boot" / "fwreport.efi").read_bytes())
    probe, relpath = stand_ins(tmp_path, layout)
    done = run_grub_script(unpacked / GRUB_SCRIPT, boot, efi, probe, relpath)
    assert (done.returncode, done.stdout) == (0, expected), done.stderr
    assert done.stderr == (f"Found firmware report: {layout['relpath']}\n" if expected else "")


def test_grub_script_writes_nothing_when_the_device_is_unknown(unpacked, tmp_path):
    """A file grub-probe cannot place leaves the rest of the menu to be written."""
    boot = tmp_path / "boot"
    boot.mkdir()
    (boot / "fwreport.efi").write_bytes(b"image")
    probe, relpath = stand_ins(tmp_path, EXT4_ROOT)
    probe.write_text("#!/bin/sh\necho \"grub-probe: error: failed to get canonical path of "
                     "\\`overlay'.\" >&2\nexit 1\n")
    done = run_grub_script(unpacked / GRUB_SCRIPT, boot, True, probe, relpath)
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr.splitlines()[-1] == (
        "Warning: cannot find the device of /boot/fwreport.efi; no Firmware report entry "
        "written")


# The maintainer scripts with a stand-in update-grub that records its calls, on PATH or
# not: (script, argument, update-grub installed, update-grub runs).
MAINTAINER_CASES = [
    ("postinst", "configure", True, True),
    ("postinst", "configure", False, False),
    ("postinst", "abort-upgrade", True, False),
    ("postrm", "remove", True, True),
    ("postrm", "remove", False, False),
    ("postrm", "purge", True, False),
    ("postrm", "upgrade", True, False),
]


@pytest.mark.parametrize("script, argument, installed, runs", MAINTAINER_CASES,
                         ids=[f"{s}-{a}-{'with' if i else 'without'}-update-grub"
                              for s, a, i, _ in MAINTAINER_CASES])
def test_maintainer_scripts_run_update_grub_where_it_is(unpacked, tmp_path, script, argument,
                                                        installed, runs):
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    calls = tmp_path / "calls"
    if installed:
        update_grub = bin_folder / "update-grub"
        update_grub.write_text(f'#!/bin/sh\necho "update-grub $*" >> {shlex.quote(str(calls))}\n')
        update_grub.chmod(0o755)
    # Only the stand-in folder and the folders of the shell's own tools.
    env = {"PATH": f"{bin_folder}:/usr/bin:/bin"}
    done = subprocess.run([unpacked / "DEBIAN" / script, argument], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (calls.read_text() if calls.exists() else "") == ("update-grub \n" if runs else "")


def test_a_failing_update_grub_fails_the_installation(unpacked, tmp_path):
    """dpkg must see it, as with every maintainer script run under set -e."""
    update_grub = tmp_path / "update-grub"
    update_grub.write_text("#!/bin/sh\necho 'grub-mkconfig: error' >&2\nexit 1\n")
    update_grub.chmod(0o755)
    done = subprocess.run([unpacked / "DEBIAN" / "postinst", "configure"],
                          env={"PATH": f"{tmp_path}:/usr/bin:/bin"},
                          capture_output=True, text=True)
    assert done.returncode == 1
