# SPDX-License-Identifier: MIT
"""Ctrl-C, TERM and HUP end a tool in one way: as an exception in its main thread, so
that every `with` and `finally` on the way out runs, and QEMU, temporary folders and
decrypted keys are gone before the tool exits.

Python's default for TERM and HUP is to die on the spot, which leaves all of those behind.
A signal the tool was started ignoring is left ignored: `nohup make matrix` outlives its
terminal.

Python runs a signal's handler in the main thread only, between two steps of its code,
and only when the process's C-level handler woke that thread: a signal that lands just
before the main thread blocks (in a read, a poll, a wait for a child), or that lands in
another thread, leaves the main thread blocked with the handler never run, for as long
as the call blocks. A watcher thread therefore hears of each signal through Python's
wakeup descriptor and sends it to the main thread again until its handler has run.
"""
import os
import signal
import sys
import threading
import time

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


# Set once the main thread has run the handler of a signal of SIGNALS.
_TAKEN = threading.Event()
# How often the watcher sends a signal to the main thread again while it has not been taken.
_RESEND_INTERVAL = 0.05


def _raise_interrupted(number, frame):
    stop_interruptions()
    _TAKEN.set()
    raise Interrupted(number)


def _watch_signals():
    """Starts the watcher thread that makes sure the main thread takes each signal whose
    handler is _raise_interrupted."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
    main = threading.main_thread().ident

    def watch():
        while numbers := os.read(reader, 64):
            for number in numbers:
                while (not _TAKEN.is_set()
                       and signal.getsignal(number) is _raise_interrupted):
                    signal.pthread_kill(main, number)
                    _TAKEN.wait(_RESEND_INTERVAL)

    threading.Thread(target=watch, name="signal watcher", daemon=True).start()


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
    _watch_signals()
    try:
        status = main()
        stop_interruptions()
    except Interrupted as interruption:
        name = signal.Signals(interruption.number).name
        print(f"{program}: interrupted by {name}; {cleaned_up}", file=sys.stderr, flush=True)
        status = 128 + interruption.number
    _leave(status)


def _leave(status):
    """Ends the process with `status` (an int, or None for 0). Python's own exit gives
    each signal its default action back before the process is gone, and a signal that
    lands then (a second Ctrl-C, a kill after the first, on a slow machine) would end the
    tool by that signal instead. So this does what that exit would, with the handlers
    kept: it waits for the threads that are not daemons (one that a signal kept from
    being handed to a pool, say, still cleans up after itself), flushes the standard
    streams, and ends the process."""
    current = threading.current_thread()
    for thread in threading.enumerate():
        if thread is current or thread.daemon:
            continue
        while True:
            try:
                thread.join()
                break
            except RuntimeError:
                # A start() that the signal cut short: the thread runs, and says it has
                # started in a moment.
                time.sleep(0.01)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(0 if status is None else status)


def stop_session(process) -> None:
    """Stops the whole session of `process`, started with start_new_session=True, and
    waits for it."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    process.wait()


def wait_for_session(process) -> int:
    """Waits for `process`, started with start_new_session=True, and returns its exit
    status; interrupted (a signal, Ctrl-C), it stops the process's whole session first,
    so that nothing it started outlives the tool."""
    try:
        return process.wait()
    except BaseException:
        stop_session(process)
        raise
