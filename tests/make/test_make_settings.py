# SPDX-License-Identifier: MIT
"""make's settings are data: each reaches its command exactly as given, whatever quotes,
dollars, backquotes or blanks it holds, and none is ever run as shell text. Targets boot
and sign the files they name, refuse options before any key is touched, and runs at once
in one clone all succeed."""
import ast
import re
import shutil
import subprocess

import pytest

from delivery_setup import (REPO, TEST_CERT, TEST_KEY, TEST_KEY_PASSWORD, make_environment,
                            setups)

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
            if setting == "SIGNED_IMAGE":
                # A file of the user's is never removed by a failed signing.
                assert "--own-output" not in arguments
        else:
            assert arguments[arguments.index(option) + 1] == value
        assert not sentinel.exists(), f"{setting}={value!r} ran a command"


@pytest.mark.parametrize("setup_name, disk", [("disk", "build/fwreport-esp.img"),
                                            ("menu-disk", "build/fwreport-menu.img"),
                                            ("rpi3-menu-disk", "build/fwreport-menu.img")])
def test_make_run_boots_the_disk_file_that_goes_on_a_stick(setup_name, disk, tmp_path):
    stub = stub_interpreter(tmp_path)
    env = make_environment(STUB_LOG=str(tmp_path / "log"))
    done = make("-o", "build/fwreport.efi", "-o", disk, "run", f"FIRMWARE={setup_name}",
                f"PYTHON={stub}", env=env)
    assert done.returncode == 0, done.stderr
    arguments = (tmp_path / "log").read_bytes().decode().split("\0")
    assert arguments[arguments.index("--disk") + 1] == disk
    assert "--image" not in arguments


# (goal, settings, what the tool is given, what it is not). With no key, secure-boot and
# the matrix sign with the firmware's test key themselves; a KEY or a CERT given is
# signed with (make sign refuses the one without the other).
SIGNING_CHOICES = [
    ("run", [], ["--sign-with-test-key", "--image", "build/fwreport.efi"], "--disk"),
    ("run", ["KEY={key}", "CERT={cert}", "KEY_PASSWORD_FILE={password}"],
     ["--disk", "build/fwreport-signed-esp.img"], "--sign-with-test-key"),
    ("matrix", [], [], "--signed-image"),
    ("matrix", ["KEY={key}", "CERT={cert}", "KEY_PASSWORD_FILE={password}"],
     ["--signed-image", "build/fwreport.signed.efi"], "--unsigned"),
]


@pytest.mark.parametrize("goal, settings, given, not_given", SIGNING_CHOICES,
                         ids=[f"{goal}-{'key' if settings else 'no-key'}"
                              for goal, settings, _, _ in SIGNING_CHOICES])
def test_secure_boot_signs_with_the_key_given_or_the_firmwares_test_key(
        goal, settings, given, not_given, tmp_path):
    stub = stub_interpreter(tmp_path)
    password = tmp_path / "password"
    password.write_text(TEST_KEY_PASSWORD + "\n")
    env = make_environment(STUB_LOG=str(tmp_path / "log"))
    done = make("-o", "build/fwreport.efi", goal, "FIRMWARE=secure-boot", f"PYTHON={stub}",
                *[setting.format(key=TEST_KEY, cert=TEST_CERT, password=password)
                  for setting in settings], env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    # The last command the stub ran: the runner or the matrix.
    arguments = (tmp_path / "log").read_bytes().decode().split("\0")
    assert arguments[0] == f"tools/{'run-firmware' if goal == 'run' else 'matrix'}", arguments
    assert any(arguments[i:i + len(given)] == given for i in range(len(arguments))), arguments
    assert not_given not in arguments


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


# Options that every set-up refuses (a byte that is not UTF-8), and any options on the
# set-ups that boot the installed package's menu entry.
REFUSED_OPTIONS = ([(setup.name, b"\xff") for setup in setups.SET_UPS]
                   + [("installed", b"x"), ("uboot-installed", b"x")])


@pytest.mark.parametrize("setup_name, args", REFUSED_OPTIONS,
                         ids=[f"{name}-{args.hex()}" for name, args in REFUSED_OPTIONS])
def test_make_run_refuses_options_before_it_builds_anything(setup_name, args, tmp_path):
    """Nothing is built for a run whose options are refused: with a build folder of its
    own, every file of the run would be made first."""
    build = tmp_path / "build"
    done = subprocess.run(
        [b"make", b"-C", bytes(REPO), b"--no-print-directory", b"-s", b"run",
         f"FIRMWARE={setup_name}".encode(), b"ARGS=" + args, f"BUILD={build}".encode()],
        env=make_environment(), capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
    lines = done.stderr.decode(errors="replace").splitlines()
    assert done.returncode != 0
    assert lines and lines[0].startswith("run-firmware: refused: "), lines
    assert all(line.startswith("make: *** ") for line in lines[1:]), lines
    assert not build.exists()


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


# Every variable the project reads from outside, found in its own files rather than
# listed by hand: what the Makefiles read but never define (or define only with ?=), the
# settings, and each environment variable that a tool or a test suite reads. make's own
# variables and the shell's are not the project's.
MAKEFILES = [REPO / "Makefile", *sorted((REPO / "mk").glob("*.mk")),
             REPO / "tools/fwtools/runner/packages.mk"]
MAKE_OWN = {"MAKE", "MAKECMDGOALS", "MAKEFLAGS", "CURDIR", "SHELL", "MAKELEVEL"}
SHELL_OWN = {"BASH_SOURCE", "PWD", "IFS", "PPID", "HOME", "PATH"}


def makefile_variables():
    """(read from outside, defined by the Makefiles themselves, the settings): names."""
    text = "\n".join(path.read_text() for path in MAKEFILES)
    read = set(re.findall(r"\$\((?:value |origin |flavor )?([A-Za-z_][A-Za-z0-9_]*)\)", text))
    loop_variables = set(re.findall(r"\$\(foreach ([A-Za-z_][A-Za-z0-9_]*),", text))
    defined = set(re.findall(
        r"^(?:override\s+|export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*(?::=|::=|\+=|=)", text, re.M))
    defined |= set(re.findall(r"^define\s+([A-Za-z_][A-Za-z0-9_]*)", text, re.M))
    optional = set(re.findall(r"^([A-Za-z_][A-Za-z0-9_]*)\s*\?=", text, re.M))
    settings = set(re.search(r"^SETTINGS := (.*)$", text, re.M)[1].split())
    # What recipes set themselves for their commands (FWREPORT_MAKE_PID=$$PPID).
    set_by_recipes = set(re.findall(r"^\t.*?\b([A-Z][A-Z0-9_]*)=\$\$", text, re.M))
    made = {f"FWREPORT_{name}" for name in settings} | set_by_recipes
    outside = ((read - defined - loop_variables - MAKE_OWN) | optional | settings) - made
    return outside, defined - loop_variables - optional, made


def _constant(node, constants):
    """The text of `node` if it is built from string literals and module constants."""
    if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
        return node.value.decode() if isinstance(node.value, bytes) else node.value
    if isinstance(node, ast.Name) and node.id in constants:
        return _constant(constants[node.id], constants)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        left, right = _constant(node.left, constants), _constant(node.right, constants)
        return left + right if left is not None and right is not None else None
    if isinstance(node, ast.Call) and getattr(node.func, "attr", "") == "fsencode":
        return _constant(node.args[0], constants)
    return None


def python_environment_reads(path):
    """The environment variables that the Python file `path` reads by name: with
    os.environ.get, os.environb.get, os.getenv or os.environ[...]. A name taken from an
    argument (run-firmware --options-env) is the argument's, not the file's."""
    tree = ast.parse(path.read_text())
    constants = {target.id: node.value for node in tree.body if isinstance(node, ast.Assign)
                 for target in node.targets if isinstance(target, ast.Name)}
    names = set()
    for node in ast.walk(tree):
        key = None
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.args:
            owner = ast.unparse(node.func.value)
            if (owner in ("os.environ", "os.environb") and node.func.attr == "get") or \
                    (owner == "os" and node.func.attr == "getenv"):
                key = node.args[0]
        elif isinstance(node, ast.Subscript) and ast.unparse(node.value) in ("os.environ",
                                                                             "os.environb"):
            key = node.slice
        if key is None:
            continue
        if isinstance(key, ast.Call) and getattr(key.func, "attr", "") == "fsencode":
            key = key.args[0]
        name = _constant(key, constants)
        if name is None:
            assert isinstance(key, ast.Attribute), \
                f"{path}: cannot tell which variable {ast.unparse(key)} names"
            continue
        names.add(name)
    return names


def shell_environment_reads(path):
    text = path.read_text()
    read = set(re.findall(r"\$\{?([A-Z_][A-Z0-9_]*)\b", text))
    assigned = set(re.findall(r"\b([A-Z_][A-Z0-9_]*)=", text))
    return read - assigned - SHELL_OWN


def environment_reads():
    """Every environment variable a tool, or a test suite that make test runs, reads."""
    names = set()
    files = [path for path in sorted((REPO / "tools").rglob("*"))
             if path.is_file() and "__pycache__" not in path.parts]
    files += sorted((REPO / "tests").rglob("*.py"))
    for path in files:
        first = path.read_bytes()[:64].split(b"\n")[0]
        if path.suffix == ".py" or b"python" in first:
            names |= python_environment_reads(path)
        elif first.startswith(b"#!") and first.endswith((b"sh", b"bash")):
            names |= shell_environment_reads(path)
    return names


OUTSIDE, INTERNAL, MADE = makefile_variables()
READ_FROM_OUTSIDE = sorted((OUTSIDE | environment_reads()) - MADE - MAKE_OWN - SHELL_OWN)


def test_the_walk_finds_the_variables_read_from_outside():
    """The discovery itself: it must see the undocumented ones, or the walk proves nothing."""
    assert {"COLD", "V", "SOURCE_DATE_EPOCH", "FWREPORT_SAVED_STATES", "FWREPORT_IMAGE",
            "ARGS", "SIGNED_IMAGE"} <= set(READ_FROM_OUTSIDE)
    assert {"PYTHON", "IMAGE", "BUILD"} <= INTERNAL


def environment_logging_interpreter(folder):
    """A stand-in for the Python interpreter that writes its arguments and its whole
    environment (NUL-separated) into a file of its own for each command, in $STUB_LOG."""
    stub = folder / "python"
    stub.write_text('#!/bin/sh\n[ "$1" = tools/check_image.py ] && exit 0\n'
                    'case " $* " in *" --packages "*) exit 0;; esac\n'
                    'for a in "$@"; do printf "%s\\0" "$a"; done > "$STUB_LOG/$$.arguments"\n'
                    'env -0 > "$STUB_LOG/$$.environment"\n')
    stub.chmod(0o755)
    return stub


def make_values(markers):
    """A value that runs a command if make expands it, and one that does if a recipe
    pastes it into shell text; each touches its own marker."""
    return [f"$(shell touch {markers / 'make'})",
            f"x'; touch {markers / 'quoted'}; echo '\" `touch {markers / 'backquote'}` "
            f"$$(touch {markers / 'dollar'}) ;touch {markers / 'plain'}"]


@pytest.mark.parametrize("from_environment", [False, True], ids=["command-line", "environment"])
@pytest.mark.parametrize("name", READ_FROM_OUTSIDE)
def test_every_variable_read_from_outside_is_data(name, from_environment, tmp_path):
    """Given on make's command line or in the environment, a variable that the Makefiles
    or the tools read is never run by make nor by a recipe's shell, and it reaches every
    command that make run and make disk start exactly as given: as itself or, for a
    setting, as FWREPORT_NAME."""
    stub = environment_logging_interpreter(tmp_path)
    markers = tmp_path / "markers"
    markers.mkdir()
    for value in make_values(markers):
        log = tmp_path / "log"
        shutil.rmtree(log, ignore_errors=True)
        log.mkdir()
        env = make_environment(STUB_LOG=str(log))
        given = []
        if from_environment:
            env[name] = value
        else:
            given = [f"{name}={value}"]
        done = make("-o", "build/fwreport.efi", "-W", "build/fwreport.efi", "run", "disk",
                    f"PYTHON={stub}", *given, env=env)
        assert sorted(markers.iterdir()) == [], f"{name}={value!r} ran a command"
        assert done.returncode == 0, done.stderr
        environments = [dict(item.split("=", 1) for item in path.read_text().split("\0") if item)
                        for path in sorted(log.glob("*.environment"))]
        assert len(environments) == 2, "make run and make disk each start one command"
        for environment in environments:
            assert value in (environment.get(name), environment.get(f"FWREPORT_{name}")), \
                f"{name} did not reach the command as given"


# Goals whose recipes make expands under -n, without running them (make test is left out:
# under -n make still runs its recipe lines that call make).
DRY_RUN_GOALS = ["all", "run", "matrix", "benchmark-run", "unit-tests", "fake-firmware", "sign",
                 "disk", "signed-disk", "lava-jobs", "help", "test-prerequisites", "clean"]


@pytest.mark.parametrize("given", ["command-line", "environment under make -e"])
@pytest.mark.parametrize("name", sorted(INTERNAL))
def test_no_variable_of_the_makefiles_given_from_outside_is_expanded(name, given, tmp_path):
    """make's own build variables (PYTHON, the compilers, the paths) can be given on the
    command line too, as with any make, or from the environment under make -e; their
    text is then used as it is, and a $(shell ...) in it never runs while make reads the
    Makefiles or expands any recipe."""
    marker = tmp_path / "marker"
    value = f"$(shell touch {marker})"
    if given == "command-line":
        done = make("-n", "-B", *DRY_RUN_GOALS, f"{name}={value}")
    else:
        done = make("-e", "-n", "-B", *DRY_RUN_GOALS, env=make_environment(**{name: value}))
    assert not marker.exists(), f"{name}=$(shell ...) ran: {done.stderr}"


def test_the_environment_still_gives_way_to_the_makefiles_own_variables():
    """Only make -e lets the environment win over what the Makefiles set themselves: a
    PYTHON or BUILD that a shell happens to export changes nothing."""
    env = make_environment(PYTHON="/bin/false", BUILD="elsewhere", IMAGE="other.efi")
    done = make("-n", "run", env=env)
    assert done.returncode == 0, done.stderr
    assert "/usr/bin/python3 tools/run-firmware" in done.stdout
    assert "/bin/false" not in done.stdout and "elsewhere" not in done.stdout
    done = make("-e", "-n", "run", env=env)
    assert "/bin/false tools/run-firmware" in done.stdout


def test_make_sign_lets_a_failed_signing_clear_only_its_own_default_output(tmp_path):
    stub = stub_interpreter(tmp_path)
    env = make_environment(STUB_LOG=str(tmp_path / "log"))
    done = make("-o", "build/fwreport.efi", "sign", f"PYTHON={stub}", env=env)
    assert done.returncode == 0, done.stderr
    arguments = (tmp_path / "log").read_bytes().decode().split("\0")
    # The stub writes the arguments, then make run's load options (empty here).
    assert arguments[-5:-2] == ["--own-output", "build/fwreport.efi", "build/fwreport.signed.efi"]


def test_make_help_names_targets_that_exist_and_every_setting():
    done = make("help")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    targets = [match[1] for line in lines if (match := re.match(r"  make(?: (\S+))?  ", line))]
    assert targets[0] is None, "the first entry is the default goal, make alone"
    # make's database of rules, read without building anything.
    database = make("-p", "-q", "-r", "help").stdout
    rules = set(re.findall(r"^([A-Za-z0-9_./-]+):", database, re.M))
    missing = [target for target in targets[1:] if target not in rules]
    assert missing == [], f"make help names targets with no rule: {missing}"
    settings_section = lines[lines.index(next(line for line in lines
                                              if line.startswith("Settings"))) + 1:]
    documented = {name for line in settings_section
                  for name in re.findall(r"\b([A-Z][A-Z_]*)=", line.split("  ")[1])}
    _, _, made = makefile_variables()
    settings = {name[len("FWREPORT_"):] for name in made if name != "FWREPORT_MAKE_PID"}
    assert settings <= documented, f"settings missing from make help: {settings - documented}"
    assert documented <= set(READ_FROM_OUTSIDE), \
        f"make help documents settings nothing reads: {documented - set(READ_FROM_OUTSIDE)}"


@pytest.mark.parametrize("jobs", ["0", "1000", "-4", "auto ", "4.5", "", "{sentinel}",
                                  "4; touch {sentinel}", "$(touch {sentinel})"])
def test_make_test_refuses_a_worker_count_it_cannot_take_before_it_runs_anything(jobs,
                                                                               tmp_path):
    sentinel = tmp_path / "sentinel"
    value = jobs.format(sentinel=sentinel)
    done = make("test", f"JOBS={value}", timeout=60)
    assert done.returncode == 2
    assert done.stderr.splitlines()[0] == (
        f"make test: JOBS must be auto or a number of workers from 1 to 999, not '{value}'")
    assert done.stdout == "" and not sentinel.exists()


@pytest.mark.parametrize("given, workers", [([], "auto"), (["JOBS=3"], "3"),
                                            (["JOBS=auto"], "auto")])
def test_make_test_gives_pytest_the_worker_count(given, workers, tmp_path):
    # Everything is built already; the checks and the suites are stood in for, so that
    # only the command that make test gives pytest is seen. The stand-ins for the test
    # binaries are files of the test's own, made after everything they are built from,
    # so that make, which holds them to their rules, finds them up to date.
    stub = stub_interpreter(tmp_path)
    binaries = []
    for name in ("exhaustive", "unit"):
        binary = tmp_path / name
        binary.write_text("#!/bin/sh\n")
        binary.chmod(0o755)
        binaries.append(binary)
    done = make("test", *given, f"PYTHON={stub}", f"EXHAUSTIVE_TEST={binaries[0]}",
                f"UNIT_TESTS={binaries[1]}", "TEST_PREREQUISITES=", "-o", "build/fwreport.efi",
                env=make_environment(STUB_LOG=str(tmp_path / "log")))
    assert done.returncode == 0, done.stderr
    *arguments, _ = (tmp_path / "log").read_bytes().decode().split("\0")[:-1]
    assert arguments[:4] == ["-m", "pytest", "-n", workers]
    assert [binary.read_text() for binary in binaries] == ["#!/bin/sh\n"] * 2
