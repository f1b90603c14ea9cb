"""A minimal ASGI app for an HTTP/2 server (hypercorn) in its own process:
answers every request with its method, path and HTTP version as JSON, or
with status 404 for paths under /missing."""

from __future__ import annotations

import json


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    while (await receive()).get("more_body"):
        pass
    status = 404 if scope["path"].startswith("/missing") else 200
    body = json.dumps({"method": scope["method"], "path": scope["path"], "http_version": scope["http_version"]})
    await send({"type": "http.response.start", "status": status, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body.encode()})
