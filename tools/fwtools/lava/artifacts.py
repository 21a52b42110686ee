# SPDX-License-Identifier: MIT
"""The jobs of tools/lava-jobs and the files they download: a job for each set-up that a
LAVA lab can run, written into OUTPUT/jobs, and what the jobs fetch from the lab's
artifact URL, written into OUTPUT/artifacts: the image, the disks made from it, and
links to Debian's firmware files. The signed disk is linked only when it boots a
signature of this very image."""
import dataclasses
import io
import pathlib
import re
import shutil
import subprocess
import tarfile
import tempfile
import urllib.parse
from collections.abc import Callable

import yaml

from fwtools.files import input_files, output_files
from fwtools.formats import pe
from fwtools.lava import lava_job
from fwtools.media import esp_image
from fwtools.runner import setups
from fwtools.runner.paths import removable_media

# What a URL may hold as it is (RFC 3986): anything else is written percent-encoded.
_URL_CHARACTERS = re.compile(r"[A-Za-z0-9\-._~:/@!$&'()*+,;=%\[\]]*")
_PERCENT = re.compile(r"%(?![0-9A-Fa-f]{2})")
# A marker as --marker takes it.
MARKER = re.compile(r"[0-9a-f]{16}")

# Where a line goes: the command prints it after its name.
Say = Callable[[str], None]


class Refused(Exception):
    """One line for the user."""


# The errors that end a run with one line.
ERRORS = (Refused, input_files.InputFileError, output_files.OutputError,
          esp_image.DiskImageError, lava_job.NoJob, OSError)


@dataclasses.dataclass(frozen=True)
class Request:
    """What the command was asked: OUTPUT, the artifact URL, the image, the marker (None:
    a new one) and the signed disk."""
    output: pathlib.Path
    artifacts_url: str
    image: pathlib.Path
    marker: str | None
    signed_disk: pathlib.Path


def url_problem(text: str) -> str | None:
    """None if `text` is a base URL that the files' names can be appended to: http://,
    https:// (with a host) or file:// (of an absolute path here), with no query, fragment,
    password or user; else why not."""
    if "?" in text or "#" in text:
        return ("a '?' or '#' ends the URL's path, so the files' names would follow it and "
                "every file would be the same request")
    bad = _URL_CHARACTERS.sub("", text)
    if bad:
        return f"{bad[0]!r} cannot be in a URL as it is (percent-encode it)"
    if _PERCENT.search(text):
        return "a '%' that is not followed by two hexadecimal digits"
    parts = urllib.parse.urlsplit(text)
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https", "file") or not text[len(scheme):].startswith("://"):
        return "not an http://, https:// or file:// URL"
    if scheme == "file":
        if parts.netloc not in ("", "localhost") or not parts.path.startswith("/"):
            return "a file:// URL names a folder of this machine: file:///PATH"
        return None
    if "@" in parts.netloc:
        return ("a user or password in the URL would be in every job, and the jobs are "
                "public")
    try:
        parts.port
    except ValueError:
        return "its port is not a number from 0 to 65535"
    if not parts.hostname or "[" in parts.path or "]" in parts.path:
        return "no host, or brackets outside an IPv6 host"
    return None


def check_url(text: str) -> str:
    problem = url_problem(text)
    if problem:
        raise Refused(f"--artifacts-url {text!r}: {problem} (set LAVA_ARTIFACTS_URL to the "
                      "URL of the folder where the lab serves the files)")
    return text


def write_text(path, text):
    with output_files.Partial(path, text=True) as partial:
        partial.file.write(text)


def copy_file(source, target):
    with output_files.Partial(target) as partial, open(source, "rb") as data:
        shutil.copyfileobj(data, partial.file)


def shell_disk(image, target, options, marks):
    """A FAT disk holding the image and a startup.nsh that runs it, and no
    \\EFI\\BOOT\\BOOTAA64.EFI: EDK2 then finds nothing to boot on it and starts its
    shell, which runs the script."""
    with tempfile.TemporaryDirectory(prefix="lava-jobs-") as folder:
        folder = pathlib.Path(folder)
        disk = folder / lava_job.SHELL_DISK
        script = folder / "startup.nsh"
        script.write_bytes(b"\xff\xfe" + lava_job.startup_script(options, marks).encode("utf-16-le"))
        esp_image.make_esp_image(image, disk)
        esp_image.add_file(disk, image, f"::/{setups.edk2_shell.IMAGE_NAME}")
        esp_image.add_file(disk, script, "::/startup.nsh")
        esp_image.remove_tree(disk, "::/EFI")
        copy_file(disk, target)


def sd_card(disk, target):
    """`disk` grown to the size QEMU takes for a Raspberry Pi 3's SD card."""
    with output_files.Partial(target) as partial, open(disk, "rb") as data:
        shutil.copyfileobj(data, partial.file)
        partial.file.truncate(removable_media.SD_CARD_BYTES)


def boot_script(text, target):
    """The U-Boot boot script `text` made into the script image `target` with mkimage."""
    source = target.with_name(target.name + ".cmd")
    source.write_text(text)
    made = subprocess.run(["mkimage", "-A", "arm64", "-T", "script", "-C", "none",
                           "-d", str(source), str(target)], capture_output=True, text=True)
    if made.returncode != 0:
        said = (made.stderr or made.stdout).strip().splitlines()
        raise Refused("mkimage could not make the boot script"
                      + (f": {said[-1]}" if said else ""))


def bootefi_sd_card(image, target, setup, marks):
    """An SD card holding the image and a boot script that U-Boot's standard boot runs
    from the card (it has no \\EFI\\BOOT\\BOOTAA64.EFI to start instead): the
    image loaded and started with bootefi, between the job's marker lines."""
    with tempfile.TemporaryDirectory(prefix="lava-jobs-") as folder:
        folder = pathlib.Path(folder)
        disk = folder / "card.img"
        boot_script(lava_job.boot_script(setup, marks), folder / lava_job.BOOT_SCRIPT)
        esp_image.make_esp_image(image, disk)
        esp_image.add_file(disk, image, f"::/{lava_job.IMAGE}")
        esp_image.add_file(disk, folder / lava_job.BOOT_SCRIPT, f"::/{lava_job.BOOT_SCRIPT}")
        esp_image.remove_tree(disk, "::/EFI")
        sd_card(disk, target)


def folder_archive(files, target):
    """A tar archive `target` of `files` ({name in the archive: path}), its members'
    owner and times fixed, so that the same files make the same archive."""
    with output_files.Partial(target) as partial:
        with tarfile.open(fileobj=partial.file, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name, path in files.items():
                member = tarfile.TarInfo(name)
                data = pathlib.Path(path).read_bytes()
                member.size, member.mode = len(data), 0o644
                tar.addfile(member, io.BytesIO(data))


def tftp_folder(image, target, setup, marks):
    """A tar archive of the folder QEMU's TFTP server serves: the image, and the boot
    script U-Boot's network boot fetches and runs first, which fetches the image and
    starts it with bootefi, between the job's marker lines."""
    with tempfile.TemporaryDirectory(prefix="lava-jobs-") as folder:
        script = pathlib.Path(folder) / lava_job.TFTP_BOOT_SCRIPT
        boot_script(lava_job.boot_script(setup, marks, lava_job.TFTP_LOAD), script)
        folder_archive({lava_job.IMAGE: image, lava_job.TFTP_BOOT_SCRIPT: script}, target)


def signed_disk_problem(signed_disk: pathlib.Path, image: pathlib.Path,
                        image_bytes: bytes) -> str | None:
    """None if `signed_disk` boots a signature of `image` (its bytes `image_bytes`), else
    why it does not."""
    removable = "::/" + "/".join(esp_image.REMOVABLE_MEDIA_PATH)
    try:
        input_files.check_regular_file(signed_disk, "signed disk", None)
        signed = esp_image.read_file(signed_disk, removable, input_files.IMAGE_LIMIT)
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        return str(error)
    if not pe.is_signed(signed):
        return f"{signed_disk} holds an image that is not signed"
    if not pe.signed_from(image_bytes, signed):
        return (f"{signed_disk} holds a signature of another image than {image} (an older "
                "build?)")
    return None


def shipped_signed_disk(signed_disk: pathlib.Path, image: pathlib.Path, image_bytes: bytes,
                        warn: Say) -> pathlib.Path | None:
    """`signed_disk` if it boots a signature of `image`, else None, having said why: the
    secure-boot job needs it, and the ms-keys job boots the unsigned disk without it."""
    if not signed_disk.exists():
        warn(f"{signed_disk} not found; the secure-boot job needs it, and the ms-keys job "
             "boots the unsigned disk without it (make signed-disk KEY=... CERT=...)")
        return None
    problem = signed_disk_problem(signed_disk, image, image_bytes)
    if problem is not None:
        warn(f"warning: {problem}; it is not among the artifacts: the secure-boot job needs "
             "it, and the ms-keys job boots the unsigned disk without it (make signed-disk "
             "KEY=... CERT=...)")
        return None
    return signed_disk


def deploying(what):
    """The first set-up whose lab run deploys `what` (a setups.LabRun's `deploys`): the
    disk made for it carries its boot path's script and its example's options."""
    for setup in setups.SET_UPS:
        if setup.no_lava_job:
            continue
        try:
            if lava_job.lab_run(setup).deploys == what:
                return setup
        except lava_job.NoJob:
            continue
    raise LookupError(f"no set-up deploys a {what}")


def any_deploys(what):
    """Some set-up's lab run deploys `what`."""
    try:
        deploying(what)
    except LookupError:
        return False
    return True


def write_artifacts(folder, image, signed_disk, example, marks):
    """The files the jobs fetch into `folder`; `signed_disk` is linked unless None."""
    folder.mkdir(parents=True, exist_ok=True)
    # What a run killed outright left must not be uploaded with the rest.
    output_files.remove_abandoned(folder)
    copy_file(image, folder / lava_job.IMAGE)
    esp_image.make_esp_image(image, folder / lava_job.REMOVABLE_DISK)
    shell_disk(image, folder / lava_job.SHELL_DISK, example, marks)
    sd_card(folder / lava_job.REMOVABLE_DISK, folder / lava_job.SD_CARD)
    bootefi_sd_card(image, folder / lava_job.BOOTEFI_SD_CARD, deploying("bootefi sd card"),
                    marks)
    tftp_folder(image, folder / lava_job.TFTP_FOLDER, deploying("bootefi tftp folder"), marks)
    if any_deploys("tftp folder"):
        folder_archive({lava_job.IMAGE: image}, folder / lava_job.TFTP_IMAGE_FOLDER)
    # Debian's firmware files of the QEMU jobs (a board boots its own).
    links = {}
    for setup in setups.SET_UPS:
        if not setup.no_lava_job:
            for source in setup.files:
                links[lava_job.firmware_name(source)] = source
    if signed_disk is not None:
        links[lava_job.SIGNED_DISK] = signed_disk.resolve()
    # A link of an earlier run to a signed disk that no longer fits goes.
    (folder / lava_job.SIGNED_DISK).unlink(missing_ok=True)
    for name, source in links.items():
        link = folder / name
        link.parent.mkdir(exist_ok=True)
        link.unlink(missing_ok=True)
        link.symlink_to(source)


@dataclasses.dataclass(frozen=True)
class Written:
    """The jobs written, by name, and their folder."""
    folder: pathlib.Path
    names: list[str]


def write_jobs_and_artifacts(request: Request, say: Say, warn: Say) -> Written:
    """Writes every job and every artifact of `request`; `say` tells its progress and
    the set-ups that get no job, `warn` a signed disk left out. Raises one of ERRORS."""
    base = check_url(request.artifacts_url)
    marks = lava_job.Marks(request.marker or lava_job.new_marker())
    image_bytes = input_files.read_regular_file(request.image, "EFI image",
                                                input_files.IMAGE_LIMIT)
    jobs = request.output / "jobs"
    # Both folders can take files, or the one line that says why comes before any job or
    # disk is written.
    output_files.check_outputs([
        output_files.Output(folder, label, make_folder=True, is_folder=True)
        for folder, label in ((jobs, "the jobs' folder"),
                              (request.output / "artifacts", "the artifacts' folder"))])
    output_files.remove_abandoned(jobs)
    written = []
    signed_disk = shipped_signed_disk(request.signed_disk, request.image, image_bytes, warn)
    for setup in setups.SET_UPS:
        try:
            definitions = lava_job.jobs(setup, base, signed_disk is not None, marks)
        except lava_job.NoJob as reason:
            say(f"no job for {reason}")
            continue
        for name, definition in definitions.items():
            write_text(jobs / f"{name}.yaml",
                       yaml.safe_dump(definition, sort_keys=False, width=float("inf")))
            written.append(name)
    say(f"writing the artifacts into {request.output / 'artifacts'}...")
    # The artifacts hold the bytes that were checked, from a copy of their own: the file
    # itself may change, or grow past the limit, after it was read.
    with tempfile.TemporaryDirectory(prefix="lava-jobs-image-") as folder:
        image = pathlib.Path(folder) / lava_job.IMAGE
        image.write_bytes(image_bytes)
        write_artifacts(request.output / "artifacts", image, signed_disk,
                        deploying("shell disk").example, marks)
    return Written(jobs, written)
