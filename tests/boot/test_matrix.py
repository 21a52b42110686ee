# SPDX-License-Identifier: MIT
"""`make matrix` (tools/matrix) as people use it: what the terminal gets fits it and
explains a refusal in the firmware's own words, the full tables are written, saves and
new boots are said, a signal stops it at once, and an output it cannot write is one line
with exit status 2, before anything boots or, at the end, after the table is shown.

QEMU is started through a stand-in of qemu-system-aarch64 found first on PATH, which
notes each start of a machine (not the runs that ask QEMU its version) and then runs the
real QEMU (or, when asked, plays a firmware that hangs, or a QEMU that fails to start),
so that the tests see every QEMU the matrix started.

What the tables make of the boots (tools/fwtools/matrix/) is tested without booting, in
tests/library/test_matrix_report.py and test_matrix_run.py."""
import contextlib
import html.parser
import json
import os
import pathlib
import re
import signal
import stat
import subprocess
import time

import pytest

from boot_helpers import PYTHON, REPO, TIMEOUT
from child_process import default_signals
from debian_test_keys import install_waiting_sbsign
from make_environment import make_environment

MATRIX = REPO / "tools" / "matrix"
TRANSCRIPTS = REPO / "tests" / "boot" / "transcripts"

STAND_IN = """#!/bin/sh
[ "$*" = --version ] || echo "$$ $*" >> "$MATRIX_TEST_STARTS"
case "$*" in
*"$MATRIX_TEST_HANG"*)
    if mkdir "$MATRIX_TEST_STARTS.hung" 2>/dev/null; then
        printf 'U-Boot 2023.01\\r\\n'
        exec sleep 600
    fi;;
*"$MATRIX_TEST_FAIL"*)
    echo "qemu-system-aarch64: failed to start, as the test asked" >&2
    exit 1;;
esac
exec {qemu} "$@"
"""


class Matrix:
    """tools/matrix run with the stand-in QEMU, its own TMPDIR and saved machines."""

    def __init__(self, folder, hang=None, fail=None):
        self.folder = folder
        (folder / "bin").mkdir()
        (folder / "tmp").mkdir()
        stand_in = folder / "bin" / "qemu-system-aarch64"
        real = next(pathlib.Path(path) / "qemu-system-aarch64"
                    for path in os.environ["PATH"].split(":")
                    if (pathlib.Path(path) / "qemu-system-aarch64").is_file())
        stand_in.write_text(STAND_IN.format(qemu=real))
        stand_in.chmod(0o755)
        self.starts_file = folder / "starts"
        self.env = make_environment(
            PATH=f"{folder / 'bin'}:{os.environ['PATH']}", TMPDIR=str(folder / "tmp"),
            FWREPORT_SAVED_STATES=str(folder / "states"), MATRIX_TEST_STARTS=str(self.starts_file),
            MATRIX_TEST_HANG=hang or "no set-up hangs", MATRIX_TEST_FAIL=fail or "none fails",
            COLUMNS="72")

    def command(self, *args):
        return [PYTHON, MATRIX, "--output", str(self.folder / "out" / "matrix.md"),
                "--screens", str(self.folder / "screens"), *args]

    def run(self, *args):
        return subprocess.run(self.command(*args), env=self.env, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)

    def start(self, *args):
        return subprocess.Popen(self.command(*args), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                preexec_fn=default_signals())

    def starts(self):
        if not self.starts_file.exists():
            return []
        return [int(line.split()[0]) for line in self.starts_file.read_text().splitlines()]

    def commands(self):
        return self.starts_file.read_text() if self.starts_file.exists() else ""


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with contextlib.suppress(OSError):
        # A zombie has ended; only its parent has not collected it yet.
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    return False


class Cells(html.parser.HTMLParser):
    """The rows of the page's table, each a list of its cells' text, as a browser reads
    them."""

    def __init__(self):
        super().__init__()
        self.rows = []
        self.cell = None

    def handle_starttag(self, tag, attributes):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None


# The page's row for each value of the JSON document's report.
PAGE_ROWS = [("UEFI revision", "uefi_revision"), ("Firmware vendor", "firmware_vendor"),
             ("Firmware revision", "firmware_revision"), ("Load options", "load_options"),
             ("File path", "file_path"), ("Boot device", "boot_device")]
PAGE_FLAGS = [("Greeting", None), ("Device tree", "device_tree"), ("ACPI 2.0", "acpi_2_0"),
              ("SMBIOS", "smbios")]


def test_the_terminal_gets_a_row_per_set_up_and_the_firmwares_words(tmp_path):
    """One boot of each set-up, and every output of the matrix holds it alike: the
    terminal's table, the Markdown table, the HTML page and the JSON document. With
    nothing given, secure-boot boots the image the matrix signed with the firmware's test
    key, and its temporary files are gone at the end."""
    matrix = Matrix(tmp_path)
    (tmp_path / "screens").mkdir()
    (tmp_path / "screens" / "uboot-disk.png").write_bytes(b"\x89PNG picture")
    names = ["uboot-disk", "shim", "secure-boot"]
    done = matrix.run("--only", ",".join(names), "--jobs", str(len(names)))
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[0] == (
        "matrix: booting 3 set-ups, 3 at a time; secure-boot on the image signed with "
        "qemu-efi-aarch64's test key (PkKek-1-snakeoil)"), done.stderr
    out = done.stdout.splitlines()
    assert all(len(line) <= 72 for line in out), out
    rows = {line.split()[0]: line for line in out}
    assert re.fullmatch(r"uboot-disk +2\.10 +Das U-Boot +20230100 +DT, SMBIOS +<none> "
                        r"+EFI_SUCCESS", rows["uboot-disk"]), out
    assert re.fullmatch(r"secure-boot +2\.7 +EDK II +00010000 +ACPI +<none> +EFI_SUCCESS",
                        rows["secure-boot"]), out
    # shim's own words, as its transcript (the console of a real boot) holds them.
    shim_words = TRANSCRIPTS.joinpath("shim.txt").read_text().splitlines()[:-1]
    said = " ".join(line.strip() for line in out[out.index(rows["shim:"]):])
    assert said == "shim: " + " / ".join(shim_words), out
    assert "Section 0 is inside image headers" in shim_words
    # One line for each set-up that ends, none listing the others.
    events = [line for line in done.stderr.splitlines() if re.search(r" of 3, \d+ s\)$", line)]
    assert sorted(re.sub(r" \(.*", "", line) for line in events) == [
        "matrix: secure-boot done", "matrix: shim done", "matrix: uboot-disk done"], done.stderr
    assert list((tmp_path / "tmp").iterdir()) == []

    table = (tmp_path / "out" / "matrix.md").read_text()
    assert "| Load options | &lt;none&gt; | - | &lt;none&gt; |" in table
    assert ("| Firmware's words | - | " + " / ".join(shim_words) + " | - |") in table
    page = (tmp_path / "out" / "matrix.html").read_text()
    assert "<td>&lt;none&gt;</td>" in page and "<td>Section 0 is inside image headers" in page
    # shim's firmware draws on a screen, so the matrix keeps its last frame beside the
    # picture that was there; U-Boot's set-ups here have none and leave the folder alone.
    assert (tmp_path / "screens" / "shim.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert (tmp_path / "screens" / "uboot-disk.png").read_bytes() == b"\x89PNG picture"
    # The page shows this run's pictures only: not the one that was there before.
    assert page.count("<img ") == 2 and 'src="../screens/shim.png"' in page
    assert "uboot-disk.png" not in page

    # The JSON document holds the same boots: each transcript is the one its boot test
    # expects, and each value is the page's cell of that set-up.
    document = json.loads((tmp_path / "out" / "matrix.json").read_text(encoding="utf-8"))
    assert document["version"] == 1
    assert document["signed_with"] == "qemu-efi-aarch64's test key (PkKek-1-snakeoil)"
    entries = {entry["name"]: entry for entry in document["set_ups"]}
    assert [entry["name"] for entry in document["set_ups"]] == names
    for name in names:
        expected = TRANSCRIPTS / f"{name}{'.signed' if name == 'secure-boot' else ''}.txt"
        assert entries[name]["transcript"] == expected.read_text().splitlines(), name
        assert entries[name]["problem"] is None
    assert entries["secure-boot"]["signed"] and not entries["uboot-disk"]["signed"]
    assert entries["shim"]["firmware_words"] == shim_words
    assert (entries["shim"]["screen"], entries["uboot-disk"]["screen"]) == (
        "../screens/shim.png", None)
    parser = Cells()
    parser.feed(page)
    header, *body = parser.rows
    assert header == [""] + names
    cells = {row[0]: dict(zip(names, row[1:])) for row in body}
    terminal = {name: rows[name].split() for name in names}
    for name in names:
        entry, column = entries[name], {row: cells[row][name] for row in cells}
        report = entry["report"] or {}
        tables = report.get("tables", {})
        assert {row: column[row] for row, _ in PAGE_ROWS} == {
            row: report.get(key) or "-" for row, key in PAGE_ROWS}, name
        assert {row: column[row] for row, _ in PAGE_FLAGS} == {
            row: "yes" if (report.get("greeting") if key is None else tables.get(key))
            else "-" for row, key in PAGE_FLAGS}, name
        assert column["Exit status"] == entry["exit_status"], name
        assert column["Firmware's words"] == (" / ".join(entry["firmware_words"]) or "-")
        assert column["Why"] == (entry["why"] or "-"), name
        assert terminal[name][-1] == entry["status"], name
        assert entry["succeeded"] == (entry["status"] == "EFI_SUCCESS"), name


def test_saves_and_new_boots_are_said(tmp_path):
    # No saved machine yet, so edk2 saves one; U-Boot's first boot hangs after its banner.
    matrix = Matrix(tmp_path, hang="u-boot.bin")
    done = matrix.run("--only", "edk2,uboot")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert any(re.fullmatch(r"matrix: edk2: saving edk2 at its shell prompt once \(a cold "
                            rf"boot\), in {tmp_path}/states/edk2-\w+\.machine", line)
               for line in lines), lines
    assert ("matrix: uboot: U-Boot boot: the firmware printed nothing for 10 s before the "
            "autoboot prompt; QEMU was killed, booting again (2 of 3)") in lines


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda number: signal.Signals(number).name)
def test_a_signal_stops_the_matrix_at_once(number, tmp_path):
    # edk2 is saving its machine when the signal comes: a boot whose save failed would
    # go on to boot cold, so a new QEMU would start. Each set-up starts one QEMU first,
    # and none starts another before edk2's save is done, seconds later.
    matrix = Matrix(tmp_path)
    names = ["edk2", "disk", "uboot-usb"]
    process = matrix.start("--only", ",".join(names), "--jobs", str(len(names)))
    try:
        while len(matrix.starts()) < len(names):
            assert process.poll() is None, process.communicate()
            time.sleep(0.1)
        started = matrix.starts()
        process.send_signal(number)
        _, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    name = signal.Signals(number).name
    assert process.returncode == 128 + number, stderr
    # Nothing the boots said on their way out: a line such as "booting cold" after the
    # signal would tell of a boot that never comes.
    assert stderr.splitlines()[-1] == (f"matrix: interrupted by {name}; every QEMU was "
                                       "killed and its files removed"), stderr
    assert "booting cold" not in stderr, stderr
    assert matrix.starts() == started, f"a QEMU started after the signal: {matrix.commands()}\n{stderr}"
    assert [pid for pid in started if running(pid)] == []
    assert list((tmp_path / "tmp").iterdir()) == []


@contextlib.contextmanager
def mounted(folder, options):
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", folder], check=True)


@pytest.mark.parametrize("case", ["read-only folder", "a device", "a folder"])
def test_an_output_that_cannot_be_written_is_refused_before_booting(case, tmp_path):
    matrix = Matrix(tmp_path)
    with contextlib.ExitStack() as stack:
        if case == "read-only folder":
            output = stack.enter_context(mounted(tmp_path / "ro", "ro,size=64k")) / "matrix.md"
            said = f"matrix: cannot write {output}: Read-only file system; nothing was booted"
        elif case == "a device":
            # A device node of the test's own (the tests run as root): were it written
            # as a file is, under a temporary name renamed into place, it would be gone.
            output = tmp_path / "full"
            os.mknod(output, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
            said = (f"matrix: cannot write {output}: it is a character device, not a file; "
                    "nothing was booted")
        else:
            output = tmp_path / "matrix.md"
            output.mkdir()
            said = (f"matrix: cannot write {output}: it is a directory, not a file; nothing "
                    "was booted")
        done = subprocess.run([PYTHON, MATRIX, "--output", str(output), "--only", "uboot"],
                              env=matrix.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", said + "\n")
    assert matrix.starts() == []
    if case == "a device":
        assert output.is_char_device()


def test_a_file_system_full_at_the_end_still_shows_the_table(tmp_path):
    matrix = Matrix(tmp_path)
    with mounted(tmp_path / "full", "size=64k") as full:
        # Room for the empty files of the check before booting, none for the tables.
        with open(full / "filler", "wb", buffering=0) as filler, \
                contextlib.suppress(OSError):
            while True:
                filler.write(bytes(4096))
        done = subprocess.run([PYTHON, MATRIX, "--output", str(full / "matrix.md"),
                               "--only", "uboot"], env=matrix.env, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        left = sorted(path.name for path in full.iterdir())
    assert done.returncode == 2, done.stderr
    assert re.fullmatch(r"uboot +2\.10 +Das U-Boot .* EFI_SUCCESS",
                        done.stdout.splitlines()[1]), done.stdout
    assert re.fullmatch(r"matrix: 1 set-up in [0-9.]+ s, \d+ at a time; cannot write "
                        + re.escape(f"{full / 'matrix.md'}: No space left on device"),
                        done.stderr.splitlines()[-1]), done.stderr
    assert "Traceback" not in done.stderr
    assert left == ["filler"]


UBOOT_DISK = TRANSCRIPTS.joinpath("uboot-disk.txt").read_text().splitlines()


def test_a_set_up_whose_boot_failed_fails_the_matrix(tmp_path):
    # Through the command: the problem's line comes last, and the matrix exits 1.
    transcripts = tmp_path / "transcripts"
    transcripts.mkdir()
    transcripts.joinpath("uboot-disk.txt").write_text("\n".join(UBOOT_DISK) + "\n")
    done = Matrix(tmp_path).run("--only", "uboot-disk", "--transcripts", str(transcripts),
                                "--timeout", "1")
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == (
        "matrix: uboot-disk: the boot failed: uboot-disk boot: timed out after 1 s before "
        "U-Boot started an image from the disk"), done.stderr


def test_a_set_up_that_saved_no_screen_shows_no_earlier_picture(tmp_path):
    # QEMU fails at once on each set-up: disk, whose firmware draws on a screen, saves no
    # picture this time; uboot-disk has no screen and had none to save.
    matrix = Matrix(tmp_path, fail="virt")
    screens = tmp_path / "screens"
    screens.mkdir()
    for name in ("disk", "uboot-disk", "edk2"):
        (screens / f"{name}.png").write_bytes(b"\x89PNG an earlier run's")
    done = matrix.run("--only", "disk,uboot-disk")
    assert done.returncode == 1, done.stderr
    said = [line for line in done.stderr.splitlines() if "screen picture" in line]
    assert len(said) == 1 and said[0].startswith("matrix: disk: no screen picture: ")
    assert said[0].endswith("; the earlier one was removed"), said
    # What the run did not boot, or has no screen, is not its to remove.
    assert sorted(path.name for path in screens.iterdir()) == ["edk2.png", "uboot-disk.png"]
    page = (tmp_path / "out" / "matrix.html").read_text()
    assert "<img" not in page and ".png" not in page


def run_refused(matrix, *args):
    done = subprocess.run([PYTHON, MATRIX, "--only", "uboot,shim", *args], env=matrix.env,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT)
    assert matrix.starts() == [], matrix.commands()
    return done


@pytest.mark.parametrize("suffix, what", [(".html", "the HTML page"), (".HTML", "the HTML page"),
                                          (".json", "the JSON document")])
def test_a_table_named_as_its_page_is_refused(tmp_path, suffix, what):
    matrix = Matrix(tmp_path)
    output = tmp_path / f"matrix{suffix}"
    done = run_refused(matrix, "--output", str(output))
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (
        f"matrix: error: --output {output} would be {what} itself, which goes beside "
        f"the Markdown table as NAME{suffix.lower()}: name the table NAME.md")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["bin", "tmp"]


@pytest.mark.parametrize("args, line", [
    (["--jobs", "0"], "matrix: error: --jobs must be positive"),
    (["--jobs", "-3"], "matrix: error: --jobs must be positive"),
])
def test_a_setting_the_matrix_cannot_use_is_refused_in_one_line(tmp_path, args, line):
    done = run_refused(Matrix(tmp_path), "--output", str(tmp_path / "out" / "matrix.md"), *args)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == line, done.stderr
    assert "Traceback" not in done.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["bin", "tmp"]


def test_given_a_signed_image_only_the_set_ups_that_check_signatures_boot_it(tmp_path,
                                                                              signed_image):
    """The others boot the unsigned image, whose transcripts their boot tests hold."""
    done = Matrix(tmp_path).run("--only", "secure-boot,uboot-disk",
                                "--signed-image", str(signed_image))
    assert done.returncode == 0, done.stderr
    events = sorted(re.sub(r" \(.*", "", line) for line in done.stderr.splitlines()
                    if re.search(r" of 2, \d+ s\)$", line))
    assert events == ["matrix: secure-boot done", "matrix: uboot-disk done"], done.stderr


def test_outputs_that_would_overwrite_one_another_or_the_image_are_refused(tmp_path,
                                                                            image_path):
    matrix = Matrix(tmp_path)
    image = tmp_path / "fwreport.efi"
    image.write_bytes(image_path.read_bytes())
    screens = tmp_path / "screens"
    for args, line in [
            (["--output", str(screens / "shim.png"), "--screens", str(screens)],
             f"the Markdown table {screens / 'shim.png'} and the screen picture of shim "
             f"{screens / 'shim.png'} are the same file: one would overwrite the other"),
            (["--output", str(tmp_path / "fwreport.efi"), "--image", str(image)],
             f"the Markdown table {image} is the image {image}, which it would overwrite"),
            (["--output", str(tmp_path / "m.md"), "--screens", str(tmp_path),
              "--image", str(tmp_path / "m.html")],
             f"the HTML page {tmp_path / 'm.html'} is the image {tmp_path / 'm.html'}, which "
             "it would overwrite"),
            (["--output", str(tmp_path / "m.md"), "--screens", str(tmp_path),
              "--image", str(tmp_path / "m.json")],
             f"the JSON document {tmp_path / 'm.json'} is the image {tmp_path / 'm.json'}, "
             "which it would overwrite")]:
        done = run_refused(matrix, *args)
        assert (done.returncode, done.stdout, done.stderr) == (
            2, "", f"matrix: {line}; nothing was booted\n")
    assert image.read_bytes() == image_path.read_bytes()


# (how the signature-checking set-ups' image is chosen, what the first line says of them)
IMAGE_CHOICES = [
    ("nothing given", [], "the image signed with qemu-efi-aarch64's test key (PkKek-1-snakeoil)"),
    ("signed image", ["--signed-image", "{image}"],
     "the image signed with the key given (--signed-image, as make matrix KEY=... CERT=... "
     "gives it)"),
    ("unsigned", ["--unsigned"], "the unsigned image (--unsigned)"),
]


@pytest.mark.parametrize("choice, args, booted", IMAGE_CHOICES,
                         ids=[choice[0] for choice in IMAGE_CHOICES])
def test_the_matrix_says_at_once_which_image_the_set_ups_that_check_signatures_boot(
        tmp_path, choice, args, booted, image_path):
    matrix = Matrix(tmp_path, fail="virt")
    done = matrix.run("--only", "secure-boot,uboot",
                      *[arg.format(image=image_path) for arg in args])
    first = done.stderr.splitlines()[0]
    assert first == f"matrix: booting 2 set-ups, 2 at a time; secure-boot on {booted}"
    assert list((tmp_path / "tmp").iterdir()) == []




@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda number: signal.Signals(number).name)
def test_a_signal_while_signing_with_the_test_key_leaves_no_key(tmp_path, number):
    matrix = Matrix(tmp_path)
    install_waiting_sbsign(tmp_path / "bin")
    log = tmp_path / "sbsign.log"
    matrix.env["SBSIGN_LOG"] = str(log)
    process = matrix.start("--only", "secure-boot,uboot")
    try:
        # Until sbsign holds the decrypted key; the limit only keeps a broken run from
        # hanging the suite.
        deadline = time.monotonic() + TIMEOUT
        while not log.exists():
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "sbsign was never started"
            time.sleep(0.05)
        (key_mode, key), (folder_mode, folder) = (line.split(" ", 1)
                                                  for line in log.read_text().splitlines())
        assert (key_mode, folder_mode) == ("600", "700")
        assert folder.startswith(str(tmp_path / "tmp") + "/")
        process.send_signal(number)
        _, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    name = signal.Signals(number).name
    assert process.returncode == 128 + number, stderr
    assert stderr.splitlines()[-1] == (f"matrix: interrupted by {name}; every QEMU was "
                                       "killed and its files removed"), stderr
    assert list((tmp_path / "tmp").iterdir()) == [], "the decrypted key was left behind"
    assert matrix.starts() == []


SBSIGN_FAILING = """#!/bin/sh
echo "Failed to write signed image" >&2
exit 1
"""


def test_an_image_the_test_key_cannot_sign_boots_nothing(tmp_path):
    matrix = Matrix(tmp_path)
    (tmp_path / "bin" / "sbsign").write_text(SBSIGN_FAILING)
    (tmp_path / "bin" / "sbsign").chmod(0o755)
    done = matrix.run("--only", "uboot,ms-keys")
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == (
        "matrix: cannot sign the image with qemu-efi-aarch64's test key (PkKek-1-snakeoil): "
        "sbsign could not sign build/fwreport.efi with qemu-efi-aarch64's test key "
        "(PkKek-1-snakeoil): Failed to write signed image; nothing was booted"), done.stderr
    assert done.stdout == ""
    assert matrix.starts() == []
    assert list((tmp_path / "tmp").iterdir()) == []
    # No table of boots that never happened.
    assert [path.name for path in (tmp_path / "out").glob("*")] == []
