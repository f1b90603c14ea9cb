"""A stand-in libSQL server, run as its own process: Hrana over HTTP on top
of a SQLite file, on 127.0.0.1, HTTPS when given a certificate.

It speaks the pipeline endpoint ``POST /v2/pipeline`` (requests ``execute``,
``batch`` and ``close``, with batons for streams that stay open) and the
older ``POST /v1/execute`` and ``POST /v1/batch`` that the ``libsql-client``
package uses, which is how the stand-in's encoding of values, results,
batch conditions and errors is checked against a real client.

It is as strict as a real server about the request's shape: integers only
as decimal strings, floats only as JSON numbers, blobs only as valid
base64, every statement with its SQL, batch conditions only on earlier
steps. A request that breaks one of these is refused whole (HTTP 400,
nothing of it executed); SQL errors are reported per statement or step.

Every request must carry ``Authorization: Bearer {token}``; a wrong one gets
401. A plain-HTTP control port takes ``POST /fault`` with ``{"mode": m,
"count": n}`` (m: ``"500"`` answers an HTML error page, ``"said"`` answers
``status`` (500 by default) with ``{"message": message}``, ``"stall"`` holds the
request for ``seconds``, ``"commit"`` refuses the next statement that would
commit a transaction, COMMIT, END or RELEASE, with ``code``
``"SQLITE_BUSY"``, the default, leaving the transaction open as SQLite does,
or ``"SQLITE_FULL"``, rolling it back first as SQLite does after a failed
write; ``"flood"`` answers 200 with about ``bytes`` bytes of empty arrays
where ``shape`` says: ``"results"`` in the answer's results, ``"steps"``
in the batch's step results, ``"rows"`` in the rows of its first
statement, as a broken or hostile server might), ``GET /requests`` (method, path, headers, body of each served
request) and ``POST /reset``.
"""

from __future__ import annotations

import argparse
import base64
import json
import math
import re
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

    def take_fault(self, modes: tuple) -> Optional[dict]:
        with self.lock:
            for i, fault in enumerate(self.faults):
                if fault.get("mode") not in modes:
                    continue
                fault["count"] = fault.get("count", 1) - 1
                if fault["count"] <= 0:
                    self.faults.pop(i)
                return fault
            return None


STATE: _State


class HranaError(Exception):
    def __init__(self, message: str, code: str = "UNKNOWN") -> None:
        super().__init__(message)
        self.message = message
        self.code = code


class ProtoError(Exception):
    """A request of the wrong shape: refused whole, as a real server does."""


_INTEGER = re.compile(r"[+-]?[0-9]+")
_BASE64 = re.compile(r"[A-Za-z0-9+/]*={0,2}")
_I64 = (-(2**63), 2**63 - 1)


def check_value(v: Any) -> None:
    if not isinstance(v, dict):
        raise ProtoError("value is not an object")
    t = v.get("type")
    if t == "null":
        return
    if t == "integer":
        value = v.get("value")
        if not isinstance(value, str) or not _INTEGER.fullmatch(value) or not _I64[0] <= int(value) <= _I64[1]:
            raise ProtoError(f"integer value must be a decimal string of a 64-bit integer, got {value!r}")
        return
    if t == "float":
        value = v.get("value")
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ProtoError(f"float value must be a number, got {value!r}")
        return
    if t == "text":
        if not isinstance(v.get("value"), str):
            raise ProtoError("text value must be a string")
        return
    if t == "blob":
        data = v.get("base64")
        # Padded or not, as servers and clients differ there; nothing else.
        if (not isinstance(data, str) or not _BASE64.fullmatch(data) or len(data.rstrip("=")) % 4 == 1
                or ("=" in data and len(data) % 4 != 0)):
            raise ProtoError("blob value must be base64")
        try:
            base64.b64decode(data + "=" * (-len(data) % 4), validate=True)
        except ValueError:
            raise ProtoError("blob value must be base64") from None
        return
    raise ProtoError(f"unknown value type {t!r}")


def check_stmt(stmt: Any) -> None:
    if not isinstance(stmt, dict) or not isinstance(stmt.get("sql"), str):
        raise ProtoError("statement without sql")
    args = stmt.get("args", [])
    named = stmt.get("named_args", [])
    if not isinstance(args, list) or not isinstance(named, list):
        raise ProtoError("arguments must be lists")
    for a in args:
        check_value(a)
    for a in named:
        if not isinstance(a, dict) or not isinstance(a.get("name"), str):
            raise ProtoError("named argument without a name")
        check_value(a.get("value"))
    if not isinstance(stmt.get("want_rows", True), bool):
        raise ProtoError("want_rows must be a bool")


def check_cond(cond: Any, step: int) -> None:
    if not isinstance(cond, dict):
        raise ProtoError("condition is not an object")
    t = cond.get("type")
    if t in ("ok", "error"):
        ref = cond.get("step")
        if isinstance(ref, bool) or not isinstance(ref, int) or not 0 <= ref < step:
            raise ProtoError(f"condition of step {step} refers to step {ref!r}, which is not before it")
    elif t == "not":
        check_cond(cond.get("cond"), step)
    elif t in ("and", "or"):
        conds = cond.get("conds")
        if not isinstance(conds, list):
            raise ProtoError("conds must be a list")
        for c in conds:
            check_cond(c, step)
    else:
        raise ProtoError(f"unknown condition {t!r}")


def check_batch(batch: Any) -> None:
    if not isinstance(batch, dict) or not isinstance(batch.get("steps"), list):
        raise ProtoError("batch without steps")
    for i, step in enumerate(batch["steps"]):
        if not isinstance(step, dict):
            raise ProtoError("step is not an object")
        check_stmt(step.get("stmt"))
        if step.get("condition") is not None:
            check_cond(step["condition"], i)


def check_pipeline(request: Any) -> None:
    if not isinstance(request, dict) or not isinstance(request.get("requests"), list):
        raise ProtoError("pipeline without requests")
    if request.get("baton") is not None and not isinstance(request["baton"], str):
        raise ProtoError("baton must be a string")
    for req in request["requests"]:
        t = req.get("type") if isinstance(req, dict) else None
        if t == "execute":
            check_stmt(req.get("stmt"))
        elif t == "batch":
            check_batch(req.get("batch"))
        elif t != "close":
            raise ProtoError(f"unknown request {t!r}")


def value_from_proto(v: dict) -> Any:
    t = v["type"]
    if t == "null":
        return None
    if t == "integer":
        return int(v["value"])
    if t == "float":
        return float(v["value"])
    if t == "text":
        return v["value"]
    data = v["base64"]
    return base64.b64decode(data + "=" * (-len(data) % 4))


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


_COMMITS = ("COMMIT", "END", "RELEASE")


def fail_commit(conn: sqlite3.Connection, sql: str) -> None:
    """Refuses a statement that would commit, when a commit fault is due."""
    words = sql.strip().split(None, 1)
    if not words or words[0].rstrip(";").upper() not in _COMMITS:
        return
    fault = STATE.take_fault(("commit",))
    if fault is None:
        return
    code = fault.get("code", "SQLITE_BUSY")
    if code == "SQLITE_FULL":
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise HranaError("database or disk is full", code)
    raise HranaError("database is locked", code)


def execute_stmt(conn: sqlite3.Connection, stmt: dict) -> dict:
    sql = stmt["sql"]
    fail_commit(conn, sql)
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
    return any(eval_cond(c, results, errors) for c in cond["conds"])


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


def flood(fault: dict, request: bytes) -> bytes:
    """A well-formed JSON answer of about fault["bytes"] bytes, mostly empty
    arrays where no libSQL server puts them."""
    steps = len(json.loads(request)["requests"][0]["batch"]["steps"])
    pad = b"[]," * (int(fault["bytes"]) // 3) + b"[]"
    shape = fault.get("shape", "results")
    if shape == "results":
        return b'{"results":[' + pad + b"]}"
    if shape == "steps":
        step_results = pad
    else:  # the rows of the second step (the first statement of a transaction); the others empty
        empty = b'{"cols":[],"rows":[]}'
        step_results = b",".join([empty, b'{"cols":[{"name":"a"}],"rows":[' + pad + b"]}"] + [empty] * (steps - 2))
    step_errors = b",".join([b"null"] * steps)
    return (b'{"baton":null,"results":[{"type":"ok","response":{"type":"batch","result":{"step_results":['
            + step_results + b'],"step_errors":[' + step_errors + b']}}},{"type":"ok","response":{"type":"close"}}]}')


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
        fault = STATE.take_fault(("500", "said", "stall", "flood"))
        if fault and fault["mode"] == "said":
            self._json(int(fault.get("status", 500)), {"message": fault["message"]})
            return
        if fault and fault["mode"] == "flood":
            self.send_body(200, flood(fault, body), "application/json")
            return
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
        try:
            if self.path == "/v2/pipeline":
                check_pipeline(request)
            elif self.path == "/v1/execute":
                check_stmt(request.get("stmt") if isinstance(request, dict) else None)
            elif self.path == "/v1/batch":
                check_batch(request.get("batch") if isinstance(request, dict) else None)
        except ProtoError as e:
            self._json(400, {"message": str(e), "code": "HRANA_PROTO_ERROR"})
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
                else:
                    closed = True
                    results.append({"type": "ok", "response": {"type": "close"}})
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
    def __init__(self, proc: subprocess.Popen, port: int, control_port: int, tls: bool, db_path: Path,
                 token: str) -> None:
        self.proc = proc
        self.port = port
        self.control_port = control_port
        self.tls = tls
        self.db_path = db_path
        self.token = token

    @classmethod
    def start(cls, db_path: Path, token: str, certfile: Optional[Path] = None) -> "HranaStandin":
        args = ["--db", str(db_path), "--token", token] + (["--certfile", str(certfile)] if certfile else [])
        proc, ports = launch(Path(__file__), args)
        return cls(proc, ports["port"], ports["control_port"], certfile is not None, db_path, token)

    def post(self, value: Any, path: str = "/v2/pipeline", cafile: Optional[Path] = None) -> tuple:
        """Sends a request of the test's own making: (status, answer)."""
        import ssl
        import urllib.error

        ctx = ssl.create_default_context(cafile=str(cafile)) if self.tls else None
        req = urllib.request.Request(f"{self.url('https' if self.tls else 'http', 'localhost')}{path}",
                                     data=json.dumps(value).encode(), method="POST",
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10, context=ctx) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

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
