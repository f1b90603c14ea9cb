"""Latency and throughput of a request through the relay agent against the
same request made directly, in one run, all on loopback.

The local app is bench/keepalive_server.py answering 1 KiB. A stand-in relay
(this file with --relay, its own process, asyncio and the `websockets`
package) attaches the agent and then, interleaved round by round, times
  - relayed: REQ_HEADERS + REQ_END sent to the agent, until RESP_END is back;
  - direct: the same GET written to the app on a keep-alive connection from
    the same event loop, until the whole answer is read (the raw floor);
  - httpx: the same GET with httpx.AsyncClient (the usual Python client);
  - ws ping: one WebSocket round trip between the relay and the agent (the
    relay side's own share of a relayed request).
Latency is one request at a time; throughput has --concurrency requests in
flight (one connection per worker for direct, one request id each through
the agent). ratio = relayed / direct; the goal is a relayed latency of at
most 1.5 times the direct one. No agent can beat direct + ws ping (the
request still has to reach the agent and its answer come back through the
stand-in), so the ratio against that floor is printed too. What lies above
it is the agent's own work and, where the relay and the app share a core
(run_all pins them so), its exchange with the app crossing cores while the
direct client's stays on one.

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/bench_relay.py [--requests 10000] [--rounds 5]
        [--concurrency 16] [--seconds 2] [--cpu CPUS] [--server-cpu CPUS]

--cpu pins this process (the agent and all of the module's threads) and
--server-cpu the relay and the app, each to a comma-separated list of
cores (run_all's relay section: --cpu 7 --server-cpu 6); without them the
scheduler places everything.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BODY = 1024

# ---------------------------------------------------------------------------
# The stand-in relay and the direct client (the --relay process)


class Relay:
    def __init__(self) -> None:
        self.ws = None
        self.attached = asyncio.Event()
        self.pending: dict[str, asyncio.Future] = {}
        self.bodies: dict[str, int] = {}
        self.next = 0

    async def handler(self, ws) -> None:
        await ws.recv()  # ATTACH
        await ws.send('{"type":"ATTACH_ACK"}')
        self.ws = ws
        self.attached.set()
        # The agent writes "type" first and "lease_id", "rid" next: the
        # relay needs no JSON parser to route a frame (it would be most of
        # this side's cost).
        async for text in ws:
            kind = text[9:text.index('"', 9)]
            start = text.index('"rid":"') + 7
            rid = text[start:text.index('"', start)]
            if kind == "RESP_BODY":
                self.bodies[rid] = self.bodies.get(rid, 0) + (len(text) - start) * 3 // 4
            elif kind in ("RESP_END", "RESP_ERROR"):
                self.pending.pop(rid).set_result((kind, self.bodies.pop(rid, 0)))

    async def relayed(self) -> None:
        self.next += 1
        rid = f"r{self.next}"
        fut = asyncio.get_running_loop().create_future()
        self.pending[rid] = fut
        await self.ws.send(f'{{"type":"REQ_HEADERS","lease_id":"B","rid":"{rid}","method":"GET","path":"/f","headers":[]}}')
        await self.ws.send(f'{{"type":"REQ_END","rid":"{rid}"}}')
        kind, size = await fut
        if kind != "RESP_END" or size < BODY:
            raise SystemExit(f"relayed request failed: {kind} {size}")


class Httpx:
    def __init__(self, port: int) -> None:
        import httpx

        self.url = f"http://127.0.0.1:{port}/f"
        self.client = httpx.AsyncClient()

    async def get(self) -> None:
        r = await self.client.get(self.url)
        if len(r.content) != BODY:
            raise SystemExit("httpx request failed")


class Direct:
    REQUEST = b"GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def __init__(self, port: int) -> None:
        self.port = port
        self.reader = self.writer = None

    async def open(self) -> "Direct":
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        return self

    async def get(self) -> None:
        self.writer.write(self.REQUEST)
        head = await self.reader.readuntil(b"\r\n\r\n")
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        body = await self.reader.readexactly(length)
        if len(body) != BODY:
            raise SystemExit("direct request failed")


async def latency(call, n: int) -> list:
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        await call()
        out.append(time.perf_counter() - t0)
    return out


async def throughput(calls: list, seconds: float) -> float:
    done = 0
    end = time.perf_counter() + seconds

    async def worker(call) -> None:
        nonlocal done
        while time.perf_counter() < end:
            await call()
            done += 1

    await asyncio.gather(*(worker(c) for c in calls))
    return done / seconds


async def relay_main() -> None:
    import websockets.asyncio.server as wss

    relay = Relay()
    server = await wss.serve(relay.handler, "127.0.0.1", 0, compression=None, max_size=None, ping_interval=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    cmd = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    await relay.attached.wait()
    direct = await Direct(cmd["app_port"]).open()
    pool = [await Direct(cmd["app_port"]).open() for _ in range(cmd["concurrency"])]
    peer = Httpx(cmd["app_port"])

    async def ping() -> None:
        await (await relay.ws.ping())

    # What each path costs, with the same event loop driving it: the agent's
    # path, the raw floor, the named peer, and the relay side's own share
    # (one WebSocket round trip to the agent and back).
    paths = {"relayed": relay.relayed, "direct": direct.get, "httpx": peer.get, "ws ping": ping}
    for call in paths.values():
        await latency(call, 200)  # warm connections and allocators
    rows = {name: {"lat": [], "rps": [], "p50_rounds": [], "mean_rounds": []} for name in paths}
    per_round = cmd["requests"] // cmd["rounds"]
    loads = {"relayed": [relay.relayed] * cmd["concurrency"], "direct": [d.get for d in pool]}
    for i in range(cmd["rounds"]):
        # The order swaps every round, so that neither side always goes first.
        order = list(paths) if i % 2 == 0 else list(reversed(paths))
        for name in order:
            lat = await latency(paths[name], per_round)
            rows[name]["lat"] += lat
            rows[name]["p50_rounds"].append(statistics.median(lat) * 1e3)
            rows[name]["mean_rounds"].append(statistics.fmean(lat) * 1e3)
        for name in (list(loads) if i % 2 == 0 else list(reversed(loads))):
            rows[name]["rps"].append(await throughput(loads[name], cmd["seconds"]))
    out = {}
    for name, r in rows.items():
        lat = sorted(r["lat"])
        out[name] = {"p50": lat[len(lat) // 2] * 1e3, "p99": lat[int(len(lat) * 0.99)] * 1e3,
                     "mean": statistics.fmean(lat) * 1e3, "rps": statistics.median(r["rps"]) if r["rps"] else None,
                     "p50_rounds": r["p50_rounds"], "mean_rounds": r["mean_rounds"], "rps_rounds": r["rps"]}
    print(json.dumps(out), flush=True)
    await loop.run_in_executor(None, sys.stdin.read)


# ---------------------------------------------------------------------------
# The driver


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--concurrency", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--cpu", default=None, help="cores for this process, the agent's (e.g. 7 or 6,7)")
    ap.add_argument("--server-cpu", default=None, help="cores for the relay and the app")
    ap.add_argument("--relay", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.relay:
        asyncio.run(relay_main())
        return

    def cores(text):
        return {int(c) for c in text.split(",")} if text else None

    every_core = os.sched_getaffinity(0)

    def pin(pid, cpus):
        if cpus:
            os.sched_setaffinity(pid, cpus)

    pin(0, cores(args.cpu))  # before the module starts its threads, which inherit it

    import orvan_ai_py as m

    os.environ["HOME"] = tempfile.mkdtemp()
    body = "x" * BODY
    app = subprocess.Popen([sys.executable, "-c",
                            "import keepalive_server as k; "
                            f"k.serve({{b'/f': k.answer(b'{body}', b'text/plain')}})"],
                           cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    relay = subprocess.Popen([sys.executable, __file__, "--relay"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    for p in (app, relay):
        pin(p.pid, cores(args.server_cpu) or every_core)  # not this process's cores, which they inherit
    try:
        app_port = int(app.stdout.readline())
        relay_port = int(relay.stdout.readline())
        agent = m.orvan_tunnel_start(f"ws://127.0.0.1:{relay_port}/agent", "bench", "B", "127.0.0.1", app_port,
                                     "", "", [], max_inflight=max(16, args.concurrency))
        relay.stdin.write(json.dumps({"app_port": app_port, "requests": args.requests, "rounds": args.rounds,
                                      "concurrency": args.concurrency, "seconds": args.seconds}) + "\n")
        relay.stdin.flush()
        rows = json.loads(relay.stdout.readline())
        agent.close()
    finally:
        for p in (relay, app):
            p.stdin.close()
            p.wait(10)
    print(f"{args.requests} sequential GETs of {BODY} B per path, throughput with {args.concurrency} in flight, "
          f"{args.rounds} interleaved rounds")
    for name, r in rows.items():
        rps = f"{r['rps']:9.0f} req/s" if r["rps"] else ""
        print(f"{name:8s} p50 {r['p50']:7.3f} ms   p99 {r['p99']:7.3f} ms   mean {r['mean']:7.3f} ms   {rps}")
    rel = rows["relayed"]
    for ref in ("httpx", "direct"):
        print(f"latency ratio relayed/{ref}: p50 {rel['p50'] / rows[ref]['p50']:.2f}"
              f"  mean {rel['mean'] / rows[ref]['mean']:.2f}   (goal <= 1.5)")
    print(f"added latency p50 over the raw direct request: {(rel['p50'] - rows['direct']['p50']) * 1e3:.0f} us, "
          f"of which the relay side's own WebSocket round trip (ws ping p50): {rows['ws ping']['p50'] * 1e3:.0f} us")
    floor = rows["direct"]["p50"] + rows["ws ping"]["p50"]
    print(f"latency ratio relayed/(direct + ws ping), the floor any relayed request pays: p50 "
          f"{rel['p50'] / floor:.2f}; the agent's share above that floor: {(rel['p50'] - floor) * 1e3:.0f} us")
    print(f"throughput ratio relayed/direct: {rel['rps'] / rows['direct']['rps']:.2f}")


if __name__ == "__main__":
    main()
