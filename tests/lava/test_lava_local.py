# SPDX-License-Identifier: MIT
"""tools/lava-local as a CI reads it: its exit status is 0 only when every job completed
and recorded cases of its own, none failing, and its last line names each job that did
not pass. lava-run is a stand-in here, which records what each case's job asks for and
exits as it asks (LAVA's own runs are in test_lava_jobs.py); the device is rendered from
lava-server's own templates."""
import pathlib
import subprocess
import sys

import pytest
import yaml

REPO = pathlib.Path(__file__).resolve().parents[2]
from fwtools.lava import lava_local
from make_environment import make_environment

LAVA_LOCAL = REPO / "tools" / "lava-local"

# lava-run as the stand-in: it writes the log lines its job's `stand_in` gives (as
# lava-run without a server writes its log, one YAML mapping a line, to its standard
# error), then exits with its status, or is killed by its signal.
STAND_IN_LAVA_RUN = '''
import json, os, signal, sys, yaml
job = yaml.safe_load(open(sys.argv[-1]))["stand_in"]
for result in job.get("results", []):
    print(json.dumps({"dt": "2026-01-01T00:00:00", "lvl": "results", "msg": result}),
          file=sys.stderr, flush=True)
if job.get("signal"):
    os.kill(os.getpid(), job["signal"])
sys.exit(job.get("exit", 0))
'''


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """A packages folder with the stand-in lava-run, the modules the launcher imports,
    and lava-server's own device-type templates."""
    lava_local.check_dispatcher()
    folder = tmp_path_factory.mktemp("packages")
    run = lava_local.lava_run(folder)
    run.parent.mkdir(parents=True)
    run.write_text(STAND_IN_LAVA_RUN)
    for module, text in (("lava_common/constants.py", "DISPATCHER_DOWNLOAD_DIR = ''\n"),
                         ("lava_dispatcher/shell.py",
                          "class ShellLogger:\n    def write(self, text):\n        pass\n")):
        package = "lava-common" if module.startswith("lava_common") else "lava-dispatcher"
        path = (lava_local.package_folder(package, folder) / "usr" / "lib" / "python3"
                / "dist-packages" / module)
        path.parent.mkdir(parents=True, exist_ok=True)
        (path.parent / "__init__.py").touch()
        path.write_text(text)
    templates = lava_local.device_types(folder)
    templates.parent.mkdir(parents=True)
    templates.symlink_to(lava_local.device_types())
    return folder


def lava_results(*cases, job="pass", error=None):
    """The results of a job: its own suite's cases, (case, result), then LAVA's."""
    results = [{"definition": "fwreport-x", "case": case, "result": result}
               for case, result in cases]
    lava = {"definition": "lava", "case": "job", "result": job}
    if error:
        lava["error_msg"] = error
    return results + [lava]


def write_job(folder, name, stand_in, **fields):
    path = folder / f"{name}.yaml"
    path.write_text(yaml.safe_dump({"device_type": "qemu", "job_name": name,
                                    "context": {"arch": "arm64"}, **fields,
                                    "stand_in": stand_in}))
    return path


def lava_local_run(packages, *arguments):
    return subprocess.run([sys.executable, LAVA_LOCAL, "--packages", packages, *arguments],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)


PASSED = {"results": lava_results(("hello_world_", "pass"), ("exit_status", "pass"))}

# job -> (what its lava-run records and how it exits, the words lava-local gives it).
VERDICTS = {
    "a case failed": ({"results": lava_results(("hello_world_", "pass"),
                                               ("exit_status", "fail"))},
                      "failed exit_status"),
    "lava-run killed after recording the job as passing": (
        {**PASSED, "signal": 9}, "incomplete: lava-run exited with status -9"),
    "lava-run failing after recording the job as passing": (
        {**PASSED, "exit": 3}, "incomplete: lava-run exited with status 3"),
    "the job incomplete": ({"results": lava_results(job="fail", error="Infrastructure:\n "
                                                    "Connection closed"), "exit": 1},
                           "incomplete: Infrastructure: Connection closed"),
    "no job result": ({"exit": 2}, "incomplete: lava-run exited with status 2 and recorded "
                                   "no job result"),
    "no cases of its own": ({"results": lava_results()}, "no cases recorded"),
}


@pytest.mark.parametrize("verdict", VERDICTS)
def test_a_job_that_did_not_pass_fails_the_run(verdict, packages, tmp_path):
    stand_in, words = VERDICTS[verdict]
    jobs = [write_job(tmp_path, "good", PASSED), write_job(tmp_path, "bad", stand_in)]
    done = lava_local_run(packages, *jobs)
    assert done.returncode == 1, done
    assert done.stderr.splitlines() == [f"lava-local: 1 of 2 jobs did not pass: bad ({words})"]
    assert "good: complete in " in done.stdout and "running 2 jobs in lava-run" in done.stdout


def test_jobs_that_all_passed_pass(packages, tmp_path):
    done = lava_local_run(packages, write_job(tmp_path, "good", PASSED))
    assert (done.returncode, done.stderr) == (0, ""), done
    lines = done.stdout.splitlines()
    assert lines[0] == "lava-local: running 1 job in lava-run..."
    assert lines[1].startswith("good: complete in ")
    assert lines[1].endswith(" s: hello_world_ pass, exit_status pass")


# What a user may hand lava-local that cannot be run, and the line that says so. No job
# runs then.
BAD_DICTIONARY = "{% extends 'qemu.jinja2' %}\n{% if %}\n"
REFUSALS = {
    "a job whose context is a number": (
        {"context": 5}, None, "lava-local: {job}: its context is not a mapping of names to "
                              "values"),
    "a job whose context names no variables": (
        {"context": {"1x": 2}}, None, "lava-local: {job}: its context is not a mapping of "
                                      "names to values"),
    "a dictionary with a bad if": (
        {}, BAD_DICTIONARY, "lava-local: {dictionary}, line 2: Expected an expression, got "
                            "'end of statement block'"),
    "a dictionary of a device type there is none of": (
        {}, "{% extends 'no-such-type.jinja2' %}\n",
        "lava-local: {dictionary}: no device-type template 'no-such-type.jinja2'"),
    "a dictionary that uses what is not there": (
        {}, "{% extends 'qemu.jinja2' %}\n{% set x = y.z %}\n",
        "lava-local: {dictionary} with the context of {job}: 'y' is undefined"),
    "a dictionary that is no text": (
        {}, b"{% extends 'qemu.jinja2' %}\xff\n",
        "lava-local: {dictionary}: a device dictionary is UTF-8 text, and this is not"),
    "a dictionary that renders no device": (
        {}, "just words\n", "lava-local: {dictionary} with the context of {job} renders no "
                            "device configuration (a YAML mapping): 'just words'"),
    # What the dictionary's own code raises is Python's, not Jinja's.
    "a dictionary that divides by zero": (
        {}, "{% extends 'qemu.jinja2' %}\n{% set x = 1 / 0 %}\n",
        "lava-local: {dictionary} with the context of {job}: ZeroDivisionError: division by "
        "zero"),
    "a dictionary that calls with a bad value": (
        {}, "{% extends 'qemu.jinja2' %}\n{% set x = range(1, 2, 0) %}\n",
        "lava-local: {dictionary} with the context of {job}: ValueError: range() arg 3 must "
        "not be zero"),
    "a dictionary that includes itself": (
        {}, "{% include 'fwreport-qemu.jinja2' %}\n",
        "lava-local: {dictionary} with the context of {job}: RecursionError: maximum "
        "recursion depth exceeded{rest}"),
}


@pytest.mark.parametrize("refusal", REFUSALS)
def test_what_cannot_run_is_refused_in_one_line(refusal, packages, tmp_path):
    fields, dictionary, line = REFUSALS[refusal]
    job = write_job(tmp_path, "job", {**PASSED, "signal": 9}, **fields)
    arguments = [job]
    path = tmp_path / "lab.jinja2"
    if dictionary is not None:
        path.write_bytes(dictionary if isinstance(dictionary, bytes) else dictionary.encode())
        arguments = ["--dictionary", path, job]
    done = lava_local_run(packages, "--output", tmp_path / "runs", *arguments)
    assert done.returncode == 1
    said = done.stderr.splitlines()
    assert len(said) == 1, done.stderr
    expected = line.format(job=job, dictionary=path, rest="")
    # Python words the end of a RecursionError by where the depth ran out.
    assert (said[0].startswith(expected) if "{rest}" in line else said[0] == expected), said
    assert not (tmp_path / "runs").exists() and "running" not in done.stdout


@pytest.mark.parametrize("device_type", ["bcm2837-rpi-3-b", "juno-r2", "qemu-aarch64"])
def test_a_run_of_no_qemu_job_is_no_pass(device_type, packages, tmp_path):
    board = tmp_path / "board.yaml"
    board.write_text(yaml.safe_dump({"device_type": device_type}))
    done = lava_local_run(packages, board)
    assert done.returncode == 1
    assert done.stdout.splitlines() == ["lava-local: board: skipped, not a qemu device-type job"]
    assert done.stderr.splitlines() == ["lava-local: no qemu device-type job to run"]


def test_a_run_records_what_lava_run_reported(packages, tmp_path):
    """The Run itself, as the tests of the jobs read it: a status of -9 is no complete job,
    whatever LAVA recorded before."""
    job = write_job(tmp_path, "killed", {**PASSED, "signal": 9})
    run = lava_local.run_job(job, tmp_path / "run", packages=packages)
    assert run.status == -9 and run.cases() == [("hello_world_", "pass"), ("exit_status", "pass")]
    assert run.error == "lava-run exited with status -9"


@pytest.mark.parametrize("target, tools", [("lava-run", ["tools/lava-jobs", "tools/lava-local"]),
                                           ("lava-jobs", ["tools/lava-jobs"])])
def test_make_prints_no_command_lines(target, tools, tmp_path):
    """Like every other target, make's LAVA targets leave their output to the tools they
    run."""
    log = tmp_path / "log"
    stub = tmp_path / "python"
    stub.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {log}\n')
    stub.chmod(0o755)
    done = subprocess.run(["make", "-C", REPO, "--no-print-directory", "-o", "build/fwreport.efi",
                           target, f"PYTHON={stub}", "LAVA_ARTIFACTS_URL=https://lab.example.org"],
                          env=make_environment(), capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert log.read_text().splitlines() == tools


@pytest.mark.parametrize("make_output, output, line", [
    (lambda folder: (folder / "runs").write_text("a file"), "runs",
     "lava-local: --output {path}: not a folder"),
    (lambda folder: (folder / "file").write_text("a file"), "file/runs",
     "lava-local: {parent}: not a folder"),
], ids=["a-file", "under-a-file"])
def test_an_output_folder_it_cannot_write_is_refused_before_any_job_runs(
        make_output, output, line, packages, tmp_path):
    job = write_job(tmp_path, "job", PASSED)
    make_output(tmp_path)
    path = tmp_path / output
    done = lava_local_run(packages, "--output", path, job)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [line.format(path=path, parent=path.parent)]
    assert "running" not in done.stdout
