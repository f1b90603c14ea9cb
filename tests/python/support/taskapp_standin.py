"""A stand-in task app, run as its own process through the scripted backend.

It answers the task-app routes by default ("/health", "/info", "/task_info",
"/rollout", "/done" and "/env/{name}/{action}") and refuses HEAD with 405,
as many application servers do; a test's script replaces any route.
``TaskAppStandin.start()`` gives the scripted backend's handle (requests,
connection counts, scripting).
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.scripted_backend import STATE, ScriptedBackend, _ServedHandler, serve_main  # noqa: E402

TASK = {"task": {"id": "t1", "name": "Task one"}, "task_metadata": {"level": 1}}


class TaskAppHandler(_ServedHandler):
    def default_answer(self, record: dict, body: bytes) -> dict:
        method, path = record["method"], record["path"]
        if method == "GET" and path == "/health":
            return {"json": {"healthy": True, "version": "1.0"}}
        if method == "GET" and path == "/info":
            return {"json": {"service": {"name": "standin"}, "dataset": {"id": "d", "splits": ["train"]}}}
        if method == "GET" and path == "/task_info":
            return {"json": [TASK]}
        if method == "POST" and path == "/rollout":
            request = json.loads(body)
            return {
                "json": {
                    "trace_correlation_id": request["trace_correlation_id"],
                    "metrics": {"outcome_reward": 1.0, "details": {"seen_keys": list(request)}},
                    "inference_url": "http://127.0.0.1/v1?cid=" + request["trace_correlation_id"],
                }
            }
        if method == "POST" and path == "/done":
            return {"json": {"ok": True}}
        if method == "POST" and path.startswith("/env/"):
            return {"json": {"path": path, "payload": json.loads(body or b"null")}}
        return {"status": 404, "json": {"detail": "not found"}}

    def do_HEAD(self) -> None:
        # Recorded like any request; answered from the script, else 405.
        split = urlsplit(self.path)
        with STATE.lock:
            STATE.requests.append({
                "conn": self.server.conn_ids[self.connection], "method": "HEAD", "target": self.path,
                "path": split.path, "query": split.query, "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": "",
            })
        answer = STATE.next_answer(f"HEAD {split.path}") or {"status": 405, "headers": [["Allow", "GET, POST"]]}
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()


class TaskAppStandin(ScriptedBackend):
    @classmethod
    def start(cls) -> "TaskAppStandin":  # type: ignore[override]
        return super().start(program=Path(__file__))


if __name__ == "__main__":
    serve_main(TaskAppHandler)
