# SPDX-License-Identifier: MIT
"""The one kind of failure a command shows its user: one line, no traceback.

Every refusal and failure of the library that a user is to read is a UserError (or one
of its subclasses, named for the part that raises it); the commands' common main
(fwtools.cli.main.run) prints it as "PROGRAM: message" and exits with its status. An
error of a foreign library (YAML, Jinja, pefile) is turned into one where that library
is called, with what the user gave named in its message."""


class UserError(Exception):
    """A failure whose message is one line for the user. `status` is the exit status it
    means; None leaves it to the command (its usual status for a failure)."""

    status: int | None = None

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message)
        if status is not None:
            self.status = status
