"""Ctrl-C, TERM and HUP end a tool in one way: as an exception in its main thread, so
that every `with` and `finally` on the way out runs, and QEMU, temporary folders and
decrypted keys are gone before the tool exits.

Python's default for TERM and HUP is to die on the spot, which leaves all of those behind.
"""
import signal
import sys

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """Raised in the main thread when one of SIGNALS arrives. A BaseException, like
    KeyboardInterrupt, so that no `except Exception` on the way mistakes it for a
    failure of the step it cut short."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _raise_interrupted(number, frame):
    # A second signal must not cut the clean-up of the first short.
    for each in SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    raise Interrupted(number)


def run_main(main, program, cleaned_up):
    """Exits with main()'s status. Should a signal of SIGNALS arrive, main() is unwound
    and the tool exits with 128 plus the signal's number after one line:
    "PROGRAM: interrupted by SIGTERM; CLEANED_UP"."""
    for number in SIGNALS:
        signal.signal(number, _raise_interrupted)
    try:
        status = main()
    except Interrupted as interruption:
        name = signal.Signals(interruption.number).name
        print(f"{program}: interrupted by {name}; {cleaned_up}", file=sys.stderr, flush=True)
        sys.exit(128 + interruption.number)
    sys.exit(status)
