"""A scripted stand-in for the backend, run as its own process.

The blocking calls of the native module keep the interpreter lock, so the
server a test talks to must never live in the pytest process. Start it with
``ScriptedBackend.start()``; it serves plain HTTP, or HTTPS when given a
certificate, and answers from a script that the test sets through a separate
plain-HTTP control port:

- ``POST /script`` with ``{"METHOD /path": [answer, ...]}`` replaces the
  script. Answers for one route are used in order; the last one repeats.
  An answer is an object with ``status`` (default 200), ``headers`` (list of
  [name, value]), one of ``json`` / ``body`` (text) / ``body_b64`` /
  ``echo`` (true: a JSON description of the request) / ``chunks``,
  ``repeat`` (the body is that many copies of the given one), and ``delay``
  (seconds before answering) or ``cut_after`` (bytes of the body sent before
  the connection is closed). ``raw`` (text, sent as Latin-1 bytes) replaces
  the whole answer and is followed by closing the connection. ``chunks`` is a list of pieces
  (``{"text": ...}`` or ``{"b64": ...}``, each with an optional ``delay``
  before it) sent with chunked transfer encoding; then ``hold`` seconds pass
  with the connection open, and ``end`` says how the body ends: ``"finish"``
  (the default, the last chunk) or ``"close"`` (the connection is dropped
  mid-body). A request without a route goes to the server's app, if it has
  one, and is echoed otherwise. HEAD is answered like any method, without
  the body.
- ``GET /requests``: every request seen since the last reset (control
  requests excluded), each with its connection number and its arrival time
  ``t`` (``time.monotonic()``, comparable across processes).
- ``GET /stats``: ``{"accepted": n}``, connections accepted on the served port.
- ``POST /reset``: forgets the script, the requests and the counter (and
  resets the app).
- Any other control path goes to the app's ``control(method, path, value)``.

A server script may reuse all of this with an app of its own (an object
with ``handle(record, body)``, returning an answer or None, and
``control(...)`` and ``reset()``): see ``standin_backend.py``.
"""

from __future__ import annotations

import argparse
import base64
import email.parser
import email.policy
import json
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Optional
from urllib.parse import urlsplit

# ---------------------------------------------------------------------------
# Server side (runs in the child process)


class _State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.script: dict[str, list[dict]] = {}
        self.used: dict[str, int] = {}
        self.requests: list[dict] = []
        self.accepted = 0
        self.app: Any = None

    def reset(self) -> None:
        with self.lock:
            self.script = {}
            self.used = {}
            self.requests = []
            self.accepted = 0
        if self.app is not None:
            self.app.reset()

    def next_answer(self, route: str) -> Optional[dict]:
        with self.lock:
            answers = self.script.get(route)
            if not answers:
                return None
            i = self.used.get(route, 0)
            self.used[route] = i + 1
            return answers[min(i, len(answers) - 1)]


STATE = _State()


def _form_parts(content_type: str, body: bytes) -> list[dict]:
    raw = b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
    parts = []
    for part in msg.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append(
            {
                "name": part.get_param("name", header="content-disposition"),
                "filename": part.get_filename(),
                "content_type": part["Content-Type"],
                "data": data.decode("utf-8", "replace"),
            }
        )
    return parts


def _describe(record: dict, body: bytes) -> dict:
    out = dict(record)
    out.pop("body_b64", None)
    out["body"] = body.decode("utf-8", "replace")
    try:
        out["json"] = json.loads(body) if body else None
    except ValueError:
        out["json"] = None
    ctype = next((v for k, v in record["headers"] if k.lower() == "content-type"), "")
    out["form"] = _form_parts(ctype, body) if ctype.startswith("multipart/form-data") else None
    return out


class _ServedHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - base signature
        pass

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self) -> None:
        body = self._read_body()
        split = urlsplit(self.path)
        record = {
            "conn": self.server.conn_ids[self.connection],
            "t": time.monotonic(),
            "method": self.command,
            "target": self.path,
            "path": split.path,
            "query": split.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
        }
        with STATE.lock:
            STATE.requests.append(record)
        answer = STATE.next_answer(f"{self.command} {split.path}")
        if answer is None and STATE.app is not None:
            answer = STATE.app.handle(record, body)
        answer = answer or {"echo": True}
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if "raw" in answer:
            self.wfile.write(answer["raw"].encode("latin-1"))
            self.wfile.flush()
            self.close_connection = True
            return
        headers = [tuple(h) for h in answer.get("headers", [])]
        if answer.get("echo"):
            payload = json.dumps(_describe(record, body)).encode()
            headers.append(("Content-Type", "application/json"))
        elif "json" in answer:
            payload = json.dumps(answer["json"]).encode()
            headers.append(("Content-Type", "application/json"))
        elif "body_b64" in answer:
            payload = base64.b64decode(answer["body_b64"])
        else:
            payload = answer.get("body", "").encode()
        payload *= answer.get("repeat", 1)
        status = answer.get("status", 200)
        if "chunks" in answer:
            self._send_chunks(status, headers, answer)
            return
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if "cut_after" in answer:
            # Announce the whole body, send only its start, then hang up.
            self.wfile.write(payload[: answer["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(payload)

    def _send_chunks(self, status: int, headers: list, answer: dict) -> None:
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in answer["chunks"]:
                if piece.get("delay"):
                    time.sleep(piece["delay"])
                data = base64.b64decode(piece["b64"]) if "b64" in piece else piece.get("text", "").encode()
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
            if answer.get("hold"):
                time.sleep(answer["hold"])
            if answer.get("end", "finish") == "close":
                self.close_connection = True
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:  # the client went away
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle
    # Methods are case-sensitive tokens: a client may send "get" as written.
    do_get = do_post = _handle


class _ServedServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, handler, tls: Optional[ssl.SSLContext]) -> None:
        super().__init__(addr, handler)
        self.tls = tls
        self.conn_ids: dict[Any, int] = {}

    def get_request(self):
        sock, addr = self.socket.accept()
        with STATE.lock:
            STATE.accepted += 1
            n = STATE.accepted
        if self.tls is not None:
            # The handshake runs in the handler thread (setup), not here.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        self.conn_ids[sock] = n
        return sock, addr

    def finish_request(self, request, client_address) -> None:
        try:
            if self.tls is not None:
                request.do_handshake()
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass
        finally:
            self.conn_ids.pop(request, None)


class QuietHandler(BaseHTTPRequestHandler):
    """A request handler of the stand-in servers: logs nothing, answers with
    a whole body."""

    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - base signature
        pass

    def send_body(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _reply(self, value: Any, status: int = 200) -> None:
        self.send_body(status, json.dumps(value).encode(), "application/json")


class _ControlHandler(QuietHandler):

    def do_GET(self) -> None:
        if self.path == "/requests":
            with STATE.lock:
                self._reply(list(STATE.requests))
        elif self.path == "/stats":
            with STATE.lock:
                self._reply({"accepted": STATE.accepted})
        else:
            self._app_control("GET", None)

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/script":
            script = json.loads(body)
            with STATE.lock:
                STATE.script = script
                STATE.used = {}
            self._reply({"ok": True})
        elif self.path == "/reset":
            STATE.reset()
            self._reply({"ok": True})
        else:
            self._app_control("POST", json.loads(body) if body else None)

    def _app_control(self, method: str, value: Any) -> None:
        result = STATE.app.control(method, self.path, value) if STATE.app is not None else None
        if result is None:
            self.send_error(404)
        else:
            self._reply(result)


def serve(app: Any = None) -> None:
    """The server process's entry: serves until stdin closes, with the
    certificate the command line names, if any; `app` answers what the
    script does not."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--certfile")
    parser.add_argument("--keyfile")
    args = parser.parse_args()
    STATE.app = app
    _serve(args.certfile, args.keyfile)


def _serve(certfile: Optional[str], keyfile: Optional[str]) -> None:
    tls = None
    if certfile:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(certfile, keyfile)
    served = _ServedServer(("127.0.0.1", 0), _ServedHandler, tls)
    control = ThreadingHTTPServer(("127.0.0.1", 0), _ControlHandler)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()
    threading.Thread(target=served.serve_forever, daemon=True).start()
    print(json.dumps({"port": served.server_address[1], "control_port": control.server_address[1]}), flush=True)
    # Ends with its parent: the test closes our stdin.
    sys.stdin.read()


# ---------------------------------------------------------------------------
# Test side


class ScriptedBackend:
    """Handle of a running backend process."""

    def __init__(self, proc: subprocess.Popen, port: int, control_port: int, tls: bool) -> None:
        self.proc = proc
        self.port = port
        self.control_port = control_port
        self.tls = tls

    # The server script this handle starts.
    SERVER_SCRIPT = Path(__file__).resolve()

    @classmethod
    def start(cls, certfile: Optional[Path] = None, keyfile: Optional[Path] = None) -> "ScriptedBackend":
        args = ["--certfile", str(certfile), "--keyfile", str(keyfile)] if certfile else []
        proc, ports = launch(cls.SERVER_SCRIPT, args)
        return cls(proc, ports["port"], ports["control_port"], certfile is not None)

    def stop(self) -> None:
        stop_process(self.proc)

    @property
    def base_url(self) -> str:
        scheme = "https" if self.tls else "http"
        host = "localhost" if self.tls else "127.0.0.1"
        return f"{scheme}://{host}:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    def control(self, path: str, value: Any = None) -> Any:
        """A request to the control port: GET without a value, POST with one."""
        return self._control(path, value)

    def _control(self, path: str, value: Any = None) -> Any:
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.control_port}{path}", data=data, method="GET" if data is None else "POST"
        )
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def reset(self) -> None:
        self._control("/reset", {})

    def script(self, routes: dict[str, list[dict]]) -> None:
        self._control("/script", routes)

    def requests(self) -> list[dict]:
        out = self._control("/requests")
        for r in out:
            r["body"] = base64.b64decode(r.pop("body_b64"))
            r["header_map"] = {k.lower(): v for k, v in r["headers"]}
        return out

    def accepted(self) -> int:
        return self._control("/stats")["accepted"]


def serve_in_thread(handler, certfile: Optional[str] = None) -> ThreadingHTTPServer:
    """A threaded server of `handler` on a free port of 127.0.0.1, speaking
    TLS with the key and certificate in `certfile` when one is given, served
    from a daemon thread."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if certfile:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def launch(script: Path, args: list) -> tuple:
    """Starts a stand-in server script as its own process; it prints one JSON
    line with its ports and ends when its standard input closes."""
    proc = subprocess.Popen([sys.executable, str(script), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise RuntimeError(f"{script.name} did not start")
    return proc, json.loads(line)


def stop_process(proc: subprocess.Popen) -> None:
    proc.stdin.close()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def write_tls_material(directory: Path) -> Path:
    """A throw-away CA (``ca.pem``) and a key and certificate for localhost
    and 127.0.0.1 (``server.pem``) written into `directory`, which is
    returned."""
    import trustme

    ca = trustme.CA()
    ca.issue_cert("localhost", "127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(directory / "server.pem"))
    ca.cert_pem.write_to_path(str(directory / "ca.pem"))
    return directory


def free_port() -> int:
    """A local port that nothing listens on (for refused connections)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    serve()
