"""Blocking calls from several Python threads, interrupted by signals, and
after fork.

Every object of the module may be used from any Python thread, one call at
a time, including a thread other than the one that made it; its connection
pool is shared by all of those calls. A blocking call keeps the interpreter
lock, so the servers here run in their own processes, and anything that has
to happen during a call (a signal) comes from outside the process.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from auth_standin import AuthStandin  # noqa: E402
from scripted_backend import ScriptedBackend  # noqa: E402
from threads import run_in_threads  # noqa: E402
from waiting import wait_for  # noqa: E402


@pytest.fixture(scope="module")
def backend_process():
    server = ScriptedBackend.start()
    yield server
    server.stop()


@pytest.fixture
def srv(backend_process):
    backend_process.reset()
    return backend_process


def paths_seen(srv):
    return sorted(r["path"] for r in srv.requests())


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_one_client_from_several_threads_shares_one_connection(srv, threads):
    client = m.HttpClient(srv.base_url, "k", 5)
    client.get_json("/first")  # the pool now exists, made on this thread

    def calls(i):
        return lambda: [client.get_json(f"/t{i}/{n}")["path"] for n in range(5)]

    results = run_in_threads([calls(i) for i in range(threads)])
    assert results == [[f"/t{i}/{n}" for n in range(5)] for i in range(threads)]
    client.get_json("/last")  # and the first thread again afterwards
    assert len(srv.requests()) == 2 + 5 * threads
    assert srv.accepted() == 1


def test_calls_in_turn_from_threads_that_then_exit(srv):
    client = m.HttpClient(srv.base_url, "k", 5)
    for i in range(4):
        assert run_in_threads([lambda i=i: client.get_json(f"/turn{i}")["path"]]) == [f"/turn{i}"]
    # The thread that made the first call is gone; the main thread's next
    # call must not depend on anything it owned.
    assert client.get_json("/main")["path"] == "/main"
    assert srv.accepted() == 1


def test_client_made_in_a_thread_that_has_exited(srv):
    made = run_in_threads([lambda: m.HttpClient(srv.base_url, "k", 5)])[0]
    assert made.get_json("/a")["path"] == "/a"
    made_and_used = run_in_threads([lambda: (lambda c: (c, c.get_json("/b")))(m.HttpClient(srv.base_url, "k", 5))])
    client = made_and_used[0][0]
    assert client.get_json("/c")["path"] == "/c"
    assert paths_seen(srv) == ["/a", "/b", "/c"]


def test_each_thread_with_its_own_client(srv):
    clients = [m.HttpClient(srv.base_url, "k", 5) for _ in range(4)]
    run_in_threads([lambda c=c, i=i: [c.post_json(f"/own{i}", {"n": n}) for n in range(3)]
                    for i, c in enumerate(clients)])
    assert len(srv.requests()) == 12


def test_device_authorization_functions_from_several_threads():
    standin = AuthStandin()
    try:
        standin.script({
            "POST /api/demo/keys": [{"json": {"api_key": "sk-demo"}}],
            "POST /api/auth/device/init": [{"json": {"device_code": "dc", "verification_uri": "https://v",
                                                     "expires_in": 30}}],
            "POST /api/auth/device/token": [{"json": {"orvan_api_key": "sk-approved"}}],
        })
        url = standin.base_url

        def one():
            return (m.mint_demo_key(url), m.init_device_auth(url)["device_code"],
                    m.poll_device_token(url, "dc", 0, 10)["ORVAN_API_KEY"])

        assert run_in_threads([one] * 6) == [("sk-demo", "dc", "sk-approved")] * 6
        assert len(standin.requests()) == 18
    finally:
        standin.stop()


# ---------------------------------------------------------------------------
# Signals


def signal_later(sig, delay):
    """Sends `sig` to this process after `delay` seconds, from another
    process: no thread of this one runs while a blocking call holds the
    interpreter lock."""
    return subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -{int(sig)} {os.getpid()}"])


def test_sigint_interrupts_a_long_call_and_the_client_stays_usable(srv):
    srv.script({"GET /slow": [{"delay": 10, "json": {"late": True}}]})
    client = m.HttpClient(srv.base_url, "k", 30)
    client.get_json("/warm")
    killer = signal_later(signal.SIGINT, 0.3)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        client.get_json("/slow")
    elapsed = time.monotonic() - started
    killer.wait()
    assert elapsed < 2.0, f"the interrupt took {elapsed:.2f} s to arrive"
    # The interrupted exchange's connection is closed, not reused half-read:
    # the next call opens a new one and gets its own answer.
    assert client.get_json("/after")["path"] == "/after"
    assert srv.accepted() == 2


def test_exception_raised_by_a_signal_handler_ends_the_call(srv):
    srv.script({"POST /slow": [{"delay": 10, "json": {}}]})
    client = m.HttpClient(srv.base_url, "k", 30)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop(signum)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        with pytest.raises(Stop):
            client.post_json("/slow", {"big": "x" * 100_000})
        assert time.monotonic() - started < 2.0
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert client.delete("/after") is None


def test_handler_that_returns_lets_the_call_finish(srv):
    srv.script({"GET /slowish": [{"delay": 0.6, "json": {"done": True}}]})
    client = m.HttpClient(srv.base_url, "k", 30)
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: seen.append(signum))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        assert client.get_json("/slowish") == {"done": True}
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert seen == [signal.SIGALRM]


@pytest.mark.parametrize("same_client", [True, False], ids=["same-client", "own-client"])
def test_handler_may_make_a_blocking_call_while_one_waits(srv, same_client):
    # A SIGTERM handler that cancels a job is the usual case: the handler's
    # call completes, then the outer call goes on to its own answer.
    srv.script({"GET /slow": [{"delay": 1.0, "json": {"outer": True}}], "GET /inner": [{"json": {"inner": True}}]})
    client = m.HttpClient(srv.base_url, "k", 10)
    seen = []

    def handler(signum, frame):
        inner = client if same_client else m.HttpClient(srv.base_url, "k", 5)
        seen.append(inner.get_json("/inner"))

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        killer = signal_later(signal.SIGUSR1, 0.3)
        assert client.get_json("/slow") == {"outer": True}
        killer.wait()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert seen == [{"inner": True}]
    assert client.get_json("/after")["path"] == "/after"
    assert paths_seen(srv) == ["/after", "/inner", "/slow"]


def test_outer_call_times_out_as_usual_after_a_handler_made_a_call(srv):
    srv.script({"GET /never": [{"delay": 30, "json": {}}], "GET /inner": [{"json": {"inner": True}}]})
    client = m.HttpClient(srv.base_url, "k", 1)
    with pytest.raises(Exception) as plain:  # noqa: PT011 - whatever a timeout raises, compared below
        client.get_json("/never")
    seen = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(
        m.HttpClient(srv.base_url, "k", 5).get_json("/inner")))
    try:
        killer = signal_later(signal.SIGUSR1, 0.3)
        with pytest.raises(type(plain.value)) as nested:
            client.get_json("/never")
        killer.wait()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert seen == [{"inner": True}]
    # The same error, up to the milliseconds the library counted.
    def elapsed_dropped(e):
        return re.sub(r"after \d+ milliseconds", "after N milliseconds", str(e))
    assert elapsed_dropped(nested.value) == elapsed_dropped(plain.value)


def test_exception_from_a_handler_after_its_own_call_ends_the_outer_call(srv):
    srv.script({"GET /slow": [{"delay": 10, "json": {}}], "GET /inner": [{"json": {"inner": True}}]})
    client = m.HttpClient(srv.base_url, "k", 30)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop(m.HttpClient(srv.base_url, "k", 5).get_json("/inner"))

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        killer = signal_later(signal.SIGUSR1, 0.3)
        started = time.monotonic()
        with pytest.raises(Stop) as stopped:
            client.get_json("/slow")
        assert time.monotonic() - started < 5.0
        killer.wait()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert stopped.value.args == ({"inner": True},)
    assert client.get_json("/after")["path"] == "/after"


def test_interrupted_device_token_poll_returns_promptly():
    standin = AuthStandin()
    try:
        standin.script({"POST /api/auth/device/token": [{"status": 428, "json": {"error": "authorization_pending"}}]})
        killer = signal_later(signal.SIGINT, 0.3)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            m.poll_device_token(standin.base_url, "dc", 5, 60)  # asleep between polls when the signal comes
        killer.wait()
        assert time.monotonic() - started < 2.0
    finally:
        standin.stop()


def process_ended(pid):
    """Gone, or a zombie only waiting for its reaper (an orphan's reaper may
    take a moment, or be an init that never reaps)."""
    def ended():
        try:
            return ") Z" in Path(f"/proc/{pid}/stat").read_text()
        except FileNotFoundError:
            return True
    return wait_for(ended, timeout=2.0)


def test_sigint_kills_a_running_preflight_script_and_ends_the_call(tmp_path):
    # The script records its own pid (its process group's id) and a
    # background child's; the second override must not be applied.
    ws = tmp_path / "ws"
    overrides = [
        {"preflight_script": '#!/bin/bash\nsleep 8 &\necho "$$ $!" > pids\nsleep 8\n'},
        {"file_artifacts": {"second.txt": "x"}},
    ]
    killer = signal_later(signal.SIGINT, 1.0)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        m.container_apply_context_overrides(overrides, str(ws))
    elapsed = time.monotonic() - started
    killer.wait()
    assert elapsed < 4.0, f"the interrupt took {elapsed:.2f} s to arrive"
    script, child = (int(p) for p in (ws / "pids").read_text().split())
    assert process_ended(script) and process_ended(child), "the script's process group was left running"
    assert not (ws / ".orvan_preflight.sh").exists()
    assert not (ws / "second.txt").exists()


def test_sigint_ends_the_packing_of_a_large_deploy_context(tmp_path):
    # A sparse file costs no disk but is read and compressed in full: packing
    # it takes several times longer than the bound below.
    ctx = tmp_path / "ctx"
    ctx.mkdir()
    (ctx / "Dockerfile").write_text("FROM scratch\n")
    with open(ctx / "zeros.bin", "wb") as f:
        f.truncate(3 << 30)
    # The backend is never reached; should it be, it accepts no connection.
    silent = subprocess.Popen(
        [sys.executable, "-c", "import socket,time;s=socket.socket();s.bind(('127.0.0.1',0));s.listen();"
         "print(s.getsockname()[1],flush=True);time.sleep(120)"],
        stdout=subprocess.PIPE, text=True)
    try:
        port = int(silent.stdout.readline())
        killer = signal_later(signal.SIGINT, 1.0)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            m.container_deploy_from_dir("app", "Dockerfile", str(ctx), "python app.py",
                                        backend_url=f"http://127.0.0.1:{port}", api_key="k")
        elapsed = time.monotonic() - started
        killer.wait()
    finally:
        silent.kill()
        silent.wait()
    assert elapsed < 4.0, f"the interrupt took {elapsed:.2f} s to arrive"


# ---------------------------------------------------------------------------
# Interpreter exit

EXIT_WHILE_A_DAEMON_WAITS = """
import sys, threading, time
import orvan_ai_py as m
it = m.stream_sse_events(sys.argv[1])
next(it)
threading.Thread(target=lambda: next(it), daemon=True).start()
time.sleep(0.3)
"""


def test_exit_while_a_daemon_thread_waits_for_an_event(srv):
    # The daemon thread waits with the interpreter lock released; the
    # interpreter's shutdown must leave it parked, not abort the process.
    srv.script({"GET /hold": [{"headers": [["Content-Type", "text/event-stream"]],
                               "chunks": [{"text": "data: {\"a\": 1}\n\n"}], "hold": 30}]})
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_A_DAEMON_WAITS, srv.base_url + "/hold"],
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")


# Code that runs while the interpreter shuts down and reads a stream to its
# end there. Module globals are None by then, so what it uses is bound as
# default arguments.
DRAINED_AT_EXIT = {
    "generator-finally": """
def drain_when_closed(stream=m.stream_sse_events, url=sys.argv[1], out=print):
    try:
        yield
    finally:
        out([e for e in stream(url)], flush=True)
suspended = drain_when_closed()
next(suspended)
""",
    "object-del": """
class DrainWhenDropped:
    def __del__(self, stream=m.stream_sse_events, url=sys.argv[1], out=print):
        out([e for e in stream(url)], flush=True)
kept = DrainWhenDropped()
""",
}

# A daemon thread left waiting for an event of a stream that never ends. It
# runs no code of the script's own: a frame of it left in the thread would
# keep the script's globals alive, and nothing in them would be finalized.
DAEMON_LEFT_WAITING = """
held = m.stream_sse_events(sys.argv[2])
next(held)
threading.Thread(target=next, args=(held,), daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("daemon", [False, True], ids=["alone", "daemon-waiting"])
@pytest.mark.parametrize("drainer", sorted(DRAINED_AT_EXIT))
def test_stream_read_to_its_end_while_the_interpreter_shuts_down(srv, drainer, daemon):
    # The events come late, so the reader waits for each with the interpreter
    # lock released; being the thread that shuts the interpreter down, it
    # must get the lock back each time, while a waiting daemon thread never
    # may.
    srv.script({
        "GET /drain": [{"headers": [["Content-Type", "text/event-stream"]],
                        "chunks": [{"text": 'data: {"n": 1}\n\n', "delay": 0.3},
                                   {"text": 'data: {"n": 2}\n\n', "delay": 0.3}]}],
        "GET /hold": [{"headers": [["Content-Type", "text/event-stream"]],
                       "chunks": [{"text": 'data: {"a": 1}\n\n'}], "hold": 30}],
    })
    script = ("import sys, threading, time\nimport orvan_ai_py as m\n"
              + (DAEMON_LEFT_WAITING if daemon else "") + DRAINED_AT_EXIT[drainer])
    done = subprocess.run([sys.executable, "-c", script, srv.base_url + "/drain", srv.base_url + "/hold"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[{'n': 1}, {'n': 2}]\n", "")


# ---------------------------------------------------------------------------
# Fork


def _child_calls(base_url, client, queue):
    try:
        fresh = m.HttpClient(base_url, "k", 5)
        queue.put((client.get_json("/child-inherited")["path"], fresh.get_json("/child-fresh")["path"]))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        queue.put(repr(e))


def test_calls_from_a_forked_child_complete(srv):
    client = m.HttpClient(srv.base_url, "k", 5)
    assert client.get_json("/parent")["path"] == "/parent"  # runtime and pool exist before the fork
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_calls, args=(srv.base_url, client, queue))
    child.start()
    try:
        result = queue.get(timeout=20)
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()
    assert result == ("/child-inherited", "/child-fresh")
    assert child.exitcode == 0
    # The parent's pool is untouched by the child.
    assert client.get_json("/parent-again")["path"] == "/parent-again"
    assert sorted(paths_seen(srv)) == ["/child-fresh", "/child-inherited", "/parent", "/parent-again"]


def test_os_fork_child_gets_a_fresh_runtime(srv):
    client = m.HttpClient(srv.base_url, "k", 5)
    client.get_json("/before-fork")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave without running the parent's cleanups
        try:
            answer = json.dumps([client.get_json("/in-child")["path"],
                                 m.HttpClient(srv.base_url, "k", 5).get_json("/in-child-2")["path"]])
        except BaseException as e:  # noqa: BLE001
            answer = json.dumps(repr(e))
        os.write(write_end, answer.encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    with os.fdopen(read_end) as f:
        assert json.loads(f.read()) == ["/in-child", "/in-child-2"]
    assert client.get_json("/after-fork")["path"] == "/after-fork"
