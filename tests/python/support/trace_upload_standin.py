"""A stand-in object store for trace uploads, run as its own process on
127.0.0.1 (plain HTTP, or HTTPS when given a certificate).

It accepts ``PUT /{key}?expires=..&sig=..`` only when the query's signature
matches the path and expiry (the test side presigns URLs with the shared
secret, so a client that re-encodes the URL fails), the request carries no
``Authorization`` header (a presigned URL is the credential) and its
``Content-Type`` is the one the URL was granted for. Accepted bodies are
kept; ``GET /_objects`` on the same port lists what was stored and every
refusal.

The backend side of the exchange (POST /v1/traces/upload-url) is played by
the scripted backend (scripted_backend.py), scripted with ``grant()``.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import json
import ssl
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Optional
from urllib.parse import parse_qs, quote, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scripted_backend import QuietHandler, launch, serve_in_thread, stop_process  # noqa: E402

SECRET = b"stand-in presigning secret"


def signature(path: str, expires: str, content_type: str) -> str:
    msg = f"{path}\n{expires}\n{content_type}".encode()
    return hmac.new(SECRET, msg, hashlib.sha256).hexdigest()


class _Store:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.objects: list[dict] = []
        self.refused: list[dict] = []


STORE = _Store()


class _Handler(QuietHandler):
    def do_GET(self) -> None:
        if self.path == "/_objects":
            with STORE.lock:
                self._reply({"objects": STORE.objects, "refused": STORE.refused})
        else:
            self.send_body(404, b"", "text/plain")

    def do_PUT(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        split = urlsplit(self.path)
        query = parse_qs(split.query)
        ctype = self.headers.get("Content-Type", "")
        expires = (query.get("expires") or [""])[0]
        reason = None
        if "Authorization" in self.headers:
            reason = "an Authorization header comes with a presigned URL"
        elif (query.get("sig") or [""])[0] != signature(split.path, expires, ctype):
            reason = "SignatureDoesNotMatch"
        record = {"path": split.path, "content_type": ctype, "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body_b64": base64.b64encode(body).decode()}
        with STORE.lock:
            (STORE.refused if reason else STORE.objects).append(record)
        if reason:
            self.send_body(403, f"<Error><Code>{reason}</Code></Error>".encode(), "application/xml")
        else:
            self.send_body(200, b"", "text/plain")


def _serve(certfile: Optional[str]) -> None:
    server = serve_in_thread(_Handler, certfile)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()


# ---------------------------------------------------------------------------
# Test side


class ObjectStore:
    def __init__(self, proc: subprocess.Popen, port: int, tls: bool) -> None:
        self.proc = proc
        self.port = port
        self.tls = tls

    @classmethod
    def start(cls, certfile: Optional[Path] = None) -> "ObjectStore":
        proc, ports = launch(Path(__file__), ["--certfile", str(certfile)] if certfile else [])
        return cls(proc, ports["port"], certfile is not None)

    def stop(self) -> None:
        stop_process(self.proc)

    def presign(self, key: str, content_type: str = "application/json", host: str = "127.0.0.1") -> str:
        path = "/" + quote(key, safe="/")
        expires = "3600"
        scheme = "https" if self.tls else "http"
        return (f"{scheme}://{host}:{self.port}{path}?expires={expires}"
                f"&sig={signature(path, expires, content_type)}")

    def contents(self) -> dict:
        import urllib.request

        scheme = "https" if self.tls else "http"
        ctx = ssl._create_unverified_context() if self.tls else None
        with urllib.request.urlopen(f"{scheme}://127.0.0.1:{self.port}/_objects", timeout=10, context=ctx) as r:
            out = json.loads(r.read())
        for rec in out["objects"] + out["refused"]:
            rec["body"] = base64.b64decode(rec.pop("body_b64"))
        return out


def grant(backend, upload_url: str, **fields: Any) -> None:
    """Scripts the backend's upload-URL answer."""
    answer = {"trace_id": "tr_1", "trace_ref": "traces/tr_1.json", "upload_url": upload_url,
              "expires_in_seconds": 3600, "storage_key": "bucket/tr_1.json", **fields}
    backend.script({"POST /v1/traces/upload-url": [{"json": answer}]})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--certfile")
    args = parser.parse_args()
    _serve(args.certfile)
