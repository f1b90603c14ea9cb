"""Stand-ins for what the tunnels talk to, each outside the pytest process.

- ``install_fake_client(home, ...)`` writes an executable ``cloudflared``
  under ``home/.orvan/bin`` that records its argv and environment and then
  behaves as its JSON settings file says (print the quick-tunnel address or a
  registered connection, print given lines, exit with a code, at once or a
  while after its output, flood, write invalid UTF-8, ignore SIGTERM). The
  settings can change between runs.
- ``DnsServer``: a dnslib name server on 127.0.0.1 answering from a table
  (A, AAAA, NXDOMAIN, SERVFAIL, slow), run as its own process.
- ``TlsEdge``: an HTTPS front on 127.0.0.1 with a certificate from a trustme
  CA, passing every request on to a local port (the gateway), as the tunnel
  edge would.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent

# ---------------------------------------------------------------------------
# The fake tunnel client

FAKE_CLIENT = r'''#!{python}
import json, os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
settings_path = os.path.join(here, "cloudflared.json")
try:
    with open(settings_path) as f:
        cfg = json.load(f)
except OSError:
    cfg = {{}}
with open(os.path.join(here, "cloudflared.calls"), "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:], "pid": os.getpid(),
                          "token_env": os.environ.get("TUNNEL_TOKEN")}}) + "\n")
if cfg.get("ignore_sigterm"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
time.sleep(cfg.get("delay", 0))
out = sys.stderr if cfg.get("stream", "stderr") == "stderr" else sys.stdout
for line in cfg.get("lines", []):
    out.write(line + "\n")
out.flush()
if cfg.get("invalid_utf8"):
    os.write(out.fileno(), b"bad \xff\xfe bytes\n")
for i in range(cfg.get("flood", 0)):
    out.write("flood line %d %s\n" % (i, "x" * 100))
out.flush()
mode = cfg.get("mode", "quick")
if mode == "quick" and "tunnel" in sys.argv and "--url" in sys.argv:
    out.write("+--------------------------------------------+\n")
    out.write("|  " + cfg.get("url", "https://abc-123.trycloudflare.com") + "  |\n")
    out.write("+--------------------------------------------+\n")
elif mode in ("quick", "managed") and "run" in sys.argv:
    out.write("2024-01-01T00:00:00Z INF Registered tunnel connection connIndex=0 location=test\n")
out.flush()
if "exit" in cfg:
    time.sleep(cfg.get("exit_after", 0))
    sys.exit(cfg["exit"])
while True:
    time.sleep(1)
'''


def install_fake_client(home: Path, **settings) -> Path:
    bin_dir = home / ".orvan" / "bin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    client = bin_dir / "cloudflared"
    client.write_text(FAKE_CLIENT.format(python=sys.executable))
    client.chmod(0o755)
    configure_fake_client(home, **settings)
    return client


def configure_fake_client(home: Path, **settings) -> None:
    (home / ".orvan" / "bin" / "cloudflared.json").write_text(json.dumps(settings))


def fake_client_calls(home: Path) -> list[dict]:
    path = home / ".orvan" / "bin" / "cloudflared.calls"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def process_gone(pid: int, timeout: float = 5.0) -> bool:
    """True once the pid no longer names a process (reaped: no zombie)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/status") as f:
                state = next((l for l in f if l.startswith("State:")), "")
        except (FileNotFoundError, ProcessLookupError):  # gone before the open, or between open and read
            return True
        if not state:
            return True
        time.sleep(0.05)
    return False


def zombie_children() -> list[int]:
    """Children of this process left unreaped."""
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == me:
            out.append(int(entry))
    return out


# ---------------------------------------------------------------------------
# Processes


def _start(args: list[str]) -> tuple[subprocess.Popen, list[str]]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(HERE.parent) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen([sys.executable, "-m", "support.tunnel_standin", *args], stdout=subprocess.PIPE,
                            env=env, cwd=str(HERE.parent), text=True)
    line = proc.stdout.readline().split()
    if not line:
        proc.kill()
        raise RuntimeError("stand-in did not start")
    return proc, line


class DnsServer:
    """table: name -> {"A": [...], "AAAA": [...]} or "NXDOMAIN" / "SERVFAIL" /
    {"delay": s, ...}."""

    def __init__(self, table: dict) -> None:
        self.proc, line = _start(["dns", json.dumps(table)])
        self.port = int(line[0])

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def stop(self) -> None:
        self.proc.kill()
        self.proc.wait()


class TlsEdge:
    def __init__(self, certfile: Path, keyfile: Path, upstream_port: int) -> None:
        self.proc, line = _start(["edge", str(certfile), str(keyfile), str(upstream_port)])
        self.port = int(line[0])

    def stop(self) -> None:
        self.proc.kill()
        self.proc.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Server side (child processes)


def _serve_dns(table: dict) -> None:
    from dnslib import AAAA, QTYPE, RCODE, A, RR
    from dnslib.server import BaseResolver, DNSServer

    class Resolver(BaseResolver):
        def resolve(self, request, handler):
            reply = request.reply()
            name = str(request.q.qname).rstrip(".")
            entry = table.get(name)
            if entry is None or entry == "NXDOMAIN":
                reply.header.rcode = RCODE.NXDOMAIN
                return reply
            if entry == "SERVFAIL":
                reply.header.rcode = RCODE.SERVFAIL
                return reply
            time.sleep(entry.get("delay", 0))
            qtype = QTYPE[request.q.qtype]
            for addr in entry.get(qtype, []):
                rdata = A(addr) if qtype == "A" else AAAA(addr)
                reply.add_answer(RR(request.q.qname, request.q.qtype, rdata=rdata, ttl=1))
            return reply

    server = DNSServer(Resolver(), port=0, address="127.0.0.1")
    server.start_thread()
    print(server.server.server_address[1], flush=True)
    while True:
        time.sleep(3600)


def _serve_edge(certfile: str, keyfile: str, upstream_port: int) -> None:
    import http.client
    import ssl
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _relay(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            try:
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
            except OSError:
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _relay

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main(argv: Optional[list[str]] = None) -> None:
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    d = sub.add_parser("dns")
    d.add_argument("table")
    e = sub.add_parser("edge")
    e.add_argument("certfile")
    e.add_argument("keyfile")
    e.add_argument("upstream_port", type=int)
    args = p.parse_args(argv)
    if args.what == "dns":
        _serve_dns(json.loads(args.table))
    else:
        _serve_edge(args.certfile, args.keyfile, args.upstream_port)


if __name__ == "__main__":
    main()
