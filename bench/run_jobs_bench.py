"""Jobs API and job streaming benchmarks, each as a ratio against a Python
peer measured in the same run:

1. SSE decoding of a 100 MB stream (1 KB events, LF and CRLF lines,
   comments): the native decoder against httpx-sse's decoders on the same
   bytes in memory (MB/s, events/s), and end to end from a local server:
   SseEventIterator against httpx + httpx-sse + json.loads.
2. A 10,000-event page: the native parse and normalisation against
   json.loads of the same body, and poll_events against requests + .json().
3. 1,000 job-status reads: OrvanClient.get_job_status against a requests
   loop (a Session, and plain requests.get).
4. JobStreamer memory: resident set size over 10,000 rounds of status and
   events polls.

Build the native half first (once):
    cmake -S . -B build/dev -DORVAN_BUILD_BENCH=ON && cmake --build build/dev --target jobs_bench
then, with the module installed:
    python3 bench/run_jobs_bench.py [--exe build/dev/bench/jobs_bench] [--mb 100]

The server is a raw-socket HTTP/1.1 keep-alive responder in its own process
(the module's blocking calls keep the interpreter lock).
"""

from __future__ import annotations

import argparse
import codecs
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import keepalive_server
from run_json_bench import best_of

# ---------------------------------------------------------------------------
# Server (child process): the files of a directory, by path.


def _serve(directory: str) -> None:
    def body(name: str) -> bytes:
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()

    status = keepalive_server.answer(body("status.json"))
    keepalive_server.serve({
        b"/sse": keepalive_server.answer(body("stream.sse"), b"text/event-stream"),
        b"/api/v1/offline/jobs/j1/events": keepalive_server.answer(body("page.json")),
        b"/api/v1/offline/jobs/j1": status,
        b"/learning/jobs/j1": status,
        b"/learning/jobs/j1/events": keepalive_server.answer(body("events.json")),
    }, fallback=keepalive_server.answer(b"{}", status=b"404 Not Found"))


# ---------------------------------------------------------------------------
# Data


def make_stream(megabytes: int, rng: random.Random) -> tuple[bytes, int]:
    parts, size, n = [], 0, 0
    while size < megabytes * 1_000_000:
        n += 1
        payload = json.dumps({"seq": n, "type": "gepa.candidate.evaluated", "level": "info",
                              "data": {"candidate_id": f"c{n}", "reward": rng.random(),
                                       "text": "x" * rng.randint(700, 800)}})
        eol = "\r\n" if n % 3 == 0 else "\n"
        block = f"id: {n}{eol}event: progress{eol}data: {payload}{eol}{eol}"
        if n % 10 == 0:
            block = f": keep-alive{eol}" + block
        parts.append(block)
        size += len(block)
    return "".join(parts).encode(), n


def make_page(n: int) -> bytes:
    return json.dumps({"events": [{"seq": i, "type": "gepa.progress", "message": f"event {i}",
                                   "data": {"rollouts_completed": i, "best": i / 7, "tags": ["a", "b"]},
                                   "created_at": "2024-05-01T12:00:00Z"} for i in range(n)],
                       "next_seq": n, "has_more": False}).encode()


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def httpx_sse_decode(data: bytes) -> int:
    """httpx-sse's decoders over the bytes, the way iter_sse feeds them."""
    from httpx_sse._decoders import SSEDecoder, SSELineDecoder

    text = codecs.getincrementaldecoder("utf-8")()
    lines, decoder, n = SSELineDecoder(), SSEDecoder(), 0
    for i in range(0, len(data), 65536):
        for line in lines.decode(text.decode(data[i:i + 65536])):
            if decoder.decode(line.rstrip("\n")) is not None:
                n += 1
    for line in lines.flush():
        if decoder.decode(line) is not None:
            n += 1
    return n


def run_native(exe: str, mode: str, path: str, reps: int) -> dict:
    out = subprocess.run([exe, mode, path, str(reps)], check=True, capture_output=True, text=True).stdout
    return {d["op"]: d for d in map(json.loads, out.splitlines())}


# ---------------------------------------------------------------------------
# Driver


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default="build/dev/bench/jobs_bench")
    parser.add_argument("--mb", type=int, default=100)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    import httpx
    import httpx_sse
    import requests

    import orvan_ai_py as m

    rng = random.Random(1)
    workdir = tempfile.mkdtemp(prefix="jobs-bench-")
    stream, n_events = make_stream(args.mb, rng)
    page = make_page(10_000)
    files = {"stream.sse": stream, "page.json": page,
             "status.json": json.dumps({"job_id": "j1", "status": "running", "best_reward": 0.5,
                                        "generations_completed": 3, "candidates_evaluated": 12}).encode(),
             "events.json": json.dumps({"events": [{"seq": 1, "type": "t", "level": "info"}]}).encode()}
    for name, body in files.items():
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(body)

    server = subprocess.Popen([sys.executable, __file__, "--serve", workdir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        base = f"http://127.0.0.1:{int(server.stdout.readline())}"
        mb = len(stream) / 1e6
        print(f"1. SSE decoding: {mb:.0f} MB, {n_events} events")
        native = run_native(args.exe, "sse", os.path.join(workdir, "stream.sse"), args.reps * 2)
        assert native["sse_decode"]["items"] == n_events
        peer_n = 0

        def peer():
            nonlocal peer_n
            peer_n = httpx_sse_decode(stream)

        peer_s = best_of(args.reps, peer)
        assert peer_n == n_events
        ours_s = native["sse_decode"]["seconds"]
        print(f"   decoder          native {mb / ours_s:9.0f} MB/s {n_events / ours_s:12.0f} ev/s"
              f" | httpx-sse {mb / peer_s:7.1f} MB/s {n_events / peer_s:10.0f} ev/s | {peer_s / ours_s:6.1f}x")
        parse_s = native["sse_decode_parse"]["seconds"]
        print(f"   decoder+JSON     native {mb / parse_s:9.0f} MB/s {n_events / parse_s:12.0f} ev/s")

        def ours_e2e():
            got = sum(1 for _ in m.stream_sse_events(base + "/sse"))
            assert got == n_events

        def peer_e2e():
            got = 0
            with httpx.Client() as client, httpx_sse.connect_sse(client, "GET", base + "/sse") as source:
                for event in source.iter_sse():
                    json.loads(event.data)
                    got += 1
            assert got == n_events

        ours_s, peer_s = best_of(args.reps, ours_e2e), best_of(args.reps, peer_e2e)
        print(f"   end to end       iterator {mb / ours_s:7.0f} MB/s {n_events / ours_s:12.0f} ev/s"
              f" | httpx+httpx-sse+json.loads {mb / peer_s:6.1f} MB/s {n_events / peer_s:9.0f} ev/s"
              f" | {peer_s / ours_s:6.1f}x")

        print(f"2. Event page: 10,000 events, {len(page) / 1e6:.1f} MB")
        native = run_native(args.exe, "page", os.path.join(workdir, "page.json"), args.reps * 3)
        loads_s = best_of(args.reps * 3, lambda: json.loads(page))
        ours_s = native["page_normalise"]["seconds"]
        print(f"   parse+normalise  native {ours_s * 1e3:8.2f} ms | json.loads {loads_s * 1e3:8.2f} ms"
              f" | {loads_s / ours_s:5.2f}x")
        url = base + "/api/v1/offline/jobs/j1/events"
        assert len(m.poll_events("eval", "j1", base, "k")["events"]) == 10_000
        ours_s = best_of(args.reps * 3, lambda: m.poll_events("eval", "j1", base, "k"))
        session = requests.Session()
        peer_s = best_of(args.reps * 3, lambda: session.get(url).json())
        print(f"   end to end       poll_events (dicts) {ours_s * 1e3:8.2f} ms | requests.Session + .json()"
              f" {peer_s * 1e3:8.2f} ms | {peer_s / ours_s:5.2f}x")

        print("3. Job status: 1,000 reads")
        client = m.OrvanClient("sk-bench", base)
        status_url = base + "/api/v1/offline/jobs/j1"
        assert client.get_job_status("j1")["status"] == "running"
        session = requests.Session()
        session.headers["Authorization"] = "Bearer sk-bench"

        def loop(call):
            return lambda: [call() for _ in range(1000)]

        ours_s = best_of(args.reps, loop(lambda: client.get_job_status("j1")))
        sess_s = best_of(args.reps, loop(lambda: session.get(status_url).json()))
        plain_s = best_of(1, loop(lambda: requests.get(status_url, headers={"Authorization": "Bearer k"}).json()))
        print(f"   OrvanClient {ours_s * 1e3:7.1f} ms | requests.Session {sess_s * 1e3:7.1f} ms ({sess_s / ours_s:4.2f}x)"
              f" | requests.get {plain_s * 1e3:7.1f} ms ({plain_s / ours_s:4.2f}x)")

        print("4. JobStreamer: 10,000 rounds of status and events polls (a new connection per poll)")
        config = m.StreamConfig.all()
        config.disable_stream("metrics")
        config.disable_stream("timeline")
        streamer = m.JobStreamer(base, "sk-bench", "j1", config=config)
        samples = {}
        started = time.perf_counter()
        for i in range(1, 10_001):
            streamer.poll_status()
            streamer.poll_events()
            if i in (1000, 5000, 10_000):
                samples[i] = rss_bytes()
        elapsed = time.perf_counter() - started
        growth = (samples[10_000] - samples[1000]) / 1e6
        print("   RSS after 1,000 / 5,000 / 10,000 rounds: "
              + " / ".join(f"{samples[k] / 1e6:.1f} MB" for k in (1000, 5000, 10_000))
              + f" (growth {growth:+.1f} MB); {20_000 / elapsed:.0f} polls/s")
        print(f"   peer: requests.Session polling loop {2 / (sess_s / 1000):.0f} polls/s (one keep-alive connection)")
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _serve(sys.argv[2])
    else:
        main()
