# SPDX-License-Identifier: MIT
"""QEMU's own control channel (QMP, its JSON machine protocol) on a socket pair, for
what a runner asks of QEMU rather than of the firmware: whether the machine runs yet,
and to write the machine's state out to a file.

The channel is a connected socket that QEMU inherits, so no socket file is made (a
path in a long or odd temporary folder could not name one) and nothing else can
connect to it.
"""
import json
import socket
import time

from .qemu import QemuError, QemuTimeout

_CHARDEV = "fwreport-control"


class Control:
    """One QMP channel: give QEMU `args()` and `pass_fds()`, then call `connect` once
    QEMU has started."""

    def __init__(self):
        self._ours, self._theirs = socket.socketpair()
        self._replies = self._ours.makefile("rb")
        self._events = []  # the names of the events read so far, in order

    def args(self):
        return ["-chardev", f"socket,id={_CHARDEV},fd={self._theirs.fileno()}",
                "-mon", f"chardev={_CHARDEV},mode=control"]

    def pass_fds(self):
        return (self._theirs.fileno(),)

    def connect(self, timeout):
        """Reads QEMU's greeting and enters command mode; QEMU's end is then its own."""
        self._theirs.close()
        self._ours.settimeout(timeout)
        try:
            self._reply()
        except (socket.timeout, TimeoutError):
            raise QemuTimeout(
                f"QEMU did not open its control channel within {timeout:g} s") from None
        except OSError as error:
            raise QemuError(f"QEMU's control channel failed: {error}") from None
        self.command("qmp_capabilities")

    def command(self, name, fds=(), **arguments):
        """Runs QMP command `name` and returns its "return" value; `fds` travel with it
        (SCM_RIGHTS), as `getfd` wants. Raises QemuError for an error reply, QemuTimeout
        when QEMU does not answer, and QemuError when the channel has closed."""
        message = json.dumps({"execute": name, **({"arguments": arguments} if arguments else {})})
        try:
            if fds:
                socket.send_fds(self._ours, [message.encode()], list(fds))
            else:
                self._ours.sendall(message.encode())
            while True:
                reply = self._reply()
                if "return" in reply:
                    return reply["return"]
                if "error" in reply:
                    raise QemuError(f"QEMU refused {name}: {reply['error'].get('desc', reply)}")
                # Anything else is an event (STOP, RESUME, ...), kept for wait_until_running.
                self._events.append(reply.get("event"))
        except (socket.timeout, TimeoutError):
            raise QemuTimeout(f"QEMU did not answer {name}") from None
        except OSError as error:
            raise QemuError(f"QEMU's control channel failed during {name}: {error}") from None

    def wait_until_running(self, timeout):
        """Returns once the machine runs: at once if it does, else at QEMU's RESUME event
        (a machine started with -incoming runs once its stream is read). Raises
        QemuTimeout after `timeout` seconds, and QemuError when the channel closes (QEMU
        has ended, as it does when it refuses a stream)."""
        deadline = time.monotonic() + timeout
        status = self.command("query-status").get("status")
        # QEMU works a command out, then may run other work (the end of the migration,
        # which sends RESUME) before it sends the reply: a reply of "inmigrate" can come
        # after the RESUME that ended it.
        if status == "running" or "RESUME" in self._events:
            return
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise socket.timeout
                self._ours.settimeout(left)
                if self._reply().get("event") == "RESUME":
                    return
        except (socket.timeout, TimeoutError):
            raise QemuTimeout(f"the machine was still {status!r}, not running, after "
                              f"{timeout:g} s") from None
        except OSError as error:
            raise QemuError(f"QEMU's control channel failed: {error}") from None

    def _reply(self):
        line = self._replies.readline()
        if not line:
            raise QemuError("QEMU closed its control channel")
        try:
            return json.loads(line)
        except ValueError:
            raise QemuError(f"QEMU's control channel sent {line[:80]!r}") from None

    def close(self):
        for end in (self._replies, self._ours, self._theirs):
            try:
                end.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
