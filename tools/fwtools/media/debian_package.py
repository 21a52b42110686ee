# SPDX-License-Identifier: MIT
"""The Debian package of fwreport, for installing on a 64-bit Arm machine.

debian/ is a source package of the whole tree, native format, on debhelper: its build
runs the project's make, installs the image as /boot/fwreport.efi with GRUB's script
/etc/grub.d/20_fwreport, and checks the image as built (debian/rules). `build` runs
dpkg-buildpackage on a copy of the tree, made in a folder of its own inside the output
folder: dpkg-buildpackage writes its results beside the tree it builds, and cleans the
tree first (make clean), so the tree itself and everything outside the output folder are
left alone. From here it builds for arm64, cross or native, and both the source and the
binary package: the .dsc and source tarball, the .deb, the .buildinfo and the .changes.

The same tree gives the same .deb bytes: dpkg-buildpackage takes SOURCE_DATE_EPOCH from
the changelog's latest entry, and dpkg-deb gives no file a later time.

`with_image` makes a package that differs from a built one only in its image, for the
test machines that boot an image of the user's own as installed.
"""
import hashlib
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable

from .. import REPO
from fwtools.files import file_errors, input_files, output_files
from fwtools.cli import interruption
from fwtools.cli.errors import UserError

DEBIAN = REPO / "debian"
PACKAGE = "fwreport"
ARCHITECTURE = "arm64"
# Where the image goes: /boot, not /usr/lib, because GRUB reads /boot on every machine
# it boots (the kernels are there), while the root file system may be one GRUB cannot
# read (encrypted, or on a volume it has no driver for).
IMAGE_PATH = "boot/fwreport.efi"
BUILD_COMMAND = ("dpkg-buildpackage", "-us", "-uc", f"--host-arch={ARCHITECTURE}")
# Folders of the tree that are not its source: what builds and tests leave.
NOT_SOURCE = {".git", "build", "__pycache__", ".pytest_cache"}
# The lines of a failed build's log shown before the one line that says it failed.
LOG_TAIL = 25


class PackageError(UserError):
    """The package could not be built; the message is one line for the user."""


def changelog_field(field: str, debian: pathlib.Path = DEBIAN) -> str:
    """A field of the changelog's latest entry, as dpkg-parsechangelog reads it."""
    return _run(["dpkg-parsechangelog", "-l", str(debian / "changelog"), f"-S{field}"],
                "reading debian/changelog").strip()


def package_name(debian: pathlib.Path = DEBIAN) -> str:
    """The file name Debian gives the package: NAME_VERSION_ARCH.deb."""
    return f"{PACKAGE}_{changelog_field('Version', debian)}_{ARCHITECTURE}.deb"


def result_names(debian: pathlib.Path = DEBIAN) -> list[str]:
    """The files a build writes, the .deb first: the binary package, the source
    package's .dsc and tarball, the .buildinfo and the .changes that lists them all."""
    version = changelog_field("Version", debian)
    return [f"{PACKAGE}_{version}_{ARCHITECTURE}.deb", f"{PACKAGE}_{version}.dsc",
            f"{PACKAGE}_{version}.tar.xz", f"{PACKAGE}_{version}_{ARCHITECTURE}.buildinfo",
            f"{PACKAGE}_{version}_{ARCHITECTURE}.changes"]


def source_files(tree: pathlib.Path) -> list[pathlib.Path]:
    """The files of the source package, relative to `tree`: where the tree is a git
    checkout, the files git tracks and the new ones it does not ignore, as they stand in
    the working tree; else every file but those in NOT_SOURCE."""
    if (tree / ".git").exists() and shutil.which("git"):
        done = subprocess.run(["git", "-C", str(tree), "ls-files", "-z", "--cached",
                               "--others", "--exclude-standard"],
                              stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode == 0:
            names = [pathlib.Path(name.decode()) for name in done.stdout.split(b"\0") if name]
            return sorted(name for name in names if (tree / name).is_file()
                          and not (tree / name).is_symlink())
    found = []
    for folder, folders, files in os.walk(tree):
        folders[:] = sorted(name for name in folders if name not in NOT_SOURCE)
        found += [pathlib.Path(folder, name).relative_to(tree) for name in files
                  if pathlib.Path(folder, name).is_file()]
    return sorted(found)


def _copy_tree(tree, copy, debian):
    """The source files of `tree` in `copy`, each with a mode a checkout of any umask
    would give (0755 for a program, else 0644) and the time of now; debian/ from
    `debian` when it is given."""
    names = source_files(tree)
    if debian is not None:
        names = [name for name in names if name.parts[0] != "debian"]
    sources = [(tree / name, copy / name) for name in names]
    if debian is not None:
        sources += [(debian / name, copy / "debian" / name) for name in source_files(debian)]
    for source, target in sources:
        target.parent.mkdir(parents=True, exist_ok=True)
        file_errors.copy(source, target)
        target.chmod(0o755 if source.stat().st_mode & 0o111 else 0o644)


def build(output_folder: pathlib.Path, *, tree: pathlib.Path = REPO,
          debian: pathlib.Path | None = None,
          log: Callable[[str], None] | None = None) -> list[pathlib.Path]:
    """Builds the source and binary packages of `tree` (with `debian` as its debian/
    when given) and writes them into `output_folder`; returns their paths, the .deb
    first. Raises PackageError."""
    tree = pathlib.Path(tree)
    packaging = pathlib.Path(debian) if debian is not None else tree / "debian"
    if not (packaging / "changelog").is_file() or not (packaging / "rules").is_file():
        raise PackageError(f"{packaging}: not a Debian packaging folder (no changelog "
                           "and rules)")
    output_folder = pathlib.Path(output_folder)
    names = result_names(packaging)
    outputs = [output_folder / name for name in names]
    try:
        output_files.check_outputs(
            [output_files.Output(path, "package") for path in outputs])
    except output_files.OutputError as error:
        raise PackageError(str(error)) from None
    # A build killed outright (SIGKILL, a power cut) left its copy: it goes now.
    for left in output_folder.glob(f"{PACKAGE}-deb.*.*"):
        writer = left.name.split(".")[1]
        if writer.isdigit() and left.is_dir() and not left.is_symlink() \
                and not output_files.process_running(int(writer)):
            shutil.rmtree(left, ignore_errors=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"{PACKAGE}-deb.{os.getpid()}.",
                                         dir=output_folder))
    try:
        copy = work / f"{PACKAGE}-{changelog_field('Version', packaging)}"
        if log:
            log(f"copying the source files of {tree} to {copy}")
        _copy_tree(tree, copy, debian)
        if log:
            log(f"building in {copy}: {' '.join(BUILD_COMMAND)}")
        _build_in(copy, work / "build.log")
        for name, path in zip(names, outputs):
            built = work / name
            if not built.is_file():
                raise PackageError(f"dpkg-buildpackage wrote no {name} in {work}")
            os.replace(built, path)
        return outputs
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _build_environment():
    """What the build sees: the build settings a user gave and nothing else of the
    caller's (make's own variables and the project's settings among them), so that the
    same tree builds the same way from make, a shell or a test."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
                   "HOME": os.environ.get("HOME", "/"),
                   "TMPDIR": os.environ.get("TMPDIR", ""),
                   "DEB_BUILD_OPTIONS": os.environ.get("DEB_BUILD_OPTIONS", ""),
                   "DEB_BUILD_PROFILES": os.environ.get("DEB_BUILD_PROFILES", "")}
    return {name: value for name, value in environment.items() if value}


def _build_in(copy, log_path):
    """Runs dpkg-buildpackage in `copy`, its output in `log_path`; on failure shows the
    log's last lines and raises PackageError. Stopped by a signal, it stops the whole
    build (make and the compilers too)."""
    try:
        with open(log_path, "wb") as log:
            process = subprocess.Popen(BUILD_COMMAND, cwd=copy, env=_build_environment(),
                                       stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
    except FileNotFoundError:
        raise PackageError("dpkg-buildpackage not found (install the Debian package "
                           "dpkg-dev)") from None
    status = interruption.wait_for_session(process)
    if status != 0:
        lines = log_path.read_text(errors="replace").splitlines()
        for line in lines[-LOG_TAIL:]:
            print(line, file=sys.stderr)
        said = file_errors.reason_line("\n".join(lines))
        raise PackageError(f"dpkg-buildpackage failed building in {copy}"
                           + (f": {said}" if said else f" (exit status {status})"))


def with_image(package: pathlib.Path, image: pathlib.Path, output: pathlib.Path) -> None:
    """Writes to `output` the package `package` with `image` as /boot/fwreport.efi, and
    everything else as it was: the other files, their times, the maintainer scripts,
    the control file but for the image's md5sum and the installed size, which dpkg
    counts in KiB a file. Raises PackageError."""
    package, image, output = pathlib.Path(package), pathlib.Path(image), pathlib.Path(output)
    try:
        input_files.check_regular_file(image, "EFI image", input_files.IMAGE_LIMIT)
        input_files.check_regular_file(package, "package", None)
    except input_files.InputFileError as error:
        raise PackageError(str(error)) from None
    try:
        output_files.check_outputs([output_files.Output(output, "package")],
                                   [("the EFI image", image), ("the package", package)])
    except output_files.OutputError as error:
        raise PackageError(str(error)) from None
    with tempfile.TemporaryDirectory(prefix="fwreport-deb-") as folder:
        tree = pathlib.Path(folder) / "tree"
        _run(["dpkg-deb", "-R", str(package), str(tree)], f"unpacking {package}")
        shipped = tree / IMAGE_PATH
        old_size, time = shipped.stat().st_size, shipped.stat().st_mtime
        data = image.read_bytes()
        file_errors.write(shipped, data)
        os.utime(shipped, (time, time))
        control = tree / "DEBIAN" / "control"
        grown = math.ceil(len(data) / 1024) - math.ceil(old_size / 1024)
        control_lines = []
        for line in control.read_text().splitlines():
            if line.startswith("Installed-Size:"):
                line = f"Installed-Size: {int(line.split(':', 1)[1]) + grown}"
            control_lines.append(line)
        sums_lines = []
        for line in (tree / "DEBIAN" / "md5sums").read_text().splitlines():
            if line.endswith(f"  {IMAGE_PATH}"):
                line = f"{hashlib.md5(data).hexdigest()}  {IMAGE_PATH}"
            sums_lines.append(line)
        for path, lines in ((control, control_lines),
                            (tree / "DEBIAN" / "md5sums", sums_lines)):
            stat = path.stat()
            file_errors.write(path, "".join(f"{line}\n" for line in lines))
            os.utime(path, (stat.st_mtime, stat.st_mtime))
        partial = output_files.Partial(output)
        with partial:
            partial.file.close()
            _run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(partial.path)],
                 f"building {output} (its temporary files in "
                 f"{os.environ.get('TMPDIR') or '/tmp'})",
                 env=dict(os.environ, SOURCE_DATE_EPOCH=str(int(time))))


def _run(command, what, env=None, cwd=None):
    try:
        done = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
    except FileNotFoundError:
        raise PackageError(f"{command[0]} not found (install the Debian package dpkg-dev)") \
            from None
    if done.returncode != 0:
        said = file_errors.reason_line(done.stderr or done.stdout)
        raise PackageError(f"{command[0]} failed while {what}"
                           + (f": {said}" if said else f" (exit status {done.returncode})"))
    return done.stdout
