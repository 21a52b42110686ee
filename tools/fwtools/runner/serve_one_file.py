# SPDX-License-Identifier: MIT
"""Serves one file over HTTP on standard input and output: the program QEMU's user
network starts for each connection the guest opens to a guestfwd address
(`guestfwd=tcp:ADDRESS:80-cmd:...`), so that no TCP server runs on the host at all.

    serve_one_file.py URL_PATH FILE

answers GET and HEAD of URL_PATH with FILE's bytes, anything else with 404 or 405, each
request of the connection in turn until the guest closes it. It imports nothing of the
project, as QEMU runs it by its path.
"""
import sys

_REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed"}


def _read_request(reader):
    """(method, path) of the next request on `reader`, its headers read past; None at
    the end of the connection."""
    line = reader.readline()
    while line in (b"\r\n", b"\n"):
        line = reader.readline()
    if not line:
        return None
    while True:
        header = reader.readline()
        if header in (b"\r\n", b"\n", b""):
            break
    words = line.decode("latin-1").split()
    return (words[0], words[1]) if len(words) == 3 else ("", "")


def answer(method: str, path: str, url_path: str, body: bytes) -> bytes:
    """The whole response to `method` `path` for a server holding `body` at `url_path`."""
    if not method:
        code, content = 400, b""
    elif path.split("?", 1)[0] != url_path:
        code, content = 404, b""
    elif method not in ("GET", "HEAD"):
        code, content = 405, b""
    else:
        code, content = 200, body
    head = (f"HTTP/1.1 {code} {_REASONS[code]}\r\n"
            "Content-Type: application/efi\r\n"
            f"Content-Length: {len(content)}\r\n\r\n").encode()
    return head + (content if method != "HEAD" else b"")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: serve_one_file.py URL_PATH FILE\n")
        return 2
    url_path, file = argv[1], argv[2]
    with open(file, "rb") as stream:
        body = stream.read()
    reader, writer = sys.stdin.buffer, sys.stdout.buffer
    while (request := _read_request(reader)) is not None:
        writer.write(answer(*request, url_path, body))
        writer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
