# SPDX-License-Identifier: MIT
"""Waiting for a restored machine to run (qemu_control.Control.wait_until_running),
against a stand-in for QEMU's end of the control channel that replays lines QEMU 7.2
sent while it started from a saved machine.

QEMU works a command's answer out and may then finish the incoming migration, sending
RESUME, before it sends that answer: with 60 restores at once, a query-status answered
"inmigrate" came after the RESUME that ended it 4 times in 240. The wait must end there
as well as when the event follows the answer."""
import json
import os
import socket
import threading

import pytest

from fwtools.runner import qemu, qemu_control

# Recorded from qemu-system-aarch64 7.2 started with -incoming.
GREETING = (b'{"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": '
            b'"Debian 1:7.2+dfsg-7+deb12u18+b3"}, "capabilities": ["oob"]}}\r\n')
CAPABILITIES = b'{"return": {}}\r\n'
IN_MIGRATION = b'{"return": {"status": "inmigrate", "singlestep": false, "running": false}}\r\n'
RUNNING = b'{"return": {"status": "running", "singlestep": false, "running": true}}\r\n'
RESUME = b'{"timestamp": {"seconds": 1797874281, "microseconds": 263981}, "event": "RESUME"}\r\n'


def stand_in(control, answers, release):
    """Plays QEMU on `control`'s channel: the greeting, then for each command it is sent
    the next lines of `answers`; it closes its end once `release` (an Event) is set.
    Returns the commands it got, and its thread."""
    peer = socket.socket(fileno=os.dup(control.pass_fds()[0]))
    received = []

    def play():
        decoder = json.JSONDecoder()
        buffer = ""
        with peer:
            peer.sendall(GREETING)
            for lines in answers:
                while True:
                    try:
                        request, end = decoder.raw_decode(buffer.lstrip())
                        buffer = buffer.lstrip()[end:]
                        break
                    except ValueError:
                        chunk = peer.recv(4096)
                        if not chunk:
                            return
                        buffer += chunk.decode()
                received.append(request["execute"])
                peer.sendall(b"".join(lines))
            release.wait()

    thread = threading.Thread(target=play, daemon=True)
    thread.start()
    return received, thread


@pytest.mark.parametrize("answer", [
    pytest.param([RUNNING], id="already-running"),
    pytest.param([IN_MIGRATION, RESUME], id="resume-after-the-answer"),
    pytest.param([RESUME, IN_MIGRATION], id="resume-before-the-answer"),
])
def test_the_wait_ends_once_the_machine_runs(answer):
    # The stand-in keeps its end open after its last line: a wait that missed the event
    # would run into its timeout.
    release = threading.Event()
    with qemu_control.Control() as control:
        received, _ = stand_in(control, [[CAPABILITIES], answer], release)
        control.connect(60)
        try:
            control.wait_until_running(60)
        finally:
            release.set()
        assert received == ["qmp_capabilities", "query-status"]


def test_a_machine_that_never_resumes_times_out():
    release = threading.Event()
    with qemu_control.Control() as control:
        stand_in(control, [[CAPABILITIES], [IN_MIGRATION]], release)
        control.connect(60)
        try:
            with pytest.raises(qemu.QemuTimeout, match="still 'inmigrate', not running"):
                control.wait_until_running(0.2)
        finally:
            release.set()


def test_a_qemu_that_ends_during_the_wait_is_an_error():
    # QEMU ends so when it refuses the stream.
    release = threading.Event()
    release.set()
    with qemu_control.Control() as control:
        _, thread = stand_in(control, [[CAPABILITIES], [IN_MIGRATION]], release)
        control.connect(60)
        with pytest.raises(qemu.QemuError, match="closed its control channel"):
            control.wait_until_running(60)
        thread.join(60)
