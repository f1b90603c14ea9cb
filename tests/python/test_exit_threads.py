"""Programs that end while daemon threads are inside calls of the module.

When the main thread ends, the interpreter shuts down under threads that are
still inside the module, most of them in Python code that the module called
(the kit's exception classes, to_dict, isoformat, argument conversions,
callbacks, finalizers). A thread that then asks for the interpreter lock
back is ended by the interpreter; that must neither abort nor crash the
process: it ends with the status its program chose, its output flushed and
its atexit handlers run.

Each row runs its program many times (the shutdown races the threads), as
a child process of its own, in small concurrent batches.
"""

from __future__ import annotations

import collections
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import orvan_ai_py as m

SUPPORT = Path(__file__).resolve().parent / "support"
sys.path.insert(0, str(SUPPORT))
sys.path.insert(0, str(SUPPORT.parent))
from exit_program import KINDS  # noqa: E402
from scripted_backend import ScriptedBackend  # noqa: E402
from test_runtime_threads import DRAINED_AT_EXIT  # noqa: E402

KIT_DIR = Path(__file__).resolve().parents[2] / "python"
RUNS = 10  # per ending: 20 runs of each row
AT_ONCE = 6
THREADS = 6

# The program: daemon threads busy in the module, then the end of the main
# thread. `drain` is code run before that end; sys.argv: the URL of a slow
# stream, the stand-in's base URL, the module file the test process imported.
PROGRAM = """
import atexit, faulthandler, sys
faulthandler.enable(all_threads=True)  # a crash shows every thread's stack
faulthandler.dump_traceback_later(40, exit=True)  # a hang shows where each thread is
import exit_program
m = exit_program.m
if m.__file__ != sys.argv[3]:
    sys.exit(f"imported {{m.__file__}}, expected {{sys.argv[3]}}")
atexit.register(print, "atexit done")
exit_program.start({kinds!r}, {threads}, sys.argv[2], {kit})
{drain}
print("main done")
{end}
"""

ENDS = {"return": ("", 0), "exit-3": ("sys.exit(3)", 3)}

# A generator left suspended in the program's globals, closed while the
# interpreter shuts down: its finally reads the slow stream to the end.
DRAIN = DRAINED_AT_EXIT["generator-finally"]
DRAINED = "[{'n': 1}, {'n': 2}]\n"

FORBIDDEN = ("FATAL", "Segmentation", "AddressSanitizer", "runtime error")

# The stand-in kit's tunnel errors run no Python code of their own: only the
# failing import of a missing kit does.
WITH_KIT = sorted(k for k in KINDS if k != "tunnel-error")

# id: (kinds, threads, kit on the path, drain at exit)
ROWS = {
    **{kind: ([kind], THREADS, True, False) for kind in WITH_KIT},
    "http-error-without-kit": (["http-error"], THREADS, False, False),
    "tunnel-error-without-kit": (["tunnel-error"], THREADS, False, False),
    # Without the collector's row: a daemon thread ended in the middle of a
    # collection leaves the collector half-way, and then the interpreter
    # itself never finalizes the generator (plain Python daemon threads that
    # make cyclic garbage with finalizers lose it the same way).
    "generator-drains-a-stream": ([k for k in WITH_KIT if k != "collected-garbage"], 20, True, True),
}


def answer(status_line: str, body: str) -> dict:
    # Sent whole in one write: an answer written in pieces waits out the
    # peer's delayed acknowledgement, which would make every call slow.
    return {"raw": f"HTTP/1.1 {status_line}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}"}


ROUTES = {
    "GET /fail": [answer("500 Internal Server Error", '{"detail": "boom"}')],
    "GET /ok": [answer("200 OK", '{"ok": true}')],
    "GET /drain": [{"headers": [["Content-Type", "text/event-stream"]],
                    "chunks": [{"text": 'data: {"n": 1}\n\n', "delay": 0.2},
                               {"text": 'data: {"n": 2}\n\n', "delay": 0.2}]}],
}


@pytest.fixture(scope="module")
def backend():
    server = ScriptedBackend.start()
    server.script(ROUTES)
    yield server
    server.stop()


def child_env(kit: bool) -> dict:
    """This process's environment (the sanitizer's preload and options
    included), with the module this process imported, the support programs
    and, when asked, the kit's package first on the path."""
    kept = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if p and Path(p).resolve() != KIT_DIR]
    first = [str(Path(m.__file__).parent), str(SUPPORT)] + ([str(KIT_DIR)] if kit else [])
    return dict(os.environ, PYTHONPATH=os.pathsep.join(first + kept))


def run_once(program: str, env: dict, args: list):
    try:
        return subprocess.run([sys.executable, "-c", program, *args], env=env,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        # What was read before the timeout comes as bytes, whatever `text` says.
        out, err = ((b or b"").decode(errors="replace") for b in (e.stdout, e.stderr))
        return subprocess.CompletedProcess(e.cmd, "hung", out, err)


@pytest.mark.parametrize("end", sorted(ENDS))
@pytest.mark.parametrize("row", sorted(ROWS))
def test_program_ends_with_its_status_while_daemon_threads_are_in_the_module(backend, row, end):
    kinds, threads, kit, drain = ROWS[row]
    end_code, status = ENDS[end]
    program = PROGRAM.format(kinds=kinds, threads=threads, kit=kit, drain=DRAIN if drain else "", end=end_code)
    expected_out = "main done\natexit done\n" + (DRAINED if drain else "")
    env = child_env(kit)
    with ThreadPoolExecutor(AT_ONCE) as pool:
        args = [backend.base_url + "/drain", backend.base_url, m.__file__]
        runs = list(pool.map(lambda _: run_once(program, env, args), range(RUNS)))
    check_runs(runs, status, expected_out)


def check_runs(runs, status: int, expected_out: str) -> None:
    failed = [r for r in runs
              if r.returncode != status or r.stdout != expected_out or any(w in r.stderr for w in FORBIDDEN)]
    statuses = collections.Counter(str(r.returncode) for r in failed)
    assert not failed, (
        f"{len(failed)} of {len(runs)} runs failed (statuses {dict(statuses)}, want {status}); first: "
        f"status {failed[0].returncode}, stdout {failed[0].stdout!r}, stderr ends:\n{failed[0].stderr[-1500:]}")


# Daemon threads query one tracer until the end; an object dropped with the
# program's globals, while the interpreter shuts down, queries it once
# more. From CPython 3.12 on, the module's check for signals inside a query
# can run a collection, whose finalizers hand the interpreter lock to other
# threads: a daemon thread ended there at exit kept the tracer's connection
# for good, and the last query waited for it forever (and even before the
# end, two threads could wait for each other: one for the connection with
# the interpreter lock, the other for that lock with the connection).
TRACER_PROGRAM = """
import faulthandler, os, sys
faulthandler.enable(all_threads=True)
faulthandler.dump_traceback_later(40, exit=True)
import exit_program
m = exit_program.m
if m.__file__ != sys.argv[2]:
    sys.exit(f"imported {m.__file__}, expected {sys.argv[2]}")
tracer = m.SessionTracer(m.LibsqlTraceStorage.file(sys.argv[1]))
exit_program.start_tracer_queries(tracer, 4)

class QueryWhenDropped:
    # Late in shutdown print() may find no sys.stdout.
    def __del__(self, tracer=tracer, write=os.write):
        write(1, repr(tracer.query("SELECT 1 AS one")).encode() + b"\\n")

kept = QueryWhenDropped()
del tracer
print("main done", flush=True)
"""


def test_a_tracer_the_daemon_threads_query_is_usable_at_exit(tmp_path):
    env = child_env(kit=True)
    with ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(lambda i: run_once(TRACER_PROGRAM, env, [str(tmp_path / f"{i}.db"), m.__file__]),
                             range(2 * RUNS)))
    # A daemon thread ended in the middle of a collection leaves it half-way,
    # and then the interpreter itself may never finalize the dropped object
    # (CPython's own loss, with or without this module): its line is
    # missing then, but never wrong, and nothing hangs.
    lost = [r for r in runs if r.stdout == "main done\n"]
    check_runs([r for r in runs if r not in lost], 0, "main done\n[{'one': 1}]\n")
    check_runs(lost, 0, "main done\n")
