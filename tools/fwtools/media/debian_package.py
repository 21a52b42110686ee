# SPDX-License-Identifier: MIT
"""The Debian package of fwreport, for installing on a 64-bit Arm machine.

The package holds the image, unchanged, as /boot/fwreport.efi, GRUB's script
/etc/grub.d/20_fwreport that puts a "Firmware report" entry in the menu, maintainer
scripts that run update-grub, and the copyright, changelog and README.Debian, all from
debian/. Debian's own tools make it: dpkg-gencontrol writes the control file from
debian/control and debian/changelog, dpkg-deb --root-owner-group builds the package
from a staged tree. Nothing is compiled: the image is the one make built.

The same image and debian/ give the same bytes: every file carries the time of the
changelog's latest entry (SOURCE_DATE_EPOCH, as Debian's builds take it).
"""
import gzip
import hashlib
import os
import pathlib
import subprocess
import tempfile

from .. import REPO
from fwtools.files import file_errors, input_files, output_files
from fwtools.cli.errors import UserError

DEBIAN = REPO / "debian"
PACKAGE = "fwreport"
ARCHITECTURE = "arm64"
# Where the image goes: /boot, not /usr/lib, because GRUB reads /boot on every machine
# it boots (the kernels are there), while the root file system may be one GRUB cannot
# read (encrypted, or on a volume it has no driver for).
IMAGE_PATH = "boot/fwreport.efi"
DOC = f"usr/share/doc/{PACKAGE}"

# (file in debian/, path in the package, mode): everything but the image and the
# compressed changelog.
FILES = (
    ("grub.d/20_fwreport", "etc/grub.d/20_fwreport", 0o755),
    ("copyright", f"{DOC}/copyright", 0o644),
    ("README.Debian", f"{DOC}/README.Debian", 0o644),
    ("postinst", "DEBIAN/postinst", 0o755),
    ("postrm", "DEBIAN/postrm", 0o755),
    ("conffiles", "DEBIAN/conffiles", 0o644),
)


class PackageError(UserError):
    """The package could not be built; the message is one line for the user."""


def changelog_field(field, debian=DEBIAN):
    """A field of the changelog's latest entry, as dpkg-parsechangelog reads it."""
    return _run(["dpkg-parsechangelog", "-l", str(debian / "changelog"), f"-S{field}"],
                "reading debian/changelog").strip()


def package_name(debian=DEBIAN):
    """The file name Debian gives the package: NAME_VERSION_ARCH.deb."""
    return f"{PACKAGE}_{changelog_field('Version', debian)}_{ARCHITECTURE}.deb"


def build(image, output, *, debian=DEBIAN, log=None):
    """Writes the package to `output` from `image` and the packaging folder `debian`.
    Raises PackageError."""
    image, output = pathlib.Path(image), pathlib.Path(output)
    try:
        input_files.check_regular_file(image, "EFI image", input_files.IMAGE_LIMIT)
    except input_files.InputFileError as error:
        raise PackageError(str(error)) from None
    try:
        output_files.check_outputs([output_files.Output(output, "package")],
                                   [("the EFI image", image)])
    except output_files.OutputError as error:
        raise PackageError(str(error)) from None
    timestamp = int(changelog_field("Timestamp", debian))
    with tempfile.TemporaryDirectory(prefix="fwreport-deb-") as folder:
        tree = pathlib.Path(folder) / "tree"
        _stage(tree, image, debian)
        if log:
            log("writing DEBIAN/control with dpkg-gencontrol")
        # dpkg-gencontrol locks the control file it reads by opening it for writing (or
        # debian/control of the folder it runs in): it is given a copy of its own, so
        # that a user who may not write debian/ can build the package.
        control = pathlib.Path(folder) / "control"
        file_errors.write(control, _read(debian / "control"))
        # The package is for arm64 whatever machine builds it.
        _run(["dpkg-gencontrol", f"-p{PACKAGE}", f"-c{control}",
              f"-l{debian / 'changelog'}", f"-f{pathlib.Path(folder) / 'files'}",
              f"-P{tree}"], "writing the control file",
             env=dict(os.environ, DEB_HOST_ARCH=ARCHITECTURE), cwd=folder)
        (tree / "DEBIAN" / "control").chmod(0o644)
        for path in [tree, *tree.rglob("*")]:
            os.utime(path, (timestamp, timestamp), follow_symlinks=False)
        if log:
            log(f"building {output.name} with dpkg-deb")
        partial = output_files.Partial(output)
        with partial:
            partial.file.close()
            # dpkg-deb writes its temporary files in TMPDIR, then the package.
            _run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(tree),
                  str(partial.path)],
                 f"building {output} (its temporary files in "
                 f"{os.environ.get('TMPDIR') or '/tmp'})",
                 env=dict(os.environ, SOURCE_DATE_EPOCH=str(timestamp)))


def _stage(tree, image, debian):
    """The package's files under `tree`, with their modes, and DEBIAN/md5sums."""
    def place(relative, data, mode):
        path = tree / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        file_errors.write(path, data)
        path.chmod(mode)

    place(IMAGE_PATH, image.read_bytes(), 0o644)
    for source, target, mode in FILES:
        place(target, _read(debian / source), mode)
    # As dh_installchangelogs and dh_compress name and compress it for a native
    # package: no name or time in the gzip header.
    place(f"{DOC}/changelog.gz",
          gzip.compress((debian / "changelog").read_bytes(), compresslevel=9, mtime=0), 0o644)
    for folder in [tree, *tree.rglob("*")]:
        if folder.is_dir():
            folder.chmod(0o755)
    sums = "".join(f"{hashlib.md5(path.read_bytes()).hexdigest()}  {path.relative_to(tree)}\n"
                   for path in sorted(tree.rglob("*"))
                   if path.is_file() and path.relative_to(tree).parts[0] != "DEBIAN")
    place("DEBIAN/md5sums", sums.encode(), 0o644)


def _read(path):
    try:
        return path.read_bytes()
    except OSError as error:
        raise PackageError(f"{path}: {error.strerror}") from None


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
