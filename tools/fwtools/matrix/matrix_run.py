# SPDX-License-Identifier: MIT
"""The matrix's run: every set-up booted at once, each outcome judged against its
transcript as it comes in, and the tables written at the end."""
import concurrent.futures
import contextlib
import dataclasses
import pathlib
import tempfile
import threading
import time
from collections.abc import Callable, Iterator

from fwtools.cli.errors import UserError
from fwtools.files import file_errors, input_files, output_files
from fwtools.media import signing
from fwtools.runner import qemu, setups
from . import matrix_report

# The set-ups whose firmware checks the image's signature: they boot --signed-image.
SIGNATURE_CHECKED = [setup.name for setup in setups.SET_UPS if setup.signature_check is not None]


class SignError(UserError):
    """The image could not be signed with the firmware's test key: nothing was booted."""


@dataclasses.dataclass
class Plan:
    """What a matrix run boots and where it writes: the Markdown table at `output`, the
    HTML page beside it as NAME.html and the JSON document as NAME.json, each screen
    picture as `screens`/NAME.png. The set-ups whose firmware checks signatures boot
    `signed_image`, signed by `signed_with`; with none given, the image signed with the
    firmware's test key (test_key_signed), unless `unsigned` asks for the image as it is."""
    set_ups: list[setups.SetUp]
    image: pathlib.Path
    signed_image: pathlib.Path | None
    timeout: float
    jobs: int
    output: pathlib.Path
    screens: pathlib.Path
    transcripts: pathlib.Path
    signed_with: str | None = None
    unsigned: bool = False

    @property
    def names(self) -> list[str]:
        return [setup.name for setup in self.set_ups]

    @property
    def page(self) -> pathlib.Path:
        return self.output.with_suffix(".html")

    @property
    def document(self) -> pathlib.Path:
        return self.output.with_suffix(".json")

    def signed(self, setup: setups.SetUp) -> bool:
        """Whether `setup` boots the signed image."""
        return self.signed_image is not None and setup.signature_check is not None

    def checking(self) -> list[str]:
        """The set-ups of the run whose firmware checks signatures."""
        return [name for name in self.names if name in SIGNATURE_CHECKED]

    def needs_test_key(self) -> bool:
        """Whether the run signs the image with the firmware's test key itself."""
        return bool(self.checking()) and self.signed_image is None and not self.unsigned

    def booted_image(self) -> str:
        """What the set-ups that check signatures boot, said after their names."""
        if self.signed_image is None:
            return ("the unsigned image (--unsigned)" if self.unsigned else
                    f"the image signed with {signing.TEST_KEY_NAME}")
        return f"the image signed with {self.signed_with or matrix_report.GIVEN_KEY}"


@dataclasses.dataclass
class Finished:
    """Each set-up's Outcome by name, a line for each that failed or differed from its
    transcript ("NAME: why"), and the seconds the boots took."""
    outcomes: dict[str, matrix_report.Outcome]
    problems: list[str]
    elapsed: float


def outputs(plan: Plan) -> list[output_files.Output]:
    """The files the run may write: the tables, and the screen picture of each set-up
    with a screen."""
    files = [output_files.Output(plan.output, "the Markdown table", make_folder=True,
                                 prefixed=False),
             output_files.Output(plan.page, "the HTML page", make_folder=True, prefixed=False),
             output_files.Output(plan.document, "the JSON document", make_folder=True,
                                 prefixed=False)]
    files += [output_files.Output(plan.screens / f"{setup.name}.png",
                                  f"the screen picture of {setup.name}", make_folder=True,
                                  prefixed=False)
              for setup in plan.set_ups if setup.screen is not None]
    return files


def check_outputs(plan: Plan) -> None:
    """Raises output_files.OutputError for an output the run could not write, or that
    would overwrite another or an image it boots."""
    inputs = [("the image", plan.image)]
    if plan.signed_image is not None:
        inputs.append(("the signed image", plan.signed_image))
    output_files.check_outputs(outputs(plan), inputs)


@contextlib.contextmanager
def test_key_signed(plan: Plan) -> Iterator[Plan]:
    """`plan` as it is, or, when it signs with the firmware's test key, with its
    `signed_image` the image signed so, in a private folder that is removed when the
    block ends, however it ends. Raises SignError, one line, when the image cannot be
    signed; the decrypted key is gone then, as it is once signing is done."""
    if not plan.needs_test_key():
        yield plan
        return
    try:
        image_bytes = input_files.read_regular_file(plan.image, "image",
                                                    input_files.IMAGE_LIMIT)
        signed = signing.signed_with_test_key(image_bytes, plan.image)
    except (input_files.InputFileError, signing.SignError) as error:
        raise SignError(f"cannot sign the image with {signing.TEST_KEY_NAME}: {error}") from None
    with tempfile.TemporaryDirectory(prefix="matrix-signed-") as folder:
        path = pathlib.Path(folder) / "fwreport.signed.efi"
        file_errors.write(path, signed)
        yield dataclasses.replace(plan, signed_image=path, signed_with=signing.TEST_KEY_NAME)


def boot_one(setup: setups.SetUp, image: pathlib.Path, timeout: float,
             say: Callable[[str], None], screens: pathlib.Path,
             note: str | None = None) -> matrix_report.Outcome:
    """The Outcome of booting `setup`; `say` gets its lines about saves and new boots. A
    set-up whose firmware draws on a screen leaves its last frame in `screens`/NAME.png,
    the Outcome's picture; a frame that could not be taken is said, the picture an
    earlier run left there is removed, and the boot's outcome stands. `note` is the
    Outcome's note."""
    def run():
        return setup.boot_path.run(setup, setups.Target(image=image), setup.example,
                              timeout=timeout,
                              on_retry=lambda line: say(f"{setup.name}: {line}"))

    picture = screens / f"{setup.name}.png"
    screen = None
    try:
        if setup.screen is None:
            result = run()
        else:
            with qemu.screen_saved(picture, setup.screen) as screen:
                result = run()
        outcome = matrix_report.Outcome(lines=result.lines + [result.status_line],
                                        result=result, note=note)
    except UserError as error:
        outcome = matrix_report.Outcome(failure=str(error), note=note)
    except OSError as error:
        outcome = matrix_report.Outcome(failure=file_errors.describe(error), note=note)
    if screen is not None:
        if screen.saved:
            outcome.picture = picture
        elif not qemu.stopped():
            # An earlier run's picture beside this run's tables would show a boot that
            # did not happen.
            removed = picture.is_file()
            picture.unlink(missing_ok=True)
            say(f"{setup.name}: no screen picture: {screen.error or 'no frame was taken'}"
                + ("; the earlier one was removed" if removed else ""))
    return outcome


def boot_all(plan: Plan, say: Callable[[str], None]) -> Finished:
    """Boots every set-up of `plan`, `plan.jobs` at a time, and judges each outcome as it
    comes; `say` gets a line for each that ends ("NAME done (2 of 5, 31 s)") and the
    boots' own lines. Interrupted, it starts no new boot and kills the running ones."""
    lock = threading.Lock()

    def say_locked(line):
        # Once a signal stops the matrix, what the boots' threads say on their way out
        # ("booting cold" after a save that QEMU's death cut short) no longer happens.
        with lock:
            if not qemu.stopped():
                say(line)

    finished = Finished({}, [], 0.0)
    start = time.monotonic()
    pool = concurrent.futures.ThreadPoolExecutor(plan.jobs)
    try:
        futures = {}
        for setup in plan.set_ups:
            signed = plan.signed(setup)
            note = matrix_report.refusal_note(
                setup, (plan.signed_with or matrix_report.GIVEN_KEY) if signed else None,
                signing.TEST_KEY_NAME)
            futures[pool.submit(boot_one, setup, plan.signed_image if signed else plan.image,
                                plan.timeout, say_locked, plan.screens, note)] = (setup, signed)
        for done, future in enumerate(concurrent.futures.as_completed(futures), start=1):
            setup, signed = futures[future]
            outcome = future.result()
            outcome.signed = signed
            finished.outcomes[setup.name] = outcome
            why = matrix_report.problem(outcome, matrix_report.expected_transcript(
                plan.transcripts, setup, signed))
            outcome.problem = why
            if why is not None:
                finished.problems.append(f"{setup.name}: {why}")
            say_locked(f"{setup.name} {'done' if why is None else 'failed'} ({done} of "
                       f"{len(futures)}, {time.monotonic() - start:.0f} s)")
    except BaseException:
        # No new boot starts (a thread's new boot after a stall, or its cold boot after
        # a warm one failed) and every running QEMU dies; the threads then end at once.
        qemu.stop_all()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    finished.elapsed = time.monotonic() - start
    return finished


def write_tables(plan: Plan, outcomes: dict[str, matrix_report.Outcome]) -> None:
    """Writes the Markdown table, the HTML page and the JSON document, each under a
    temporary name renamed into place; raises output_files.OutputError, one line that
    names the file, for one that could not be written."""
    signed_with = None
    if any(plan.signed(setup) for setup in plan.set_ups):
        signed_with = plan.signed_with or matrix_report.GIVEN_KEY
    for path, text in [(plan.output, matrix_report.markdown_table(plan.names, outcomes)),
                       (plan.page, matrix_report.html_page(plan.names, outcomes, plan.page)),
                       (plan.document, matrix_report.json_text(plan.names, outcomes,
                                                               plan.document, signed_with))]:
        try:
            with output_files.Partial(path, text=True) as output:
                output.file.write(text)
        except OSError as error:
            raise output_files.OutputError(output_files.failure(path, error)) from None
