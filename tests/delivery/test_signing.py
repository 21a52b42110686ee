"""`make sign`: refuses missing or unusable settings with one clear line, signs with the
test key pair without ever showing its password or leaving the decrypted key behind,
and changes nothing of the image but what an Authenticode signature needs."""
import os
import shutil
import struct
import subprocess

import pefile
import pytest

from delivery_setup import REPO, TEST_KEY_PASSWORD, make_environment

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
    {"id": "missing key file", "settings": {"KEY": "{dir}/absent.key", "CERT": "{dir}/signer.pem"},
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
    {"id": "certificate given as key", "settings": {"KEY": "{dir}/signer.pem", "CERT": "{dir}/signer.pem"},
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

    done = signing.make(**{name: fill(value) for name, value in case["settings"].items()})

    assert done.returncode != 0, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    own = [line for line in done.stderr.splitlines() if line.startswith("sign-image: ")]
    assert own and own[-1] == fill(case["line"]), done.stderr
    if signing.output.parent.exists():
        assert list(signing.output.parent.iterdir()) == [], "a signed or partial file was left"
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
