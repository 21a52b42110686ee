"""make's settings are data: each reaches its command exactly as given, whatever quotes,
dollars, backquotes or blanks it holds, and none is ever run as shell text. Targets boot
and sign the files they name, refuse options before any key is touched, and runs at once
in one clone all succeed."""
import subprocess

import pytest

from delivery_setup import REPO, TEST_CERT, TEST_KEY, TEST_KEY_PASSWORD, make_environment

# Each would run a command if a recipe pasted it into shell text, quoted or not.
HOSTILE = [
    "plain",
    "it's an apostrophe",
    "x'; touch {sentinel}; echo '",
    '"; touch {sentinel}; echo "',
    "$(touch {sentinel}) $$(touch {sentinel}) `touch {sentinel}` $HOME ${{HOME}}",
    "$(shell touch {sentinel})",
    "a  b\ttab  ; touch {sentinel} # end  ",
    "-starts-with-a-dash",
]

# (target, setting, how the command receives it: the option text or the argument itself)
SETTINGS = [
    ("run", "ARGS", None),
    ("run", "FIRMWARE", "--firmware"),
    ("run", "RUN_TIMEOUT", "--timeout"),
    ("run", "RUN_IMAGE", "--image"),
    ("sign", "KEY", "--key="),
    ("sign", "CERT", "--cert="),
    ("sign", "KEY_PASSWORD_FILE", "--key-password-file="),
    ("sign", "SIGNED_IMAGE", ""),
    ("lava-jobs", "LAVA_ARTIFACTS_URL", "--artifacts-url="),
]


def stub_interpreter(folder):
    """A stand-in for the Python interpreter that writes down, one NUL-ended item each, the
    arguments it was given and then the load options of make run. It passes the check of
    the signed image that follows signing without a word, and names no packages when
    make run asks the runner which the set-up needs."""
    stub = folder / "python"
    stub.write_text('#!/bin/sh\n[ "$1" = tools/check_image.py ] && exit 0\n'
                    'case " $* " in *" --packages "*) exit 0;; esac\n'
                    'for a in "$@"; do printf "%s\\0" "$a"; done > "$STUB_LOG"\n'
                    'printf "%s\\0" "$FWREPORT_ARGS" >> "$STUB_LOG"\n')
    stub.chmod(0o755)
    return stub


def make(*arguments, env=None, timeout=120):
    return subprocess.run(["make", "-C", REPO, "--no-print-directory", "-s", *arguments],
                          env=env or make_environment(), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("from_environment", [False, True], ids=["command-line", "environment"])
@pytest.mark.parametrize("target, setting, option", SETTINGS,
                         ids=[setting for _, setting, _ in SETTINGS])
def test_settings_reach_the_command_exactly(target, setting, option, from_environment,
                                            tmp_path):
    stub = stub_interpreter(tmp_path)
    sentinel = tmp_path / "sentinel"
    for template in HOSTILE:
        value = template.format(sentinel=sentinel)
        if from_environment:
            given, env = [], make_environment(**{setting: value})
        else:
            given, env = [f"{setting}={value}"], make_environment()
        env["STUB_LOG"] = str(tmp_path / "log")
        done = make("-o", "build/fwreport.efi", target, f"PYTHON={stub}", *given, env=env)
        assert done.returncode == 0, done.stderr
        received = (tmp_path / "log").read_bytes().decode().split("\0")[:-1]
        *arguments, load_options = received
        if option is None:
            # make itself drops the blanks at the start of a command-line value; the
            # runner puts them back from make's own arguments.
            expected = value if from_environment else value.lstrip(" \t")
            assert load_options == expected
        elif option.endswith("=") or option == "":
            assert option + value in arguments
        else:
            assert arguments[arguments.index(option) + 1] == value
        assert not sentinel.exists(), f"{setting}={value!r} ran a command"


@pytest.mark.parametrize("firmware, disk", [("disk", "build/fwreport-esp.img"),
                                            ("menu-disk", "build/fwreport-menu.img")])
def test_make_run_boots_the_disk_file_that_goes_on_a_stick(firmware, disk, tmp_path):
    stub = stub_interpreter(tmp_path)
    env = make_environment(STUB_LOG=str(tmp_path / "log"))
    done = make("-o", "build/fwreport.efi", "-o", disk, "run", f"FIRMWARE={firmware}",
                f"PYTHON={stub}", env=env)
    assert done.returncode == 0, done.stderr
    arguments = (tmp_path / "log").read_bytes().decode().split("\0")
    assert arguments[arguments.index("--disk") + 1] == disk
    assert "--image" not in arguments


def test_leading_blanks_of_args_reach_the_image(tmp_path):
    done = make("run", "FIRMWARE=edk2-kernel", "ARGS=  two blanks first",
                env=make_environment(TMPDIR=str(tmp_path)), timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Load options:   two blanks first" in done.stdout.splitlines()


def test_secure_boot_refuses_options_before_the_key_is_decrypted(tmp_path):
    password = tmp_path / "password"
    password.write_text(TEST_KEY_PASSWORD + "\n")
    signed = tmp_path / "signed.efi"
    done = make("run", "FIRMWARE=secure-boot", "ARGS=x", f"KEY={TEST_KEY}", f"CERT={TEST_CERT}",
                f"KEY_PASSWORD_FILE={password}", f"SIGNED_IMAGE={signed}",
                env=make_environment(TMPDIR=str(tmp_path)))
    assert done.returncode != 0
    assert ("run-firmware: refused: --firmware secure-boot boots from removable media, "
            "which passes no load options") in done.stderr.splitlines()
    assert "decrypting" not in done.stderr
    assert not signed.exists()


def test_builds_at_once_in_one_clone_all_succeed(tmp_path):
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", REPO, clone], check=True, capture_output=True)
    for target, built in (("image", "build/fwreport.efi"), ("disk", "build/fwreport-esp.img")):
        (clone / built).unlink(missing_ok=True)
        runs = [subprocess.Popen(["make", "-C", clone, "--no-print-directory", "-s", target],
                                 env=make_environment(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(4)]
        results = [run.communicate(timeout=600) + (run.returncode,) for run in runs]
        assert [code for _, _, code in results] == [0] * len(runs), results
        assert sorted(path.name for path in (clone / built).parent.iterdir()
                      if "partial" in path.name or "unchecked" in path.name) == []
    assert subprocess.run(["sha256sum", "-c", "fwreport.efi.sha256"], cwd=clone,
                          capture_output=True).returncode == 0
