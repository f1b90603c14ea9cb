"""Task-app benchmarks, each against a peer in the same run:

1. 10,000 sequential "/health" calls through ContainerClient.health on one
   keep-alive connection, against httpx.Client doing the same requests;
2. container::package_context of a tree of 10,000 small files, against
   Python's tarfile writing a gzip tar (level 6) of the same tree;
3. the rollout body of a request with large context overrides (20 overrides
   of 50 files of 1 KiB): read as a RolloutRequest and written as JSON text,
   against json.dumps(sort_keys=True) of the same dict.

Build the C++ side (any build tree with -DORVAN_BUILD_BENCH=ON), e.g.
    cmake -S . -B build/bench -G Ninja -DORVAN_BUILD_BENCH=ON -DORVAN_BUILD_TESTS=OFF \
        && cmake --build build/bench --target task_app_bench
then run, with the module importable:
    python3 bench/bench_task_apps.py --exe build/bench/bench/task_app_bench
"""

from __future__ import annotations

import argparse
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_http_client  # noqa: E402  (its request timing)
import keepalive_server  # noqa: E402  (the keep-alive responder that serves /health)

HEALTH = json.dumps({"healthy": True, "auth": None, "version": "1.0"}).encode()


def bench_health(n: int) -> None:
    import httpx

    import orvan_ai_py

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        ours = orvan_ai_py.ContainerClient(base, "sk-bench")
        hx = httpx.Client(base_url=base, headers={"Authorization": "Bearer sk-bench"})
        assert ours.health()["healthy"] is hx.get("/health").json()["healthy"] is True
        rows = [bench_http_client._measure("ContainerClient.health", ours.health, n, port),
                bench_http_client._measure("httpx.Client", lambda: hx.get("/health").json(), n, port)]
        print(f"\n/health, {n} sequential calls on one keep-alive connection")
        print(f"{'client':<24}{'calls/s':>10}{'p50 us':>10}{'p99 us':>10}{'new conns':>11}")
        for r in rows:
            print(f"{r['label']:<24}{r['rps']:>10.0f}{r['p50_us']:>10.1f}{r['p99_us']:>10.1f}{r['opened']:>11}")
        print(f"ContainerClient / httpx.Client: {rows[0]['rps'] / rows[1]['rps']:.2f}x calls per second")
        hx.close()
    finally:
        server.stdin.close()
        server.wait(timeout=10)


def run_exe(exe: str, mode: str, path: str, reps: int) -> dict:
    out = subprocess.run([exe, mode, path, str(reps)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def best_of(reps: int, fn) -> float:
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def make_context_tree(root: str, files: int) -> None:
    """A task-app context of `files` small Python files in nested folders."""
    for i in range(files):
        d = os.path.join(root, f"pkg{i % 100:02d}", f"mod{i % 7}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"file{i}.py"), "w") as f:
            f.write(f"# module {i}\nVALUE = {i}\n" + "x = 'payload'\n" * (i % 20))


def tarfile_pack(root: str) -> int:
    """The peer of package_context: a gzip tar (level 6) of the tree with
    Python's tarfile; returns its size."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=6, format=tarfile.GNU_FORMAT) as tar:
        for dirpath, _, names in os.walk(root):
            for name in names:
                full = os.path.join(dirpath, name)
                tar.add(full, arcname=os.path.relpath(full, root))
    return buf.getbuffer().nbytes


def rollout_request() -> dict:
    """A rollout request with large context overrides (20 overrides of 50
    files of 1 KiB)."""
    overrides = [{"override_id": f"o{i}",
                  "file_artifacts": {f"src/f{i}_{j}.txt": ("line %d\n" % j) * 128 for j in range(50)},
                  "env_vars": {f"VAR_{k}": "v" * 64 for k in range(10)},
                  "preflight_script": "#!/bin/bash\necho ready\n"} for i in range(20)]
    return {"trace_correlation_id": "trace_bench", "env": {"env_name": "grid", "config": {"size": 8}, "seed": 3},
            "policy": {"policy_name": "p", "config": {"model": "m", "temperature": 0.2}},
            "context_overrides": overrides}


def bench_archive(exe: str, files: int, reps: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "ctx")
        make_context_tree(root, files)
        ours = run_exe(exe, "archive", root, reps)
        size = tarfile_pack(root)
        peer = best_of(reps, lambda: tarfile_pack(root))
        print(f"\npackage_context of {files} files (best of {reps})")
        print(f"{'packer':<24}{'seconds':>10}{'bytes':>12}")
        print(f"{'package_context':<24}{ours['seconds']:>10.3f}{ours['bytes']:>12}")
        print(f"{'tarfile w:gz level 6':<24}{peer:>10.3f}{size:>12}")
        print(f"tarfile / package_context: {peer / ours['seconds']:.2f}x faster")


def bench_rollout_body(exe: str, reps: int) -> None:
    request = rollout_request()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(request, f)
        path = f.name
    try:
        ours = run_exe(exe, "rollout", path, reps)
    finally:
        os.unlink(path)
    size = len(json.dumps(request, sort_keys=True, separators=(",", ":")))
    peer = best_of(reps, lambda: json.dumps(request, sort_keys=True, separators=(",", ":")))
    print(f"\nrollout body with 20 overrides x 50 files (best of {reps})")
    print(f"{'writer':<34}{'seconds':>10}{'bytes':>10}")
    print(f"{'RolloutRequest read + JSON text':<34}{ours['seconds']:>10.4f}{ours['bytes']:>10}")
    print(f"{'json.dumps(sort_keys=True)':<34}{peer:>10.4f}{size:>10}")
    print(f"json.dumps / ours: {peer / ours['seconds']:.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default="build/bench/bench/task_app_bench")
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    bench_health(args.calls)
    bench_archive(args.exe, args.files, args.reps)
    bench_rollout_body(args.exe, args.reps)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        keepalive_server.serve({**bench_http_client.ANSWERS, b"/health": keepalive_server.answer(HEALTH)})
    else:
        main()
