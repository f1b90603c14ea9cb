"""Throughput and latency of the local gateway on loopback, in one run:
direct to the app, through the gateway, and through nginx as a reverse
proxy to the same app (the peer). The app is nginx serving a 1 KiB file.
The load generator is bounded: a fixed number of client processes, each
with one keep-alive connection, for a fixed time.

Needs a test build of the module (it reads the gateway port from the test
hooks) and nginx (`apt-get install nginx-light`; pass --install to let the
script do it). Run: python3 bench/bench_gateway.py [--seconds 5] [--clients 8]
"""

from __future__ import annotations

import argparse
import http.client
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))


def client(port: int, path: str, seconds: float, q) -> None:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    lat = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        lat.append(time.perf_counter() - t0)
        if r.status != 200:
            raise SystemExit(f"status {r.status}")
    q.put(lat)


def load(port: int, path: str, seconds: float, clients: int, cpus=None) -> tuple[float, float, float]:
    """`clients` processes (pinned to `cpus` when given), each one keep-alive
    connection for `seconds`: requests per second, p50 and p99 in ms."""
    ctx = multiprocessing.get_context("spawn")
    q = ctx.Queue()
    procs = [ctx.Process(target=client, args=(port, path, seconds, q)) for _ in range(clients)]
    for p in procs:
        p.start()
        if cpus:
            os.sched_setaffinity(p.pid, set(cpus))
    lat = []
    for _ in procs:
        lat.extend(q.get(timeout=seconds + 30))
    for p in procs:
        p.join()
    lat.sort()
    return len(lat) / seconds, lat[len(lat) // 2] * 1e3, lat[int(len(lat) * 0.99)] * 1e3


def free_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(d: Path, app_port: int, proxy_port: int) -> subprocess.Popen:
    (d / "www").mkdir()
    (d / "www" / "f").write_bytes(b"x" * 1024)
    # nginx's workers read the file as another user.
    for p in (d, d / "www", d / "www" / "f"):
        p.chmod(0o755)
    conf = d / "nginx.conf"
    conf.write_text(f"""
daemon off; worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  upstream app {{ server 127.0.0.1:{app_port}; keepalive 32; }}
  server {{ listen 127.0.0.1:{app_port}; root {d}/www; }}
  server {{ listen 127.0.0.1:{proxy_port};
    location /s/bench/ {{ proxy_pass http://app/; proxy_http_version 1.1; proxy_set_header Connection ""; }} }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(d)])
    time.sleep(0.5)
    return p


def lease_backend(home: Path):
    """A stand-in tunnel client under `home` and a scripted backend that
    grants one managed lease (the gateway opens in front of the app)."""
    from support.scripted_backend import ScriptedBackend
    from support.tunnel_standin import install_fake_client

    install_fake_client(home, mode="managed")
    backend = ScriptedBackend.start()
    backend.script({
        "POST /api/v1/tunnels/lease": [{"json": {
            "lease_id": "B", "managed_tunnel_id": "m", "hostname": "bench.test", "route_prefix": "/s/bench",
            "public_url": "https://bench.test/s/bench", "expires_at": "2030-01-01T00:00:00Z", "tunnel_token": "t"}}],
        "POST /api/v1/tunnels/lease/B/heartbeat": [{"json": {}}],
        "POST /api/v1/tunnels/lease/B/release": [{"json": {}}]})
    return backend


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--install", action="store_true")
    args = ap.parse_args()
    if shutil.which("nginx") is None:
        if not args.install:
            sys.exit("nginx is needed (apt-get install nginx-light, or --install)")
        subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], check=True)
    d = Path(tempfile.mkdtemp())
    app_port, proxy_port, gw_port = free_port(), free_port(), free_port()
    os.environ.update({"HOME": str(d), "ORVAN_TEST_GATEWAY_PORT": str(gw_port)})
    backend = lease_backend(d)
    nginx = start_nginx(d, app_port, proxy_port)
    import orvan_ai_py as m
    h = m.tunnel_open("cloudflare_managed_lease", app_port, api_key="k", backend_url=backend.base_url,
                      verify_dns=False)
    try:
        rows = {
            "direct": load(app_port, "/f", args.seconds, args.clients),
            "gateway": load(gw_port, "/s/bench/f", args.seconds, args.clients),
            "nginx proxy": load(proxy_port, "/s/bench/f", args.seconds, args.clients),
        }
    finally:
        h.close()
        nginx.terminate()
        nginx.wait()
        backend.stop()
        # The shared connector outlives the tunnel until it has been idle a
        # while; this run ends sooner, so its stand-in client is stopped here.
        subprocess.run(["pkill", "-f", str(d / ".orvan" / "bin" / "cloudflared")], check=False)
    for name, (rps, p50, p99) in rows.items():
        print(f"{name:12s} {rps:10.0f} req/s   p50 {p50:6.3f} ms   p99 {p99:6.3f} ms")
    print(f"gateway / nginx throughput: {rows['gateway'][0] / rows['nginx proxy'][0]:.2f}")
    print(f"gateway / direct throughput: {rows['gateway'][0] / rows['direct'][0]:.2f}")


if __name__ == "__main__":
    main()
