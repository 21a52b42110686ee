# SPDX-License-Identifier: MIT
"""LAVA jobs run on this machine by LAVA's own dispatcher, with no server: `lava-run`
from Debian's packages, unpacked (not installed) into build/packages/ by
tools/unpack-package, as a lab's worker runs it.

A worker gets its device configuration from the server, which renders the device's
dictionary with the job's context. Here it is rendered the same way, from lava-server's
own device-type templates. The results LAVA records are read back from its log: without
a server, lava-run writes the log to its standard error, one YAML mapping per line, and
each result is a mapping whose `lvl` is "results".
"""
import concurrent.futures
import dataclasses
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import jinja2
import jinja2.sandbox
import yaml

from ..runner import packages
from fwtools.cli.errors import UserError
from fwtools.files import input_files, output_files

PACKAGES_FOLDER = packages.UNPACKED
# Debian's packages of LAVA's dispatcher (python3 libraries of their own, and
# lava-server for its device-type templates), each unpacked into a folder of its name.
PACKAGES = packages.named("LAVA_DISPATCHER_PACKAGES")
# lava-run's launcher, beside the stand-in for libguestfs's module that lava-run's path
# takes first.
STAND_INS = pathlib.Path(__file__).resolve().parent / "dispatcher"
DISPATCH = STAND_INS / "dispatch.py"
PYTHON = "/usr/bin/python3"

# A device dictionary as a lab writes one for a QEMU worker: the device type, and the
# MAC address of the device's NIC.
QEMU_DICTIONARY = "{% extends 'qemu.jinja2' %}\n{% set mac_addr = '52:54:00:12:34:58' %}\n"
# How long lava-run has to stop after TERM (it then ends the job's QEMU itself).
STOP_SECONDS = 30


# The lava-run processes running now, so that an interrupted tool can stop them all.
_RUNNING = set()
_RUNNING_LOCK = threading.Lock()


class DispatcherMissing(UserError):
    """The unpacked packages are not there; the message says how to get them."""


def package_folder(name, packages=PACKAGES_FOLDER):
    return pathlib.Path(packages) / name


def lava_run(packages=PACKAGES_FOLDER):
    return package_folder("lava-dispatcher", packages) / "usr" / "bin" / "lava-run"


def device_types(packages=PACKAGES_FOLDER):
    return package_folder("lava-server", packages) / "usr" / "share" / "lava-server" / "device-types"


def python_path(packages=PACKAGES_FOLDER):
    """lava-run's import path: the stand-in modules, then the unpacked packages."""
    return os.pathsep.join([str(STAND_INS)] + [
        str(package_folder(name, packages) / "usr" / "lib" / "python3" / "dist-packages")
        for name in PACKAGES if name != "lava-server"])


def check_dispatcher(packages=PACKAGES_FOLDER):
    for path in (lava_run(packages), device_types(packages) / "qemu.jinja2"):
        if not path.is_file():
            raise DispatcherMissing(f"{path} is missing: unpack LAVA's packages with "
                                    "`make lava-dispatcher`")


class DeviceRefused(UserError):
    """The device configuration cannot be rendered for a job; the message says why, in
    one line."""


def check_context(job, name):
    """The job's context (a mapping of names, as LAVA's schema wants it), or {}."""
    context = job.get("context", {})
    if not isinstance(context, dict) or not all(
            isinstance(key, str) and key.isidentifier() for key in context):
        raise DeviceRefused(f"{name}: its context is not a mapping of names to values")
    return context


def render_device(job, dictionary, folder, packages=PACKAGES_FOLDER,
                  dictionary_name="the device dictionary", job_name="the job"):
    """The device configuration for `job` (a dict) as lava-server renders it from the
    device dictionary `dictionary` (jinja2 text): in jinja2's sandbox, with no
    autoescaping, trim_blocks, templates from the devices folder and then the
    device-type folder, and the job's context as variables. Written into `folder`;
    returns its path. Raises DeviceRefused, naming `dictionary_name` or `job_name`."""
    context = check_context(job, job_name)
    devices = pathlib.Path(folder) / "devices"
    devices.mkdir(parents=True, exist_ok=True)
    (devices / "fwreport-qemu.jinja2").write_text(dictionary)
    environment = jinja2.sandbox.SandboxedEnvironment(
        autoescape=False, trim_blocks=True,
        loader=jinja2.FileSystemLoader([str(devices), str(device_types(packages))]))
    try:
        text = environment.get_template("fwreport-qemu.jinja2").render(**context)
    except jinja2.TemplateNotFound as error:
        raise DeviceRefused(f"{dictionary_name}: no device-type template {error.name!r}") from None
    except jinja2.TemplateSyntaxError as error:
        where = (dictionary_name if error.name in (None, "fwreport-qemu.jinja2")
                 else f"{dictionary_name}: {error.name}")
        raise DeviceRefused(f"{where}, line {error.lineno}: {error.message}") from None
    except jinja2.TemplateError as error:
        raise DeviceRefused(f"{dictionary_name} with the context of {job_name}: "
                            f"{str(error).splitlines()[0]}") from None
    except Exception as error:
        # The dictionary is a program of the user's: whatever its own code raises
        # (1/0, range(1, 2, 0), a template that includes itself) is its failure.
        raise DeviceRefused(f"{dictionary_name} with the context of {job_name}: "
                            f"{type(error).__name__}: {error}") from None
    try:
        device = yaml.safe_load(text)
    except yaml.YAMLError as error:
        device = str(error).splitlines()[0]
    if not isinstance(device, dict):
        raise DeviceRefused(f"{dictionary_name} with the context of {job_name} renders no "
                            f"device configuration (a YAML mapping): {device!r:.80}")
    path = pathlib.Path(folder) / "device.yaml"
    path.write_text(text)
    return path


def recorded_results(log_text):
    """The results LAVA recorded, in order, from its log: the `msg` of each mapping
    whose `lvl` is "results"."""
    results = []
    for line in log_text.splitlines():
        if '"lvl": "results"' not in line:
            continue
        entry = yaml.safe_load(line)
        if isinstance(entry, dict) and entry.get("lvl") == "results":
            results.append(entry["msg"])
    return results


@dataclasses.dataclass
class Run:
    """One job's run in lava-run: its name, lava-run's exit status, its wall time, the
    results LAVA recorded and where its log and its console are."""
    name: str
    status: int
    seconds: float
    results: list
    log: pathlib.Path
    console: pathlib.Path

    def cases(self, suite=None):
        """[(case, result)] of the job's own test suites (not LAVA's "lava" suite)."""
        return [(result["case"], result["result"]) for result in self.results
                if result.get("definition") != "lava"
                and (suite is None or result.get("definition") == suite)]

    @property
    def error(self):
        """None if LAVA recorded the job as complete ("job" passed) and lava-run exited
        with 0, else why not."""
        for result in self.results:
            if result.get("definition") == "lava" and result.get("case") == "job":
                if result.get("result") != "pass":
                    # LAVA's messages may run over lines.
                    return " ".join(str(result.get("error_msg") or "failed").split())
                if self.status != 0:
                    return f"lava-run exited with status {self.status}"
                return None
        return f"lava-run exited with status {self.status} and recorded no job result"

    @property
    def failures(self):
        """Every result LAVA recorded as failing, LAVA's own (the job, an action) included."""
        return [result for result in self.results if result.get("result") == "fail"]

    def summary(self):
        """One line: the job's result and time, and its cases."""
        verdict = "complete" if self.error is None else f"INCOMPLETE ({self.error})"
        cases = ", ".join(f"{case} {result}" for case, result in self.cases())
        return f"{self.name}: {verdict} in {self.seconds:.0f} s: {cases or 'no cases'}"

    def verdict(self):
        """None if the job passed: LAVA completed it, and it recorded cases of its own
        suites, none failing; else why not, in a few words."""
        if self.error is not None:
            return f"incomplete: {self.error}"
        cases = self.cases()
        if not cases:
            return "no cases recorded"
        failed = [case for case, result in cases if result == "fail"]
        if failed:
            return f"failed {', '.join(failed)}"
        return None


def processes_using(folder):
    """The IDs of processes whose command line names `folder` (QEMU started by lava-run,
    whose files are all in its scratch folder)."""
    mark = os.fsencode(str(folder))
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if mark in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def _stop(process, scratch):
    """Ends lava-run (TERM: it cancels the job and stops its QEMU; then KILL for its
    whole session) and anything still running on its scratch folder."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    for pid in processes_using(scratch):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def stop_all():
    """Asks every lava-run running now to stop (TERM); each run_job then cleans up."""
    with _RUNNING_LOCK:
        for process in _RUNNING:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)


def run_job(job_path, folder, *, dictionary=QEMU_DICTIONARY, timeout=900,
            packages=PACKAGES_FOLDER, dictionary_name="the device dictionary"):
    """Runs the job in `job_path` in lava-run, in a folder of its own, `folder`: the
    device configuration, lava-run's output folder and its scratch folder (a new one for
    each run, so that runs at once never meet, removed afterwards) are made there, and
    the log is written to folder/lava.log, the console as the monitors read it to
    folder/console.txt. lava-run is stopped after `timeout` seconds.
    Returns a Run; raises DeviceRefused."""
    # Absolute, so that the search for leftover processes finds QEMU's arguments.
    job_path, folder = pathlib.Path(job_path).resolve(), pathlib.Path(folder).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    job = yaml.safe_load(job_path.read_text())
    device = render_device(job, dictionary, folder, packages, dictionary_name,
                           str(job_path))
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="scratch.", dir=folder))
    log, console = folder / "lava.log", folder / "console.txt"
    console.write_bytes(b"")
    command = [PYTHON, str(DISPATCH), str(scratch), str(console), str(lava_run(packages)),
               "--job-id", "1", "--output-dir", str(folder / "output"),
               "--device", str(device), str(job_path)]
    environment = dict(os.environ, PYTHONPATH=python_path(packages))
    began = time.monotonic()
    with open(log, "wb") as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=environment,
                                   start_new_session=True)
        with _RUNNING_LOCK:
            _RUNNING.add(process)
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            _stop(process, scratch)
            with _RUNNING_LOCK:
                _RUNNING.discard(process)
            shutil.rmtree(scratch, ignore_errors=True)
    seconds = time.monotonic() - began
    results = recorded_results(log.read_text(errors="replace"))
    return Run(job_path.stem, process.returncode if status is None else status,
               seconds, results, log, console)


# The largest job or device dictionary read: both are a few kilobytes.
TEXT_LIMIT = 1 << 20


def jobs_count(number):
    return f"{number} job" if number == 1 else f"{number} jobs"


def read_job(path):
    """The LAVA job in the file `path`, a mapping whose context can be rendered with;
    refused (a UserError) otherwise."""
    input_files.check_regular_file(path, "LAVA job", TEXT_LIMIT)
    try:
        job = yaml.safe_load(path.read_text())
    except (yaml.YAMLError, UnicodeDecodeError) as error:
        raise UserError(f"{path}: not a YAML job: {str(error).splitlines()[0]}") from None
    if not isinstance(job, dict):
        raise UserError(f"{path}: not a LAVA job")
    check_context(job, str(path))
    return job


@dataclasses.dataclass
class Dictionary:
    """A device dictionary's jinja2 text, and how the lines about it name it."""
    text: str = QEMU_DICTIONARY
    name: str = "the qemu device dictionary"


def read_dictionary(path):
    """The lab's device dictionary in the file `path`; refused unless UTF-8 text."""
    input_files.check_regular_file(path, "device dictionary", TEXT_LIMIT)
    try:
        return Dictionary(path.read_bytes().decode(), str(path))
    except UnicodeDecodeError:
        raise UserError(f"{path}: a device dictionary is UTF-8 text, and this is "
                        "not") from None


def run_jobs(paths, *, dictionary, output, timeout, packages, say):
    """Runs the qemu device-type jobs of `paths` side by side, each in lava-run on a
    device rendered from `dictionary`, with its log, device and lava-run's output in
    `output`/NAME (a temporary folder when None). Every job is read and every device
    rendered before any job runs, so that one that cannot run is told first (a
    UserError); `say` gets a line for each job skipped, not being a qemu one, and one
    as they start. Returns the Runs."""
    check_dispatcher(packages)
    jobs = []
    for path in paths:
        job = read_job(path)
        if job.get("device_type") == "qemu":
            jobs.append((path, job))
        else:
            say(f"{path.stem}: skipped, not a qemu device-type job")
    if not jobs:
        raise UserError("no qemu device-type job to run")
    with tempfile.TemporaryDirectory(prefix="lava-local-") as temporary:
        for path, job in jobs:
            render_device(job, dictionary.text, pathlib.Path(temporary) / path.stem, packages,
                          dictionary.name, str(path))
        if output:
            output_files.check_outputs([output_files.Output(
                output, "--output", make_folder=True, is_folder=True)])
        folder = output or pathlib.Path(temporary) / "runs"
        say(f"running {jobs_count(len(jobs))} in lava-run...")
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            try:
                return list(pool.map(lambda path: run_job(
                    path, folder / path.stem, dictionary=dictionary.text, timeout=timeout,
                    packages=packages, dictionary_name=dictionary.name),
                    [path for path, _ in jobs]))
            except BaseException:
                # Interrupted: the pool waits for its runs, so they stop first.
                stop_all()
                raise
