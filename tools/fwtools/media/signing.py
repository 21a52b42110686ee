# SPDX-License-Identifier: MIT
"""Signing an EFI image for UEFI Secure Boot (tools/sign-image): sbsign signs a private
copy of the image with a copy of the key that openssl wrote (decrypted when a password
is given), sbverify checks the result against the certificate, and only then is the
signed file renamed into place. On failure or interruption every temporary file goes,
and an earlier output stays unless it is the build's own and signs another image.

With no key of the user's, the set-ups whose firmware trusts Debian's test key boot the
image signed with that key (signed_with_test_key): it ships in qemu-efi-aarch64, beside
the firmware variables that enroll it, and its password is published in the package's
README.Debian, so it is no secret; its decrypted copy is handled all the same as any
key's."""
import contextlib
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import tempfile
from collections.abc import Callable

from fwtools.cli import interruption
from fwtools.files import input_files, output_files
from fwtools.formats import pe

# The scratch folder is named after the command, for whoever finds one left by a kill -9.
SCRATCH_PREFIX = "sign-image-"
TOOLS = (("sbsign", "sbsigntool"), ("sbverify", "sbsigntool"), ("openssl", "openssl"))

# The key pair whose certificate the Secure Boot variables of qemu-efi-aarch64
# (AAVMF_VARS.snakeoil.fd) hold in PK, KEK and db, and the password README.Debian gives.
TEST_KEY = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
TEST_CERT = pathlib.Path("/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem")
TEST_KEY_PASSWORD = b"snakeoil\n"
TEST_KEY_NAME = "qemu-efi-aarch64's test key (PkKek-1-snakeoil)"
# What signing with it needs installed: the tools, and the package the key comes in.
TEST_KEY_PACKAGES = ("sbsigntool", "openssl", "qemu-efi-aarch64")


class SignError(Exception):
    """Signing could not be done; the message is one line for the user."""


# Where a line of progress goes: the command prints it on stderr after its name.
Say = Callable[[str], None]


@dataclasses.dataclass(frozen=True)
class Arguments:
    """The command's arguments as given: KEY, CERT and the password file as text, empty
    when not given."""
    image: pathlib.Path
    output: pathlib.Path
    key: str
    cert: str
    key_password_file: str


@dataclasses.dataclass(frozen=True)
class Outcome:
    """How a signing ended: its exit status, the line for standard output when it was
    signed, and the one line that says why not."""
    status: int
    summary: str | None = None
    failure: str | None = None


@dataclasses.dataclass
class Request:
    """The accepted arguments, with the bytes of every input file."""
    image: pathlib.Path
    output: pathlib.Path
    key: pathlib.Path
    cert: pathlib.Path
    password_file: pathlib.Path | None
    image_bytes: bytes
    key_bytes: bytes
    cert_bytes: bytes
    password: bytes | None  # the password file's first line, with its newline


@contextlib.contextmanager
def signals_held():
    """Delays Ctrl-C, TERM and HUP while a temporary file is made and recorded, so that
    an interruption always finds it recorded and removes it."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, interruption.SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class Scratch:
    """A private temporary folder (mkdtemp: only its owner may enter it) for the copies
    of the inputs and the decrypted key."""

    def __init__(self):
        self.folder = None

    def write(self, name, data=b""):
        """A new file in the folder that only its owner can read, holding `data`."""
        if self.folder is None:
            with signals_held():
                self.folder = pathlib.Path(tempfile.mkdtemp(prefix=SCRATCH_PREFIX))
        path = self.folder / name
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
        return path

    def remove(self):
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def accept(args: Arguments) -> Request:
    """Checks the settings and reads the input files; raises SignError to refuse them.
    A refusal deletes nothing: OUTPUT may be the image itself."""
    missing = [name for name, value in (("KEY", args.key), ("CERT", args.cert)) if not value]
    if missing:
        raise SignError(
            f"no {' and no '.join(missing)} given: a signing key and its certificate are "
            "settings, for instance make sign KEY=signer.key CERT=signer.pem")
    key = pathlib.Path(args.key)
    cert = pathlib.Path(args.cert)
    password_file = pathlib.Path(args.key_password_file) if args.key_password_file else None
    try:
        image_bytes = input_files.read_regular_file(args.image, "image", input_files.IMAGE_LIMIT)
        key_bytes = input_files.read_regular_file(key, "KEY", input_files.SMALL_FILE_LIMIT)
        cert_bytes = input_files.read_regular_file(cert, "CERT", input_files.SMALL_FILE_LIMIT)
        password = None
        if password_file is not None:
            text = input_files.read_regular_file(password_file, "KEY_PASSWORD_FILE",
                                                 input_files.SMALL_FILE_LIMIT)
            # The first line, as openssl's -passin file: would read it.
            password = text.split(b"\n", 1)[0] + b"\n"
    except input_files.InputFileError as error:
        raise SignError(str(error)) from None
    check_output(args.output, args.image)
    return Request(args.image, args.output, key, cert, password_file,
                   image_bytes, key_bytes, cert_bytes, password)


def check_output(output, image):
    """Refuses an OUTPUT that is the image itself (by any name) or that could not be
    written (output_files.check_outputs; its folder is made if missing), before the key
    is decrypted."""
    try:
        status = os.stat(output)
        image_status = os.stat(image)
    except OSError:
        pass  # said below, if the output cannot be written
    else:
        if (status.st_dev, status.st_ino) == (image_status.st_dev, image_status.st_ino):
            raise SignError(f"output {output} is the image {image} itself: "
                            "write the signed image to another file")
    try:
        output_files.check_outputs([output_files.Output(output, "output", make_folder=True)])
    except output_files.OutputError as error:
        raise SignError(str(error)) from None


def sign_or_clean_up(request: Request, own_output: bool, say: Say) -> Outcome:
    """Signs; on failure or interruption removes every temporary file it made, says so
    in one line, and leaves an earlier OUTPUT as it was unless `own_output` allows the
    removal of a signature of another image."""
    signing = Signing(request, say)
    failure = interrupted = None
    try:
        try:
            signing.sign()
        except SignError as error:
            failure = str(error)
        except OSError as error:
            failure = f"{error.filename}: {error.strerror}" if error.filename else str(error)
    except interruption.Interrupted as signal_received:
        interrupted = signal_received.number
    finally:
        interruption.stop_interruptions()
        signing.remove_temporary_files()
    if failure is None and interrupted is None:
        return Outcome(0, summary=signing.summary)
    earlier = "" if signing.written else earlier_output_note(request, own_output)
    if interrupted is not None:
        name = signal.Signals(interrupted).name
        return Outcome(128 + interrupted,
                       failure=f"interrupted by {name}; removed its temporary files{earlier}")
    return Outcome(1, failure=f"{failure}{earlier}")


def earlier_output_note(request: Request, own_output: bool) -> str:
    """What the failure line adds about an earlier OUTPUT, which this run did not write:
    nothing for a file that is not a signed image or that signs this very image; a
    signature of another image is named as such, and removed only when `own_output`
    says that OUTPUT is the project's own build product. The file is opened without
    following a link, and it is removed only while it is still the file that was read."""
    output = request.output
    try:
        descriptor = os.open(output, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return ""  # absent, a link or unreadable: nothing of this tool's to judge
    with os.fdopen(descriptor, "rb") as file:
        status = os.fstat(file.fileno())
        if (not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid()
                or status.st_size > input_files.IMAGE_LIMIT + input_files.SMALL_FILE_LIMIT):
            return ""
        data = file.read()
    unsigned = pe.unsigned_part(data)
    if unsigned is None or unsigned == request.image_bytes:
        return ""
    if not own_output:
        return (f"; the earlier {output} is left as it was, and it is not the signature "
                "of this image")
    try:
        now = os.lstat(output)
        if (now.st_dev, now.st_ino) != (status.st_dev, status.st_ino):
            return ""
        output.unlink()
    except OSError as error:
        return f"; the earlier {output} could not be removed ({error.strerror}): it is stale"
    return f"; removed the earlier {output}, which is not the signature of this image"


class Signing:
    """One signing of an accepted request, and the temporary files it made: the scratch
    folder and the partial output beside OUTPUT."""

    def __init__(self, request: Request, say: Say):
        self.request = request
        self.say = say
        self.scratch = Scratch()
        self.partial = None
        self.written = False
        self.summary = None

    def sign(self):
        request = self.request
        for tool, package in TOOLS:
            if shutil.which(tool) is None:
                raise SignError(f"{tool} not found (install the Debian package {package})")
        output = request.output
        try:
            output.parent.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise SignError(f"cannot create the folder of {output}: {error.strerror}") from None

        image = self.scratch.write("image.efi", request.image_bytes)
        cert = self.scratch.write("cert.pem", request.cert_bytes)
        signing_key = decrypted_key(request, self.scratch, self.say)
        with signals_held():
            self.partial = output_files.Partial(output)
        self.say(f"signing {request.image} with {request.cert}")
        try:
            _run(["sbsign", "--key", str(signing_key), "--cert", str(cert),
                  "--output", str(self.partial.path), str(image)],
                 f"sbsign could not sign {request.image} with {request.key} and {request.cert}")
        finally:
            signing_key.unlink(missing_ok=True)

        self.say(f"checking the signature against {request.cert}")
        _run(["sbverify", "--cert", str(cert), str(self.partial.path)],
             f"sbverify does not accept the signature sbsign made of {request.image} "
             f"with {request.cert}")
        with signals_held():
            self.partial.commit()
            self.written = True
        self.summary = (f"{output}: {output.stat().st_size} bytes, signed with "
                        f"{request.cert}, signature checked by sbverify")

    def remove_temporary_files(self):
        self.scratch.remove()
        if self.partial is not None and not self.written:
            self.partial.discard()


def decrypted_key(request, scratch, say):
    """The key as openssl writes it into the scratch folder: decrypted with the password
    when one was given, and in any case proven to be a private key openssl can read."""
    if request.password is None and b"ENCRYPTED" in request.key_bytes:
        raise SignError(f"KEY {request.key} is encrypted: give its password in a file "
                        "with KEY_PASSWORD_FILE=...")
    key = scratch.write("given.key", request.key_bytes)
    plain = scratch.write("signing.key")
    if request.password is not None and request.password_file is None:
        failure = f"cannot decrypt {request.key} with its published password"
    elif request.password is not None:
        say(f"decrypting {request.key} with the password in {request.password_file}")
        failure = (f"cannot decrypt {request.key} with the password in {request.password_file} "
                   "(wrong password, or not a PEM private key)")
    else:
        failure = f"KEY {request.key} is not a PEM private key that openssl can read"
    # An empty password for a key that is not encrypted is no secret; it keeps openssl
    # from prompting for one.
    _run(["openssl", "pkey", "-in", str(key), "-passin", "stdin", "-out", str(plain)],
         failure, detail=False, stdin=request.password or b"\n")
    key.unlink()
    return plain


def signed_with_test_key(image_bytes: bytes, image: pathlib.Path) -> bytes:
    """`image_bytes` (read from `image`, which the lines name) signed with TEST_KEY and
    checked by sbverify against TEST_CERT; raises SignError, one line, when it cannot be.
    Everything is done in a private scratch folder, which is gone when this returns or
    raises, an interruption (interruption.Interrupted) included."""
    for tool, package in TOOLS:
        if shutil.which(tool) is None:
            raise SignError(f"{tool} not found (install the Debian package {package})")
    try:
        key_bytes = input_files.read_regular_file(TEST_KEY, "the test key",
                                                  input_files.SMALL_FILE_LIMIT)
        cert_bytes = input_files.read_regular_file(TEST_CERT, "the test key's certificate",
                                                   input_files.SMALL_FILE_LIMIT)
    except input_files.InputFileError as error:
        raise SignError(f"{error} (install the Debian package qemu-efi-aarch64)") from None
    scratch = Scratch()
    try:
        unsigned = scratch.write("image.efi", image_bytes)
        cert = scratch.write("cert.pem", cert_bytes)
        request = Request(image, scratch.folder / "signed.efi", TEST_KEY, TEST_CERT, None,
                          image_bytes, key_bytes, cert_bytes, TEST_KEY_PASSWORD)
        signing_key = decrypted_key(request, scratch, lambda line: None)
        try:
            _run(["sbsign", "--key", str(signing_key), "--cert", str(cert),
                  "--output", str(request.output), str(unsigned)],
                 f"sbsign could not sign {image} with {TEST_KEY_NAME}")
        finally:
            signing_key.unlink(missing_ok=True)
        _run(["sbverify", "--cert", str(cert), str(request.output)],
             f"sbverify does not accept the signature sbsign made of {image} with "
             f"{TEST_KEY_NAME}")
        return request.output.read_bytes()
    finally:
        removed_even_if_interrupted(scratch)


def removed_even_if_interrupted(scratch: Scratch) -> None:
    """Removes the scratch folder; a signal that cuts the removal short (its handler lets
    no other signal through after it) has the removal run again to its end before the
    interruption goes on."""
    try:
        scratch.remove()
    except interruption.Interrupted:
        scratch.remove()
        raise


def _run(command, failure, detail=True, stdin=None):
    """Runs a tool quietly, with `stdin` as its input; on failure raises SignError with
    `failure` and, if `detail`, the tool's last line of output."""
    done = subprocess.run(command, input=stdin if stdin is not None else b"",
                          capture_output=True)
    if done.returncode != 0:
        output = (done.stderr + done.stdout).decode("utf-8", "replace")
        lines = [line for line in output.splitlines() if line.strip()]
        last = lines[-1].strip() if lines else ""
        # OpenSSL's error lines read "...:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:".
        openssl = re.search(r":error:[0-9A-Fa-f]+:[^:]*:[^:]*:([^:]+):", last)
        raise SignError(failure + (f": {openssl[1] if openssl else last}"
                                   if detail and last else ""))
    return done.stdout

