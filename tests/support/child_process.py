# SPDX-License-Identifier: MIT
"""How a test starts a tool that it then stops with a signal."""
import signal

STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def default_signals(ignored=()):
    """A preexec_fn after which INT, TERM and HUP take their default action in the
    child, but for those `ignored`: a suite started in the background of a shell script
    ignores INT, and under nohup HUP, and its children would inherit that."""
    def preexec():
        for number in STOPPING_SIGNALS:
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
    return preexec
