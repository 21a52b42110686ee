# SPDX-License-Identifier: MIT
"""The commands' one main: what a command's function returns is its exit status; a
UserError, or an OSError that reached the top, is one line "PROGRAM: message"; INT, TERM
and HUP unwind it as fwtools.cli.interruption says."""
import sys
from collections.abc import Callable

from fwtools.cli import interruption
from fwtools.cli.errors import UserError
from fwtools.files import file_errors


def report(program: str, error: BaseException, failure_status: int) -> int:
    """Prints `error` as the command's one line and returns the status it means."""
    if isinstance(error, UserError):
        message, status = str(error), error.status
    else:
        message, status = file_errors.describe(error), None
    print(f"{program}: {message}", file=sys.stderr, flush=True)
    return failure_status if status is None else status


def run(program: str, function: Callable[[], int | None], cleaned_up: str,
        failure_status: int = 1) -> None:
    """Runs the command's `function` and exits with its status; a UserError or OSError
    ends it with one line and the error's status (else `failure_status`). `cleaned_up`
    ends the line said when a signal stops it ("QEMU was killed and its files
    removed")."""
    def guarded() -> int | None:
        try:
            return function()
        except (UserError, OSError) as error:
            return report(program, error, failure_status)

    interruption.run_main(guarded, program, cleaned_up)
