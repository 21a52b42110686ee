# SPDX-License-Identifier: MIT
"""`make sign` and tools/sign-image: refuse missing or unusable settings and odd files
with one clear line, sign with the test key pair without ever showing its password or
leaving the decrypted key behind, leave an earlier output alone when a signing fails or
is interrupted (removing only a signature of another image in the build's own output),
sign in parallel into one output, and change nothing of the image but what an
Authenticode signature needs."""
import os
import shutil
import signal
import struct
import subprocess
import time

import pefile
import pytest

from child_process import default_signals
from delivery_setup import REPO, SIGN_IMAGE, TEST_KEY_PASSWORD, make_environment

PYTHON = "/usr/bin/python3"
EARLIER = b"an earlier signed image"

# Records every openssl command line, and the mode of each file openssl wrote with -out,
# then hands over to the real openssl.
RECORDING_OPENSSL = """#!/bin/sh
printf 'argv %s\\n' "$*" >> "$OPENSSL_LOG"
{real} "$@"
status=$?
previous=
for argument in "$@"; do
    if [ "$previous" = "-out" ]; then stat -c 'mode %a' "$argument" >> "$OPENSSL_LOG"; fi
    previous=$argument
done
exit $status
"""


@pytest.fixture
def signing(tmp_path, test_key_pair):
    """A private temporary folder, copies of the key pair under names that do not give
    the password away, an openssl that records its command lines, and `make sign`."""
    key, cert = test_key_pair
    folder = tmp_path / "signing"
    (folder / "tmp").mkdir(parents=True)
    (folder / "bin").mkdir()
    shutil.copy(key, folder / "signer.key")
    shutil.copy(cert, folder / "signer.pem")
    openssl = folder / "bin" / "openssl"
    openssl.write_text(RECORDING_OPENSSL.format(real=shutil.which("openssl")))
    openssl.chmod(0o755)
    env = make_environment(TMPDIR=str(folder / "tmp"), OPENSSL_LOG=str(folder / "openssl.log"),
                           PATH=f"{folder / 'bin'}{os.pathsep}{os.environ['PATH']}")

    class Signing:
        dir = folder
        output = folder / "out" / "fwreport.signed.efi"

        @staticmethod
        def make(**settings):
            variables = [f"{name}={value}" for name, value in settings.items()]
            return subprocess.run(
                ["make", "-C", REPO, "--no-print-directory", "sign",
                 f"SIGNED_IMAGE={Signing.output}", *variables],
                env=env, capture_output=True, text=True, timeout=120)

        @staticmethod
        def leftovers():
            return sorted(p.name for p in (folder / "tmp").iterdir())

        @staticmethod
        def openssl_log():
            log = folder / "openssl.log"
            return log.read_text() if log.exists() else ""

    return Signing


@pytest.fixture
def other_cert(tmp_path):
    """The certificate of a throwaway key that is not the test key."""
    key, cert = tmp_path / "other.key", tmp_path / "other.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=not the test key", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert


def password_file(folder, text):
    path = folder / "password"
    path.write_text(text + "\n")
    path.chmod(0o600)
    return path


def removed_note(output):
    return f"; removed the earlier {output}, which is not the signature of this image"


def kept_note(output):
    return f"; the earlier {output} is left as it was, and it is not the signature of this image"


# Every case leaves the earlier output, an unrelated file, as it was: the tool wrote none
# of it.
REFUSALS = [
    {"id": "no settings", "settings": {},
     "line": "sign-image: no KEY and no CERT given: a signing key and its certificate are "
             "settings, for instance make sign KEY=signer.key CERT=signer.pem"},
    {"id": "no certificate", "settings": {"KEY": "{dir}/signer.key"},
     "line": "sign-image: no CERT given: a signing key and its certificate are settings, "
             "for instance make sign KEY=signer.key CERT=signer.pem"},
    {"id": "no key", "settings": {"CERT": "{dir}/signer.pem"},
     "line": "sign-image: no KEY given: a signing key and its certificate are settings, "
             "for instance make sign KEY=signer.key CERT=signer.pem"},
    {"id": "missing key file",
     "settings": {"KEY": "{dir}/absent.key", "CERT": "{dir}/signer.pem"},
     "line": "sign-image: KEY {dir}/absent.key: no such file"},
    {"id": "encrypted key without password",
     "settings": {"KEY": "{dir}/signer.key", "CERT": "{dir}/signer.pem"},
     "line": "sign-image: KEY {dir}/signer.key is encrypted: give its password in a file "
             "with KEY_PASSWORD_FILE=..."},
    {"id": "wrong password",
     "settings": {"KEY": "{dir}/signer.key", "CERT": "{dir}/signer.pem",
                  "KEY_PASSWORD_FILE": "{password:not the password}"},
     "line": "sign-image: cannot decrypt {dir}/signer.key with the password in {dir}/password "
             "(wrong password, or not a PEM private key)"},
    {"id": "certificate given as key",
     "settings": {"KEY": "{dir}/signer.pem", "CERT": "{dir}/signer.pem"},
     "line": "sign-image: KEY {dir}/signer.pem is not a PEM private key that openssl can read"},
    # Fails after the key was decrypted: the decrypted copy must still go.
    {"id": "certificate of another key",
     "settings": {"KEY": "{dir}/signer.key", "CERT": "{other_cert}",
                  "KEY_PASSWORD_FILE": "{password:%s}" % TEST_KEY_PASSWORD},
     "line": "sign-image: sbsign could not sign build/fwreport.efi with {dir}/signer.key and "
             "{other_cert}: private key does not match certificate"},
]


@pytest.mark.parametrize("case", REFUSALS, ids=[case["id"] for case in REFUSALS])
def test_make_sign_refuses_with_one_clear_line(case, signing, other_cert):
    def fill(text):
        if text.startswith("{password:"):
            return str(password_file(signing.dir, text[len("{password:"):-1]))
        return text.format(dir=signing.dir, other_cert=other_cert)

    signing.output.parent.mkdir()
    signing.output.write_bytes(EARLIER)
    done = signing.make(**{name: fill(value) for name, value in case["settings"].items()})

    assert done.returncode != 0, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    own = [line for line in done.stderr.splitlines() if line.startswith("sign-image: ")]
    assert own and own[-1] == fill(case["line"]), done.stderr
    assert sorted(p.name for p in signing.output.parent.iterdir()) == [signing.output.name], \
        "a signed or partial file was left, or the earlier one deleted"
    assert signing.output.read_bytes() == EARLIER
    assert signing.leftovers() == [], "a decrypted key or partial file was left behind"


def test_make_sign_with_the_test_key_pair(signing):
    password = password_file(signing.dir, TEST_KEY_PASSWORD)
    done = signing.make(KEY=signing.dir / "signer.key", CERT=signing.dir / "signer.pem",
                        KEY_PASSWORD_FILE=password)

    assert done.returncode == 0, done.stderr
    verify = subprocess.run(["sbverify", "--cert", signing.dir / "signer.pem", signing.output],
                            capture_output=True, text=True)
    assert verify.returncode == 0 and "Signature verification OK" in verify.stdout
    # The key was decrypted into a file only its owner could read, which is gone now,
    # and the password itself was on no command line.
    log = signing.openssl_log()
    assert "mode 600" in log.splitlines()
    assert signing.leftovers() == []
    assert TEST_KEY_PASSWORD not in log + done.stdout + done.stderr
    assert sorted(p.name for p in signing.output.parent.iterdir()) == [signing.output.name]


def test_signature_changes_only_checksum_and_certificate_entry(image_bytes, signed_image):
    """sbsign appends a WIN_CERTIFICATE after the image (at an 8-byte boundary), points
    the certificate data directory entry at it and sets the header checksum; every other
    byte of the image stays as built."""
    signed = signed_image.read_bytes()
    pe_offset = struct.unpack_from("<I", image_bytes, 0x3C)[0]
    optional = pe_offset + 4 + 20
    checksum = optional + 64
    certificate_entry = optional + 112 + 4 * 8
    changed = {checksum + i for i in range(4)} | {certificate_entry + i for i in range(8)}

    assert len(signed) > len(image_bytes)
    differing = {i for i in range(len(image_bytes)) if signed[i] != image_bytes[i]}
    assert differing <= changed

    table_offset, table_size = struct.unpack_from("<II", signed, certificate_entry)
    assert struct.unpack_from("<II", image_bytes, certificate_entry) == (0, 0)
    assert table_offset == (len(image_bytes) + 7) & ~7
    assert table_offset + table_size == len(signed)
    assert signed[len(image_bytes):table_offset] == bytes(table_offset - len(image_bytes))
    length, revision, kind = struct.unpack_from("<IHH", signed, table_offset)
    assert (revision, kind) == (0x0200, 0x0002)  # WIN_CERT_REVISION_2_0, PKCS_SIGNED_DATA
    assert (length + 7) & ~7 == table_size

    parsed = pefile.PE(data=signed)
    assert parsed.OPTIONAL_HEADER.CheckSum == parsed.generate_checksum()
    assert struct.unpack_from("<I", image_bytes, checksum)[0] == 0


@pytest.fixture
def direct(tmp_path, image_bytes, test_key_pair):
    """tools/sign-image run directly, on a copy of the image, with the test key pair, a
    password file, a private TMPDIR and a folder of stand-in tools that come first on
    PATH; `output` holds an earlier file that is no signed image."""
    key, cert = test_key_pair
    folder = tmp_path
    for name in ("tmp", "bin", "out"):
        (folder / name).mkdir()
    image = folder / "fwreport.efi"
    image.write_bytes(image_bytes)
    output = folder / "out" / "fwreport.signed.efi"
    output.write_bytes(EARLIER)
    password = password_file(folder, TEST_KEY_PASSWORD)
    env = make_environment(TMPDIR=str(folder / "tmp"),
                           PATH=f"{folder / 'bin'}{os.pathsep}{os.environ['PATH']}")

    class Direct:
        dir = folder

        def __init__(self):
            self.image, self.key, self.cert, self.password = image, key, cert, password
            self.output = output
            self.env = env

        def arguments(self, own_output=False, **changes):
            values = {"image": self.image, "key": self.key, "cert": self.cert,
                      "password": self.password, "output": self.output, **changes}
            return [PYTHON, SIGN_IMAGE, "--key", values["key"], "--cert", values["cert"],
                    "--key-password-file", values["password"],
                    *(["--own-output"] if own_output else []), values["image"],
                    values["output"]]

        def run(self, own_output=False, **changes):
            return subprocess.run(self.arguments(own_output, **changes), env=self.env,
                                  capture_output=True, text=True, timeout=120)

        def stand_in(self, tool, script):
            path = folder / "bin" / tool
            path.write_text(script)
            path.chmod(0o755)

        def temporary_files(self):
            return sorted(p.name for p in (folder / "tmp").iterdir())

        def output_folder(self):
            return sorted(p.name for p in output.parent.iterdir())

    return Direct()


def last_line(done):
    lines = done.stderr.splitlines()
    assert "Traceback" not in done.stderr, done.stderr
    return lines[-1] if lines else ""


def a_directory(direct, name):
    path = direct.dir / name
    path.mkdir()
    return path


def a_named_pipe(direct, name):
    path = direct.dir / name
    os.mkfifo(path)
    return path


def a_sparse_file(size):
    def make(direct, name):
        path = direct.dir / name
        with open(path, "wb") as file:
            file.truncate(size)
        return path
    make.__name__ = f"a_file_of_{size}_bytes"
    return make


def the_zero_device(direct, name):
    return "/dev/zero"


def absent(direct, name):
    return direct.dir / name


ODD_INPUTS = [
    # (argument, what the tool calls it, make the file, the reason in its line)
    ("image", "image", a_directory, "is a directory, not a file"),
    ("key", "KEY", a_directory, "is a directory, not a file"),
    ("cert", "CERT", a_directory, "is a directory, not a file"),
    ("password", "KEY_PASSWORD_FILE", a_directory, "is a directory, not a file"),
    ("key", "KEY", a_named_pipe, "is a named pipe, not a file"),
    ("password", "KEY_PASSWORD_FILE", a_named_pipe, "is a named pipe, not a file"),
    ("image", "image", the_zero_device, "is a character device, not a file"),
    ("image", "image", a_sparse_file(64 * 1024 * 1024 + 1),
     "is 67108865 bytes, more than the 64 MiB accepted"),
    ("cert", "CERT", a_sparse_file(1024 * 1024 + 1),
     "is 1048577 bytes, more than the 1 MiB accepted"),
    ("cert", "CERT", absent, "no such file"),
]


@pytest.mark.parametrize("argument, what, make, reason", ODD_INPUTS,
                         ids=[f"{case[0]}-{case[2].__name__}" for case in ODD_INPUTS])
def test_odd_input_files_are_refused_unread(direct, argument, what, make, reason):
    path = make(direct, f"odd-{argument}")
    done = direct.run(**{argument: path})
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"sign-image: {what} {path}: {reason}"]
    assert direct.output.read_bytes() == EARLIER, "a refusal deleted the earlier output"
    assert direct.temporary_files() == []


def same_path(direct):
    return direct.image


def symbolic_link(direct):
    link = direct.dir / "link.efi"
    link.symlink_to(direct.image.name)
    return link


def hard_link(direct):
    link = direct.dir / "hard.efi"
    os.link(direct.image, link)
    return link


def output_directory(direct):
    return direct.output.parent


OUTPUT_REFUSALS = [
    (same_path, "sign-image: output {output} is the image {image} itself: "
                "write the signed image to another file"),
    (symbolic_link, "sign-image: output {output} is the image {image} itself: "
                    "write the signed image to another file"),
    (hard_link, "sign-image: output {output} is the image {image} itself: "
                "write the signed image to another file"),
    (output_directory, "sign-image: output {output}: is a directory, not a file"),
]


@pytest.mark.parametrize("make, line", OUTPUT_REFUSALS, ids=[m.__name__ for m, _ in OUTPUT_REFUSALS])
def test_output_that_is_the_image_or_a_folder_is_refused(direct, image_bytes, make, line):
    output = make(direct)
    done = direct.run(output=output)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [line.format(output=output, image=direct.image)]
    assert direct.image.read_bytes() == image_bytes
    assert direct.output.read_bytes() == EARLIER
    assert direct.temporary_files() == []


# Stand-ins for the tools that fail the way the real ones can fail late.
SBVERIFY_REFUSING = """#!/bin/sh
echo "Signature verification failed"
exit 1
"""
SBSIGN_WRITING_HALF = """#!/bin/sh
previous=
for argument in "$@"; do
    if [ "$previous" = "--output" ]; then printf 'MZ half' > "$argument"; fi
    previous=$argument
done
echo "Failed to write signed image" >&2
exit 1
"""

LATE_FAILURES = [
    ("sbverify", SBVERIFY_REFUSING,
     "sign-image: sbverify does not accept the signature sbsign made of {image} with {cert}: "
     "Signature verification failed"),
    ("sbsign", SBSIGN_WRITING_HALF,
     "sign-image: sbsign could not sign {image} with {key} and {cert}: "
     "Failed to write signed image"),
]


@pytest.mark.parametrize("tool, script, line", LATE_FAILURES,
                         ids=[case[0] for case in LATE_FAILURES])
def test_late_failure_leaves_no_signed_file(direct, tool, script, line):
    direct.stand_in(tool, script)
    done = direct.run()
    assert done.returncode == 1
    assert last_line(done) == line.format(image=direct.image, key=direct.key, cert=direct.cert)
    assert direct.output_folder() == [direct.output.name], "a partial file was left"
    assert direct.output.read_bytes() == EARLIER
    assert direct.temporary_files() == []


def another_image_signed(signed):
    """A signature of another image: the signed file with one byte of its code changed."""
    data = bytearray(signed)
    data[0x1004] ^= 0xFF
    return bytes(data)


# What can stand at OUTPUT before a signing fails: (id, its bytes from the signed image,
# whether it is a link to a file holding them, whether it is a signature of another image).
EARLIER_OUTPUTS = [
    ("unrelated file", lambda signed: b"my notes\n", False, False),
    ("signature of this image", lambda signed: signed, False, False),
    ("signature of another image", another_image_signed, False, True),
    ("link to a signature of another image", another_image_signed, True, False),
    ("signed image cut short", lambda signed: signed[:-1], False, False),
]

# How a signing fails: (id, what changes in the run, a stand-in tool or None, its line).
# A missing key is refused with the arguments, before any file is judged: nothing is
# said of the earlier output, and nothing removed.
FAILURES = [
    ("missing key", {"key": "{dir}/absent.key"}, None,
     "sign-image: KEY {dir}/absent.key: no such file"),
    ("wrong password", {"password": "{dir}/wrong"}, None,
     "sign-image: cannot decrypt {key} with the password in {dir}/wrong "
     "(wrong password, or not a PEM private key)"),
    ("sbsign fails late", {}, ("sbsign", SBSIGN_WRITING_HALF),
     "sign-image: sbsign could not sign {image} with {key} and {cert}: "
     "Failed to write signed image"),
    ("sbverify refuses", {}, ("sbverify", SBVERIFY_REFUSING),
     "sign-image: sbverify does not accept the signature sbsign made of {image} with {cert}: "
     "Signature verification failed"),
]


@pytest.mark.parametrize("own_output", [False, True], ids=["output given", "own output"])
@pytest.mark.parametrize("earlier_id, earlier, link, stale", EARLIER_OUTPUTS,
                         ids=[case[0] for case in EARLIER_OUTPUTS])
@pytest.mark.parametrize("failure_id, changes, stand_in, line", FAILURES,
                         ids=[case[0] for case in FAILURES])
def test_failed_signing_removes_only_a_stale_signature_of_its_own_output(
        direct, signed_image, failure_id, changes, stand_in, line, earlier_id, earlier, link,
        stale, own_output):
    """A failed signing wrote nothing, so it leaves the earlier output as it was: it says
    when that is a signature of another image, and removes it only from the build's own
    output, never through a link."""
    data = earlier(signed_image.read_bytes())
    if link:
        target = direct.dir / "elsewhere.efi"
        target.write_bytes(data)
        direct.output.unlink()
        direct.output.symlink_to(target)
    else:
        direct.output.write_bytes(data)
    (direct.dir / "wrong").write_text("not the password\n")
    if stand_in is not None:
        direct.stand_in(*stand_in)
    done = direct.run(own_output, **{name: value.format(dir=direct.dir)
                                     for name, value in changes.items()})

    assert done.returncode == 1
    stale = stale and failure_id != "missing key"
    removed = stale and own_output
    note = (removed_note if removed else kept_note)(direct.output) if stale else ""
    assert last_line(done) == line.format(dir=direct.dir, image=direct.image, key=direct.key,
                                          cert=direct.cert) + note
    assert direct.output_folder() == ([] if removed else [direct.output.name])
    if not removed:
        assert direct.output.is_symlink() == link
        assert direct.output.read_bytes() == data
    assert direct.temporary_files() == []


# Records the key it is handed and the modes of the key and its folder, then waits.
SBSIGN_WAITING = """#!/bin/sh
previous=
for argument in "$@"; do
    if [ "$previous" = "--key" ]; then key=$argument; fi
    if [ "$previous" = "--output" ]; then printf 'MZ partial' > "$argument"; fi
    previous=$argument
done
stat -c '%a %n' "$key" "$(dirname "$key")" > "$SBSIGN_LOG.tmp"
mv "$SBSIGN_LOG.tmp" "$SBSIGN_LOG"
exec sleep 600
"""

# (signal, the earlier output, --own-output, whether it goes)
INTERRUPTIONS = [
    (signal.SIGTERM, "unrelated file", False, False),
    (signal.SIGHUP, "unrelated file", True, False),
    (signal.SIGINT, "signature of this image", True, False),
    (signal.SIGTERM, "signature of another image", False, False),
    (signal.SIGINT, "signature of another image", True, True),
]


@pytest.mark.parametrize("number, earlier_id, own_output, removed", INTERRUPTIONS,
                         ids=[f"{signal.Signals(n).name}-{e}-{'own' if o else 'given'}"
                              for n, e, o, _ in INTERRUPTIONS])
def test_interrupted_signing_removes_the_key_and_its_own_files(
        direct, signed_image, number, earlier_id, own_output, removed):
    earlier = {case[0]: case[1] for case in EARLIER_OUTPUTS}[earlier_id]
    data = earlier(signed_image.read_bytes())
    direct.output.write_bytes(data)
    direct.stand_in("sbsign", SBSIGN_WAITING)
    log = direct.dir / "sbsign.log"
    process = subprocess.Popen(direct.arguments(own_output),
                               env={**direct.env, "SBSIGN_LOG": str(log)},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=default_signals())
    try:
        # Until sbsign holds the decrypted key; the limit only keeps a broken run from
        # hanging the suite.
        deadline = time.monotonic() + 120
        while not log.exists():
            assert process.poll() is None, process.communicate()[1]
            assert time.monotonic() < deadline, "sbsign was never started"
            time.sleep(0.05)
        (key_mode, key), (folder_mode, folder) = (line.split(" ", 1)
                                                  for line in log.read_text().splitlines())
        assert (key_mode, folder_mode) == ("600", "700")
        assert folder.startswith(str(direct.dir / "tmp") + "/")
        process.send_signal(number)
        _, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()

    assert process.returncode == 128 + number
    assert "Traceback" not in stderr, stderr
    name = signal.Signals(number).name
    stale = earlier_id == "signature of another image"
    note = (removed_note if removed else kept_note)(direct.output) if stale else ""
    assert stderr.splitlines()[-1] == (f"sign-image: interrupted by {name}; removed its "
                                       f"temporary files{note}")
    assert [line for line in stderr.splitlines()
            if line.startswith("sign-image: interrupted")] == [stderr.splitlines()[-1]]
    assert direct.temporary_files() == [], "the decrypted key was left behind"
    assert direct.output_folder() == ([] if removed else [direct.output.name]), \
        "the partial output was left, or the earlier one removed"
    if not removed:
        assert direct.output.read_bytes() == data


def test_runs_at_once_into_one_output_all_succeed(direct, repo_root):
    runs = [subprocess.Popen(direct.arguments(), env=direct.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(6)]
    results = [(run.wait(timeout=300), run.communicate()[1]) for run in runs]
    assert [status for status, _ in results] == [0] * len(runs), results
    assert direct.output_folder() == [direct.output.name]
    assert direct.temporary_files() == []
    verify = subprocess.run(["sbverify", "--cert", direct.cert, direct.output],
                            capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    checked = subprocess.run([PYTHON, repo_root / "tools/check_image.py", "--signed", "--quiet",
                              direct.output], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout) == (0, ""), checked.stdout + checked.stderr
