"""Ctrl-C, TERM and HUP end a tool in one way: as an exception in its main thread, so
that every `with` and `finally` on the way out runs, and QEMU, temporary folders and
decrypted keys are gone before the tool exits.

Python's default for TERM and HUP is to die on the spot, which leaves all of those behind.
A signal the tool was started ignoring is left ignored: `nohup make matrix` outlives its
terminal.
"""
import os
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


def swallow(number, frame):
    """The handler of a signal that must change nothing: one that arrives during the
    clean-up. (SIG_IGN would not do: a signal that had already arrived and waits for
    Python to run its handler then raises OSError "Signal N ignored due to race
    condition" from wherever the clean-up is.)"""


def stop_interruptions():
    """From here on the tool is leaving anyway: no signal may cut its clean-up short."""
    for each in SIGNALS:
        if signal.getsignal(each) != signal.SIG_IGN:
            signal.signal(each, swallow)


def _raise_interrupted(number, frame):
    stop_interruptions()
    raise Interrupted(number)


def run_main(main, program, cleaned_up):
    """Exits with main()'s status. Should a signal of SIGNALS arrive, main() is unwound
    and the tool exits with 128 plus the signal's number after one line:
    "PROGRAM: interrupted by SIGTERM; CLEANED_UP". A signal that was ignored when the
    tool started (HUP under nohup, INT in a script's background job) stays ignored, as
    whoever started the tool asked; one that arrives once main() is over changes
    nothing."""
    for number in SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, _raise_interrupted)
    try:
        status = main()
        stop_interruptions()
    except Interrupted as interruption:
        name = signal.Signals(interruption.number).name
        print(f"{program}: interrupted by {name}; {cleaned_up}", file=sys.stderr, flush=True)
        status = 128 + interruption.number
    _leave(status)


def _leave(status):
    """Ends the process with `status` (an int, or None for 0) at once. Python's own exit
    gives each signal its default action back before the process is gone, and a signal
    that lands then (a second Ctrl-C, a kill after the first, on a slow machine) would
    end the tool by that signal instead; by now main() has cleaned up all it made, and
    only the standard streams are left to flush."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(0 if status is None else status)
