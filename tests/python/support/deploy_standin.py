"""A stand-in for the backend's container deployment routes, run as its own
process through the scripted backend (and meant to become routes of the
jobs backend stand-in later).

- ``POST /api/container/deployments`` reads the multipart upload and answers
  with a new deployment ("dep-1", "dep-2", ...) in status "building"; a
  body without exactly the parts ``spec_json`` and ``context`` is a 400.
- ``GET /api/container/deployments/{id}/status`` answers "ready",
  ``GET /api/container/deployments/{id}`` the deployment, and
  ``GET /api/container/deployments`` the list of uploads so far.

A test's script replaces any of them (status sequences, errors, 429s);
``multipart_parts`` reads an upload back from the recorded request.
"""

from __future__ import annotations

import email.parser
import json
import email.policy
import sys
import threading
from pathlib import Path
from urllib.parse import unquote

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.scripted_backend import ScriptedBackend, serve  # noqa: E402

BASE = "/api/container/deployments"
_LOCK = threading.Lock()
_DEPLOYMENTS: list[dict] = []


def multipart_parts(content_type: str, body: bytes) -> list[dict]:
    """Name, file name, content type and raw bytes of each part, in order."""
    raw = b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
    return [
        {
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part["Content-Type"],
            "data": part.get_payload(decode=True) or b"",
        }
        for part in msg.iter_parts()
    ]


def _info(dep: dict) -> dict:
    return {
        "deployment_id": dep["id"],
        "name": dep["name"],
        "status": "ready",
        "provider": "standin",
        "container_url": f"https://{dep['id']}.containers.example",
        "created_at": "2026-01-01T00:00:00Z",
    }


class DeployApp:
    """The deployment routes a test's script does not cover."""

    def control(self, method: str, path: str, value) -> None:
        return None

    def reset(self) -> None:
        pass

    def handle(self, record: dict, body: bytes) -> dict:
        method, path = record["method"], record["path"]
        if method == "POST" and path == BASE:
            ctype = next((v for k, v in record["headers"] if k.lower() == "content-type"), "")
            parts = multipart_parts(ctype, body) if ctype.startswith("multipart/form-data") else []
            if [p["name"] for p in parts] != ["spec_json", "context"]:
                return {"status": 400, "json": {"detail": "expected spec_json and context"}}
            spec = json.loads(parts[0]["data"])
            with _LOCK:
                dep = {"id": f"dep-{len(_DEPLOYMENTS) + 1}", "name": spec["name"]}
                _DEPLOYMENTS.append(dep)
            return {"json": {"deployment_id": dep["id"], "status": "building",
                             "container_url": f"https://{dep['id']}.containers.example"}}
        if method == "GET" and path == BASE:
            with _LOCK:
                return {"json": [_info(d) for d in _DEPLOYMENTS]}
        if method == "GET" and path.startswith(BASE + "/"):
            rest = path[len(BASE) + 1:]
            status = rest.endswith("/status")
            dep_id = unquote(rest[: -len("/status")] if status else rest)
            with _LOCK:
                dep = next((d for d in _DEPLOYMENTS if d["id"] == dep_id), None)
            if dep is None:
                return {"status": 404, "json": {"detail": "no such deployment"}}
            if status:
                return {"json": {"deployment_id": dep_id, "status": "ready", "provider": "standin"}}
            return {"json": _info(dep)}
        return {"status": 404, "json": {"detail": "not found"}}


class DeployStandin(ScriptedBackend):
    SERVER_SCRIPT = Path(__file__).resolve()

    def uploads(self) -> list[list[dict]]:
        """The multipart parts of every upload seen since the last reset."""
        out = []
        for r in self.requests():
            if r["method"] == "POST" and r["path"] == BASE:
                out.append(multipart_parts(r["header_map"].get("content-type", ""), r["body"]))
        return out


if __name__ == "__main__":
    serve(app=DeployApp())
