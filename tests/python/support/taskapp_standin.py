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

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.scripted_backend import ScriptedBackend, serve  # noqa: E402

TASK = {"task": {"id": "t1", "name": "Task one"}, "task_metadata": {"level": 1}}


class TaskApp:
    """The routes a test's script does not cover."""

    def handle(self, record: dict, body: bytes) -> dict:
        method, path = record["method"], record["path"]
        if method == "HEAD":
            return {"status": 405, "headers": [["Allow", "GET, POST"]]}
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

    def control(self, method: str, path: str, value) -> None:
        return None

    def reset(self) -> None:
        pass


class TaskAppStandin(ScriptedBackend):
    SERVER_SCRIPT = Path(__file__).resolve()


if __name__ == "__main__":
    serve(app=TaskApp())
