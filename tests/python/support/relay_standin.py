"""A scripted stand-in for the relay, run as its own process.

The relay agent's blocking calls keep the interpreter lock, so the relay a
test talks to never lives in the pytest process. ``RelayStandin.start()``
runs this file; it serves WebSocket (the ``websockets`` package; TLS when
given a certificate) on one port, a raw TCP listener for misbehaviour that
a WebSocket library will not produce on another, and a plain-HTTP control
port:

- ``POST /script`` replaces the script, an object with
  ``upgrade``: answers to successive opening handshakes, each ``{"status":
  101}`` (accept, the default) or another status with an optional
  ``body``; the last one repeats.
  ``on_attach``: for successive accepted connections, the actions taken
  once the agent's first frame (ATTACH) has arrived; the last one repeats.
  The default is ``[{"json": {"type": "ATTACH_ACK"}}]``.
  ``raw``: what the raw listener does: ``"hang"`` (accept the connection and
  never answer) or ``"deaf"`` (complete the upgrade, acknowledge ATTACH,
  then read and ignore everything, a close frame included).
- ``POST /send`` ``{"actions": [...], "conn": n}`` takes actions on
  connection ``n`` (default: the latest).
- ``GET /log``: every connection with its arrival time ``t``
  (``time.monotonic()``, comparable across processes), handshake ``target``
  and ``headers``, the ``status`` answered, when it ``ended``, and its
  ``frames`` (``dir`` "in" or "out", ``kind``, ``data``: text as it was
  sent, other payloads in base64, ``t``).
- ``POST /reset`` forgets the script and the log.

An action is one of ``{"json": value}`` (sent as compact JSON text),
``{"text": str}``, ``{"binary_b64": str}``, ``{"ping": str}``,
``{"pong": str}``, ``{"close": code, "reason": str}``, ``{"drop": true}``
(the TCP connection is cut without a close frame) or ``{"sleep": s}``.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import json
import ssl
import sys
import threading
import time
from http.server import ThreadingHTTPServer
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scripted_backend import QuietHandler, ScriptedBackend, launch  # noqa: E402

ACK = {"json": {"type": "ATTACH_ACK"}}

# ---------------------------------------------------------------------------
# Server side (runs in the child process)


class _State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        self.script: dict = {}
        self.upgrades = 0
        self.attaches = 0
        self.conns: list[dict] = []
        self.live: dict[int, Any] = {}

    def pick(self, key: str, i: int, default: Any) -> Any:
        answers = self.script.get(key) or [default]
        return answers[min(i, len(answers) - 1)]


STATE = _State()
LOOP: Optional[asyncio.AbstractEventLoop] = None


def _frame(conn: dict, direction: str, kind: str, data: Any) -> None:
    if isinstance(data, (bytes, bytearray)):
        data = base64.b64encode(bytes(data)).decode()
    with STATE.lock:
        conn["frames"].append({"t": time.monotonic(), "dir": direction, "kind": kind, "data": data})


async def _act(ws: Any, conn: dict, action: dict) -> None:
    if "json" in action:
        text = json.dumps(action["json"], separators=(",", ":"), ensure_ascii=False)
        await ws.send(text)
        _frame(conn, "out", "text", text)
    elif "text" in action:
        await ws.send(action["text"])
        _frame(conn, "out", "text", action["text"])
    elif "binary_b64" in action:
        data = base64.b64decode(action["binary_b64"])
        await ws.send(data)
        _frame(conn, "out", "binary", data)
    elif "ping" in action:
        data = action["ping"].encode()
        _frame(conn, "out", "ping", data)
        pong = await ws.ping(data)
        try:
            await asyncio.wait_for(pong, 5)
            _frame(conn, "in", "pong", data)
        except (asyncio.TimeoutError, Exception):  # noqa: BLE001 - no answer is logged as none
            pass
    elif "pong" in action:
        await ws.pong(action["pong"].encode())
        _frame(conn, "out", "pong", action["pong"].encode())
    elif "close" in action:
        _frame(conn, "out", "close", action.get("reason", ""))
        await ws.close(action["close"], action.get("reason", ""))
    elif "drop" in action:
        _frame(conn, "out", "drop", "")
        ws.transport.abort()
    elif "sleep" in action:
        await asyncio.sleep(action["sleep"])


def _process_request(connection: Any, request: Any) -> Any:
    with STATE.lock:
        i = STATE.upgrades
        STATE.upgrades += 1
        answer = STATE.pick("upgrade", i, {"status": 101})
        conn = {"n": len(STATE.conns), "t": time.monotonic(), "target": request.path,
                "headers": [[k, v] for k, v in request.headers.raw_items()],
                "status": answer.get("status", 101), "frames": [], "ended": None}
        STATE.conns.append(conn)
    connection.orvan_conn = conn
    if conn["status"] != 101:
        conn["ended"] = time.monotonic()
        return connection.respond(conn["status"], answer.get("body", ""))
    return None


async def _handler(ws: Any) -> None:
    conn = ws.orvan_conn
    with STATE.lock:
        STATE.live[conn["n"]] = ws
    try:
        first = await ws.recv()
        _frame(conn, "in", "text" if isinstance(first, str) else "binary", first)
        with STATE.lock:
            i = STATE.attaches
            STATE.attaches += 1
            actions = STATE.pick("on_attach", i, [ACK])
        for action in actions:
            await _act(ws, conn, action)
        async for message in ws:
            _frame(conn, "in", "text" if isinstance(message, str) else "binary", message)
    except Exception:  # noqa: BLE001 - the agent went away; the log says how far it got
        pass
    finally:
        with STATE.lock:
            conn["ended"] = time.monotonic()
            conn["close_code"] = ws.close_code
            STATE.live.pop(conn["n"], None)


# -- the raw listener: what a WebSocket library would not do --------------

def _accept_key(key: str) -> str:
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


def _text_frame(text: str) -> bytes:
    data = text.encode()
    assert len(data) < 126
    return bytes([0x81, len(data)]) + data


async def _raw_client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    with STATE.lock:
        mode = STATE.script.get("raw", "hang")
        conn = {"n": len(STATE.conns), "t": time.monotonic(), "target": None, "headers": [], "status": None,
                "frames": [], "ended": None, "raw": mode}
        STATE.conns.append(conn)
    try:
        if mode == "deaf":
            head = await reader.readuntil(b"\r\n\r\n")
            key = next(line.split(b":", 1)[1].strip().decode() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + _accept_key(key).encode() + b"\r\n\r\n")
            await writer.drain()
            await reader.read(65536)  # ATTACH (whatever arrives first)
            writer.write(_text_frame('{"type":"ATTACH_ACK"}'))
            await writer.drain()
        while await reader.read(65536):
            pass
    except (OSError, asyncio.IncompleteReadError, StopIteration):
        pass
    finally:
        conn["ended"] = time.monotonic()
        writer.close()


# -- control --------------------------------------------------------------

class _Control(QuietHandler):
    def do_GET(self) -> None:
        if self.path == "/log":
            with STATE.lock:
                self._reply(json.loads(json.dumps(STATE.conns)))
        else:
            self.send_error(404)

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"null")
        if self.path == "/script":
            with STATE.lock:
                STATE.script = body
            self._reply({"ok": True})
        elif self.path == "/reset":
            with STATE.lock:
                STATE.reset()
            self._reply({"ok": True})
        elif self.path == "/send":
            with STATE.lock:
                n = body.get("conn", max(STATE.live) if STATE.live else -1)
                ws = STATE.live.get(n)
                conn = STATE.conns[n] if 0 <= n < len(STATE.conns) else None
            if ws is None:
                self._reply({"ok": False}, 404)
                return

            async def run() -> None:
                for action in body["actions"]:
                    await _act(ws, conn, action)

            asyncio.run_coroutine_threadsafe(run(), LOOP).result(timeout=30)
            self._reply({"ok": True})
        else:
            self.send_error(404)


async def _main(certfile: Optional[str]) -> None:
    import websockets.asyncio.server as wss

    global LOOP
    LOOP = asyncio.get_running_loop()
    tls = None
    if certfile:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(certfile)
    server = await wss.serve(_handler, "127.0.0.1", 0, process_request=_process_request, ssl=tls,
                             compression=None, max_size=None, ping_interval=None, close_timeout=2)
    raw = await asyncio.start_server(_raw_client, "127.0.0.1", 0)
    control = ThreadingHTTPServer(("127.0.0.1", 0), _Control)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.sockets[0].getsockname()[1], "raw_port": raw.sockets[0].getsockname()[1],
                      "control_port": control.server_address[1]}), flush=True)
    # Ends with its parent: the test closes our stdin.
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


# ---------------------------------------------------------------------------
# Test side


class RelayStandin(ScriptedBackend):
    """Handle of a running stand-in relay (the control requests are the
    scripted backend's)."""

    SERVER_SCRIPT = Path(__file__).resolve()

    def __init__(self, proc: Any, ports: dict, tls: bool) -> None:
        super().__init__(proc, ports["port"], ports["control_port"], tls)
        self.raw_port = ports["raw_port"]

    @classmethod
    def start(cls, certfile: Optional[Path] = None) -> "RelayStandin":
        proc, ports = launch(cls.SERVER_SCRIPT, ["--certfile", str(certfile)] if certfile else [])
        return cls(proc, ports, certfile is not None)

    def url(self, path: str = "/agent") -> str:
        if self.tls:
            return f"wss://localhost:{self.port}{path}"
        return f"ws://127.0.0.1:{self.port}{path}"

    def raw_url(self) -> str:
        return f"ws://127.0.0.1:{self.raw_port}/agent"

    def script(self, **script: Any) -> None:
        self._control("/script", script)

    def log(self) -> list:
        return self._control("/log")

    def send(self, *actions: dict, conn: Optional[int] = None) -> None:
        body: dict = {"actions": list(actions)}
        if conn is not None:
            body["conn"] = conn
        self._control("/send", body)

    def frames(self, conn: int = -1, direction: str = "in") -> list:
        """The frames of one connection (default: the latest) in one
        direction, text frames as they were sent."""
        log = self.log()
        if not log:
            return []
        return [f for f in log[conn]["frames"] if f["dir"] == direction]

    def messages(self, conn: int = -1, rid: Optional[str] = None) -> list:
        """The agent's text frames after ATTACH, parsed, optionally those of
        one request."""
        out = [json.loads(f["data"]) for f in self.frames(conn)[1:] if f["kind"] == "text"]
        return [m for m in out if rid is None or m.get("rid") == rid]


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--certfile")
    args = parser.parse_args()
    asyncio.run(_main(args.certfile))
