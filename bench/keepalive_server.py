"""A raw-socket HTTP/1.1 keep-alive responder for the benchmarks, run in a
process of its own (the module's blocking calls keep the interpreter lock,
and http.server would be the bottleneck).

`serve(answers)` answers each request whose path (without query) is a key
of `answers` with that value, a complete raw HTTP answer made by `answer()`;
``/__stats`` answers the number of connections accepted, and any other path
gets `fallback`. An answer made with ``close=True`` says
``Connection: close`` and the connection is closed after it. It prints its
port on one line and ends when its stdin is closed.
"""

from __future__ import annotations

import json
import os
import socket
import sys
import threading
import urllib.request

ACCEPTED = 0


CLOSE = b"\r\nConnection: close"


def answer(body: bytes, content_type: bytes = b"application/json", status: bytes = b"200 OK",
           close: bool = False) -> bytes:
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: " + content_type + b"\r\nContent-Length: "
            + str(len(body)).encode() + (CLOSE if close else b"") + b"\r\n\r\n" + body)


def _respond(conn: socket.socket, answers: dict, fallback: bytes) -> None:
    # One blocking thread per connection: on one sequential keep-alive
    # connection this answers faster than an event loop does.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    with conn:
        while True:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
                continue
            head, buf = buf[:end], buf[end + 4:]
            target = head.split(b" ", 2)[1].split(b"?", 1)[0]
            if target == b"/__stats":
                conn.sendall(answer(json.dumps({"accepted": ACCEPTED}).encode()))
                continue
            reply = answers.get(target, fallback)
            conn.sendall(reply)
            if CLOSE + b"\r\n" in reply[:reply.find(b"\r\n\r\n") + 2]:
                return


def accepted(port: int) -> int:
    """The connections the server on `port` has accepted so far (asking opens one more)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/__stats") as r:
        return json.loads(r.read())["accepted"]


def serve(answers: dict, fallback: bytes = answer(b"{}")) -> None:
    global ACCEPTED
    listener = socket.create_server(("127.0.0.1", 0), backlog=512)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        ACCEPTED += 1
        threading.Thread(target=_respond, args=(conn, answers, fallback), daemon=True).start()
