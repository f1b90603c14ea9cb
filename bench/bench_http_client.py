"""Sequential keep-alive JSON GETs through HttpClient.get_json against
httpx.Client and requests.Session doing the same requests in the same run
(prints requests per second, p50/p99 latency, connections opened, and the
ratio to each peer).

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/bench_http_client.py [--requests N]

The server is a raw-socket HTTP/1.1 keep-alive responder in its own process
(the blocking calls keep the interpreter lock, and http.server would be the
bottleneck). httpx and requests are installed with pip when missing.
"""

from __future__ import annotations

import argparse
import importlib
import json
import statistics
import subprocess
import sys
import time

import keepalive_server

# ---------------------------------------------------------------------------
# Server (child process)

SMALL = json.dumps(
    {"id": "job_0123456789", "status": "running", "progress": 0.5, "items": [1, 2, 3], "meta": {"k": "v"}}
).encode()
LARGE = json.dumps(
    {"rows": [{"i": i, "name": f"row-{i}", "score": i / 7, "tags": ["a", "b"]} for i in range(1000)]}
).encode()


ANSWERS = {b"/small": keepalive_server.answer(SMALL), b"/large": keepalive_server.answer(LARGE)}


# ---------------------------------------------------------------------------
# Driver


def _require(module: str, package: str):
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
        return importlib.import_module(module)


def _measure(label: str, call, n: int, port: int) -> dict:
    for _ in range(min(200, n)):  # connect and warm up
        call()
    before = keepalive_server.accepted(port)
    lat = []
    started = time.perf_counter()
    for _ in range(n):
        t0 = time.perf_counter_ns()
        call()
        lat.append(time.perf_counter_ns() - t0)
    elapsed = time.perf_counter() - started
    opened = keepalive_server.accepted(port) - before - 1  # the second stats call opens one itself
    lat.sort()
    return {
        "label": label,
        "rps": n / elapsed,
        "p50_us": lat[len(lat) // 2] / 1000,
        "p99_us": lat[int(len(lat) * 0.99)] / 1000,
        "mean_us": statistics.fmean(lat) / 1000,
        "opened": opened,
    }


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=10_000)
    args = parser.parse_args()

    import orvan_ai_py

    httpx = _require("httpx", "httpx")
    requests = _require("requests", "requests")

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        ours = orvan_ai_py.HttpClient(base, "sk-bench")
        hx = httpx.Client(base_url=base, headers={"Authorization": "Bearer sk-bench"})
        rq = requests.Session()
        rq.headers["Authorization"] = "Bearer sk-bench"

        for path, n in (("/small", args.requests), ("/large", max(1, args.requests // 5))):
            assert ours.get_json(path) == hx.get(path).json() == rq.get(base + path).json()
            rows = [
                _measure("HttpClient.get_json", lambda: ours.get_json(path, {"i": "1"}), n, port),
                _measure("httpx.Client", lambda: hx.get(path, params={"i": "1"}).json(), n, port),
                _measure("requests.Session", lambda: rq.get(base + path, params={"i": "1"}).json(), n, port),
            ]
            size = len(SMALL) if path == "/small" else len(LARGE)
            print(f"\n{path} ({size} bytes of JSON), {n} sequential requests on one keep-alive connection")
            print(f"{'client':<22}{'req/s':>10}{'p50 us':>10}{'p99 us':>10}{'mean us':>10}{'new conns':>11}")
            for r in rows:
                print(f"{r['label']:<22}{r['rps']:>10.0f}{r['p50_us']:>10.1f}{r['p99_us']:>10.1f}"
                      f"{r['mean_us']:>10.1f}{r['opened']:>11}")
            for r in rows[1:]:
                print(f"HttpClient / {r['label']}: {rows[0]['rps'] / r['rps']:.2f}x requests per second")
        hx.close()
        rq.close()
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        keepalive_server.serve(ANSWERS)
    else:
        main()
