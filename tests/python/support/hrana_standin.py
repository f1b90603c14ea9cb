"""A stand-in libSQL server, run as its own process: Hrana over HTTP on top
of a SQLite file, on 127.0.0.1, HTTPS when given a certificate.

It speaks the pipeline endpoint ``POST /v2/pipeline`` (requests ``execute``,
``batch`` and ``close``, with batons for streams that stay open) and the
older ``POST /v1/execute`` and ``POST /v1/batch`` that the ``libsql-client``
package uses, which is how the stand-in's encoding of values, results,
batch conditions and errors is checked against a real client.

Every request must carry ``Authorization: Bearer {token}``; a wrong one gets
401. A plain-HTTP control port takes ``POST /fault`` with ``{"mode": m,
"count": n}`` (m: ``"500"`` answers an HTML error page, ``"stall"`` holds the
request for ``seconds``), ``GET /requests`` (method, path, headers, body of
each served request) and ``POST /reset``.
"""

from __future__ import annotations

import argparse
import base64
import json
import math
import secrets
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scripted_backend import QuietHandler, launch, serve_in_thread, stop_process  # noqa: E402

# ---------------------------------------------------------------------------
# Server side


class _State:
    def __init__(self, db_path: str, token: str) -> None:
        self.db_path = db_path
        self.token = token
        self.lock = threading.Lock()
        self.streams: dict[str, sqlite3.Connection] = {}
        self.faults: list[dict] = []
        self.requests: list[dict] = []

    def connect(self) -> sqlite3.Connection:
        conn = sqlite3.connect(self.db_path, isolation_level=None, check_same_thread=False, timeout=10)
        return conn

    def take_fault(self) -> Optional[dict]:
        with self.lock:
            if not self.faults:
                return None
            fault = self.faults[0]
            fault["count"] -= 1
            if fault["count"] <= 0:
                self.faults.pop(0)
            return fault


STATE: _State


class HranaError(Exception):
    def __init__(self, message: str, code: str = "UNKNOWN") -> None:
        super().__init__(message)
        self.message = message
        self.code = code


def value_from_proto(v: dict) -> Any:
    t = v.get("type")
    if t == "null":
        return None
    if t == "integer":
        return int(v["value"])
    if t == "float":
        return float(v["value"])
    if t == "text":
        return str(v["value"])
    if t == "blob":
        data = v["base64"]
        return base64.b64decode(data + "=" * (-len(data) % 4))
    raise HranaError(f"unknown value type {t!r}", "HRANA_PROTO_ERROR")


def value_to_proto(v: Any) -> dict:
    if v is None:
        return {"type": "null"}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        return {"type": "float", "value": v if math.isfinite(v) else None}
    if isinstance(v, str):
        return {"type": "text", "value": v}
    # Unpadded, as some servers send it: clients must take both forms.
    return {"type": "blob", "base64": base64.b64encode(bytes(v)).decode().rstrip("=")}


def execute_stmt(conn: sqlite3.Connection, stmt: dict) -> dict:
    sql = stmt.get("sql")
    if not isinstance(sql, str):
        raise HranaError("statement without sql", "HRANA_PROTO_ERROR")
    args = [value_from_proto(a) for a in stmt.get("args") or []]
    named = {a["name"][1:] if a["name"][:1] in ":@$" else a["name"]: value_from_proto(a["value"])
             for a in stmt.get("named_args") or []}
    if args and named:
        raise HranaError("positional and named arguments together", "ARGS_INVALID")
    try:
        cur = conn.execute(sql, named if named else args)
        rows = cur.fetchall() if stmt.get("want_rows", True) else []
    except sqlite3.Error as e:
        raise HranaError(str(e), "SQLITE_ERROR") from None
    cols = [{"name": d[0], "decltype": None} for d in (cur.description or [])]
    last = conn.execute("SELECT last_insert_rowid()").fetchone()[0]
    return {
        "cols": cols,
        "rows": [[value_to_proto(v) for v in row] for row in rows],
        "affected_row_count": max(cur.rowcount, 0),
        "last_insert_rowid": str(last),
    }


def eval_cond(cond: Optional[dict], results: list, errors: list) -> bool:
    if cond is None:
        return True
    t = cond["type"]
    if t == "ok":
        return results[cond["step"]] is not None
    if t == "error":
        return errors[cond["step"]] is not None
    if t == "not":
        return not eval_cond(cond["cond"], results, errors)
    if t == "and":
        return all(eval_cond(c, results, errors) for c in cond["conds"])
    if t == "or":
        return any(eval_cond(c, results, errors) for c in cond["conds"])
    raise HranaError(f"unknown condition {t!r}", "HRANA_PROTO_ERROR")


def run_batch(conn: sqlite3.Connection, batch: dict) -> dict:
    results: list = []
    errors: list = []
    for step in batch["steps"]:
        if not eval_cond(step.get("condition"), results, errors):
            results.append(None)
            errors.append(None)
            continue
        try:
            results.append(execute_stmt(conn, step["stmt"]))
            errors.append(None)
        except HranaError as e:
            results.append(None)
            errors.append({"message": e.message, "code": e.code})
    return {"step_results": results, "step_errors": errors}


class _Handler(QuietHandler):
    def _json(self, status: int, value: Any) -> None:
        self._reply(value, status)

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with STATE.lock:
            STATE.requests.append({"method": "POST", "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "body": body.decode("utf-8", "replace")})
        fault = STATE.take_fault()
        if fault and fault["mode"] == "stall":
            time.sleep(fault.get("seconds", 60))
        if fault and fault["mode"] == "500":
            self.send_body(500, b"<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html")
            return
        if self.headers.get("Authorization") != f"Bearer {STATE.token}":
            self._json(401, {"message": "Unauthorized: invalid or missing token"})
            return
        try:
            request = json.loads(body)
        except ValueError:
            self._json(400, {"message": "request body is not JSON"})
            return
        if self.path == "/v2/pipeline":
            self._pipeline(request)
        elif self.path == "/v1/execute":
            conn = STATE.connect()
            try:
                self._json(200, {"result": execute_stmt(conn, request["stmt"])})
            except HranaError as e:
                self._json(400, {"message": e.message, "code": e.code})
            finally:
                conn.close()
        elif self.path == "/v1/batch":
            conn = STATE.connect()
            try:
                self._json(200, {"result": run_batch(conn, request["batch"])})
            finally:
                conn.close()
        else:
            self._json(404, {"message": "not found"})

    def _pipeline(self, request: dict) -> None:
        baton = request.get("baton")
        with STATE.lock:
            conn = STATE.streams.pop(baton, None) if baton else None
        if baton and conn is None:
            self._json(400, {"message": "stream not found or expired"})
            return
        conn = conn or STATE.connect()
        results = []
        closed = False
        for req in request.get("requests", []):
            t = req.get("type")
            try:
                if t == "execute":
                    results.append({"type": "ok", "response": {"type": "execute",
                                                               "result": execute_stmt(conn, req["stmt"])}})
                elif t == "batch":
                    results.append({"type": "ok", "response": {"type": "batch",
                                                               "result": run_batch(conn, req["batch"])}})
                elif t == "close":
                    closed = True
                    results.append({"type": "ok", "response": {"type": "close"}})
                else:
                    raise HranaError(f"unknown request {t!r}", "HRANA_PROTO_ERROR")
            except HranaError as e:
                results.append({"type": "error", "error": {"message": e.message, "code": e.code}})
        new_baton = None
        if closed:
            conn.close()
        else:
            new_baton = secrets.token_hex(8)
            with STATE.lock:
                STATE.streams[new_baton] = conn
        self._json(200, {"baton": new_baton, "base_url": None, "results": results})


class _ControlHandler(QuietHandler):

    def do_GET(self) -> None:
        if self.path == "/requests":
            with STATE.lock:
                self._reply(list(STATE.requests))
        else:
            self.send_error(404)

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/fault":
            with STATE.lock:
                STATE.faults.append(body)
            self._reply({"ok": True})
        elif self.path == "/reset":
            with STATE.lock:
                STATE.faults.clear()
                STATE.requests.clear()
            self._reply({"ok": True})
        else:
            self.send_error(404)


def _serve(db_path: str, token: str, certfile: Optional[str]) -> None:
    global STATE
    STATE = _State(db_path, token)
    server = serve_in_thread(_Handler, certfile)
    control = serve_in_thread(_ControlHandler)
    print(json.dumps({"port": server.server_address[1], "control_port": control.server_address[1]}), flush=True)
    sys.stdin.read()  # ends with its parent


# ---------------------------------------------------------------------------
# Test side


class HranaStandin:
    def __init__(self, proc: subprocess.Popen, port: int, control_port: int, tls: bool, db_path: Path) -> None:
        self.proc = proc
        self.port = port
        self.control_port = control_port
        self.tls = tls
        self.db_path = db_path

    @classmethod
    def start(cls, db_path: Path, token: str, certfile: Optional[Path] = None) -> "HranaStandin":
        args = ["--db", str(db_path), "--token", token] + (["--certfile", str(certfile)] if certfile else [])
        proc, ports = launch(Path(__file__), args)
        return cls(proc, ports["port"], ports["control_port"], certfile is not None, db_path)

    def stop(self) -> None:
        stop_process(self.proc)

    def url(self, scheme: str = "https", host: str = "localhost") -> str:
        return f"{scheme}://{host}:{self.port}"

    def _control(self, path: str, value: Any = None) -> Any:
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", data=data,
                                     method="GET" if data is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def fault(self, mode: str, count: int = 1, **extra: Any) -> None:
        self._control("/fault", {"mode": mode, "count": count, **extra})

    def requests(self) -> list:
        return self._control("/requests")

    def reset(self) -> None:
        self._control("/reset", {})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--certfile")
    args = parser.parse_args()
    _serve(args.db, args.token, args.certfile)
