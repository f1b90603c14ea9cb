"""A stand-in web frontend and backend for the key functions, run as its own
process (the module's blocking calls keep the interpreter lock, so a server
thread inside the test process would never get to answer).

Control routes, under ``/_control``:

- ``POST /_control/script`` with ``{"POST /api/...": [answer, ...]}``: the
  answers of a route in order, the last one repeating. An answer holds
  ``status`` (default 200) and ``json`` or ``body`` (text), the body sent
  ``repeat`` times over (default once) between an optional ``prefix`` and
  ``suffix``, or ``close`` (true: drop the
  connection without a word).
- ``GET /_control/requests``: the requests seen since the last script.

Anything else is answered from the script (404 when the route has none).
"""

from __future__ import annotations

import json
import socket
import subprocess
import sys
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_script: dict[str, list[dict]] = {}
_used: dict[str, int] = {}
_requests: list[dict] = []


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _send(self, status: int, body: bytes, content_type: str = "application/json", repeat: int = 1,
              prefix: bytes = b"", suffix: bytes = b"") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(prefix) + len(body) * repeat + len(suffix)))
        self.end_headers()
        try:
            self.wfile.write(prefix)
            for _ in range(repeat):
                self.wfile.write(body)
            self.wfile.write(suffix)
        except OSError:  # a reader that stops early
            self.close_connection = True

    def _handle(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/_control/"):
            return self._control(body)
        route = f"{self.command} {self.path}"
        with _lock:
            _requests.append({
                "method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            answers = _script.get(route)
            answer = None
            if answers:
                i = _used.get(route, 0)
                _used[route] = i + 1
                answer = answers[min(i, len(answers) - 1)]
        if answer is None:
            return self._send(404, b"no script for this route", "text/plain")
        if answer.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode()
        else:
            payload = answer.get("body", "").encode()
        self._send(answer.get("status", 200), payload, repeat=answer.get("repeat", 1),
                   prefix=answer.get("prefix", "").encode(), suffix=answer.get("suffix", "").encode())

    def _control(self, body: bytes) -> None:
        with _lock:
            if self.path == "/_control/script":
                _script.clear()
                _script.update(json.loads(body))
                _used.clear()
                _requests.clear()
                payload = b"{}"
            else:
                payload = json.dumps(_requests).encode()
        self._send(200, payload)

    do_GET = do_POST = _handle


class AuthStandin:
    """The server process, seen from the test."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, __file__], stdout=subprocess.PIPE, text=True)
        self.base_url = "http://127.0.0.1:" + self.proc.stdout.readline().strip()

    def _call(self, path: str, data=None):
        req = urllib.request.Request(self.base_url + path, data=None if data is None else json.dumps(data).encode())
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def script(self, routes: dict) -> None:
        self._call("/_control/script", routes)

    def requests(self) -> list:
        return self._call("/_control/requests")

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)


def free_port_url() -> str:
    """A local URL where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
