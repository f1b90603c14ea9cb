"""Daemon threads kept busy inside calls of the module that run Python code,
for programs whose main thread then ends.

A program imports this module, calls ``start(kinds, threads, base_url, kit)``
and returns (or calls ``sys.exit``) as soon as it comes back: by then every
thread has made a few calls and goes on making them, so the interpreter
shuts down while they are inside the module, most of them waiting to take
the interpreter lock back in the middle of Python code that the module
called. The loops live here, not in the program: a frame of a daemon thread
keeps its globals alive, and the program's own globals must still be
finalized at exit.

Each kind names one way in which a call of the module runs Python code; its
first call is checked on the program's main thread, so that a kind that no
longer reaches that code fails loudly instead of passing unnoticed.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import gc
import json
import sys
import threading
import time

import orvan_ai_py as m

AT = datetime.datetime(2024, 5, 17, 12, 30, 45, 123456, tzinfo=datetime.timezone.utc)


@dataclasses.dataclass
class Stamped:
    n: int
    at: datetime.datetime


class WithToDict:
    def __init__(self, n):
        self.n = n

    def to_dict(self):
        return {"n": self.n, "at": AT}


class WithModelDump:
    def __init__(self, n):
        self.n = n

    def model_dump(self, **options):
        return {"n": self.n, "at": AT}


PAYLOADS = {
    "dataclass": [Stamped(i, AT) for i in range(300)],
    "to_dict": [WithToDict(i) for i in range(300)],
    "model_dump": [WithModelDump(i) for i in range(300)],
}
WRITERS = {
    "normalize": m.normalize_for_json,
    "dumps": m.dumps_http_json,
    "jsonable": m.container_to_jsonable,
}


def _shaped(result):
    """The first item of what a writer made of a payload, as Python data."""
    if isinstance(result, (bytes, str)):
        result = json.loads(result)
    return result[0]


def _writer(writer, payload):
    data = PAYLOADS[payload]
    call = WRITERS[writer]

    def run():
        return _shaped(call(data))

    return run, lambda first: first["n"] == 0 and str(first["at"]).startswith("2024-05-17")


def _kit_error(expected_kit, exc):
    return type(exc).__module__.startswith("orvan_ai.") == expected_kit


def _failing(call, expected_kit):
    def run():
        try:
            call()
        except Exception as e:  # noqa: BLE001 - the failure is what the loop is for
            return e
        return None

    return run, lambda e: e is not None and _kit_error(expected_kit, e)


def _http_error(base_url, kit):
    client = m.HttpClient(base_url, "k", 10)
    return _failing(lambda: client.get_json("/fail"), kit)


def _tunnel_error(base_url, kit):
    return _failing(lambda: m.find_available_port(40000, host="127.0.0.1", max_attempts=0), kit)


def _dataset_loader(base_url, kit):
    registry = m.TaskDatasetRegistry()

    def loader(spec):
        return {"id": spec.id, "rows": [str(i) for i in range(20)]}

    registry.register({"id": "d", "name": "n"}, loader, cache=False)
    return lambda: registry.get("d"), lambda got: got["id"] == "d"


class Port:
    def __index__(self):
        return 8000


class Ratio:
    def __float__(self):
        return 0.5


class RefusingPort:
    def __index__(self):
        # The module words the failure of a conversion from its text: str()
        # of a TypeError is the str() of its argument.
        raise TypeError(Shown())


class Spec(collections.abc.Mapping):
    """A mapping that is no dict: the module reads it through its methods."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Shown:
    def __str__(self):
        text = "shown"
        for _ in range(100):
            text = text[:5]
        return text + "-value"


class Seeds(collections.abc.Sequence):
    """A sequence that is no list: the module reads it through its methods."""

    def __getitem__(self, i):
        if not 0 <= i < 50:
            raise IndexError(i)
        return f"s{i}"

    def __len__(self):
        return 50


class RunsCodeWhenDropped:
    """A finalizer that runs Python code."""

    spins = 100

    def __del__(self):
        for _ in range(self.spins):
            pass


class Dropped(RunsCodeWhenDropped):
    """Garbage in a reference cycle whose finalizer runs Python code: the
    collector may run it inside any call of the module that allocates."""

    def __init__(self):
        self.me = self


class SlowlyDropped(Dropped):
    """Cyclic garbage whose finalizer runs long enough to hand the
    interpreter lock to another thread."""

    spins = 3000


# An exception's own finalizer is Python code too.
class RefusedValue(RunsCodeWhenDropped, ValueError):
    pass


class TooDeep(RunsCodeWhenDropped, RecursionError):
    pass


class RefusedKind:
    """An argument whose kind cannot be told: isinstance() reads its
    __class__, which raises an error that the module words into its own."""

    @property
    def __class__(self):
        raise RefusedValue(Shown())


class TooDeepItems(collections.abc.Mapping):
    """A payload whose reading raises a RecursionError of its own, which
    the module words into a ValueError."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise TooDeep(Shown())

    def __len__(self):
        return 1


def _collected(base_url, kit):
    data = [{"k": [1, 2, 3], "v": "x"} for _ in range(300)]
    held = [None]

    def run():
        for _ in range(10):
            Dropped()
        # The last copy is dropped only after the call: the objects made in
        # it count towards a collection, which then runs in the call.
        held[0] = m.container_to_jsonable(data)
        return held[0]

    return run, lambda got: got == data


def _query_value(base_url, kit):
    client = m.HttpClient(base_url, "k", 10)
    # Many values, each turned into text by its own code before the request
    # goes out, so that the call spends its time in them, not on the wire.
    query = {f"q{i}": Shown() for i in range(100)}
    return lambda: client.get_json("/ok", query), lambda got: got == {"ok": True}


KINDS = {
    "http-error": _http_error,
    "tunnel-error": _tunnel_error,
    "dataset-loader": _dataset_loader,
    "index-argument": lambda base_url, kit: (lambda: m.local_backend_url("localhost", Port()),
                                             lambda url: url.endswith(":8000")),
    "float-argument": lambda base_url, kit: (lambda: m.split_train_validation(["a", "b"], Ratio()),
                                             lambda got: got == (["a"], ["b"])),
    "sequence-argument": lambda base_url, kit: (lambda: m.split_train_validation(Seeds(), 0.5),
                                                lambda got: len(got[0]) == 25),
    "argument-error-text": lambda base_url, kit: _failing(lambda: m.local_backend_url("localhost", RefusingPort()),
                                                         False),
    "mapping-argument": lambda base_url, kit: (lambda: m.TaskDatasetSpec.from_dict(Spec(id="d", name="n")),
                                               lambda spec: spec.id == "d"),
    "query-value-str": _query_value,
    "mapping-argument-error-text": lambda base_url, kit: _failing(
        lambda: m.container_deploy_from_dir("n", "Dockerfile", ".", "python app.py", env_vars=RefusedKind()), False),
    "recursion-error-text": lambda base_url, kit: _failing(lambda: m.normalize_rubric(TooDeepItems()), False),
    "collected-garbage": _collected,
}
# model_dump is container_to_jsonable's alone: normalize_for_json leaves such
# an object as it is, and dumps_http_json refuses it.
for _writer_name, _payload in [("normalize", "dataclass"), ("normalize", "to_dict"), ("dumps", "dataclass"),
                               ("dumps", "to_dict"), ("jsonable", "dataclass"), ("jsonable", "to_dict"),
                               ("jsonable", "model_dump")]:
    KINDS[f"{_writer_name}-{_payload}"] = (lambda w, p: lambda base_url, kit: _writer(w, p))(_writer_name, _payload)


def start(kinds, threads, base_url, kit, calls_before_exit=2, timeout=30.0):
    """Starts `threads` daemon threads, the i-th looping a call of kind
    kinds[i % len(kinds)], and returns once each has made
    `calls_before_exit` calls."""
    # Threads hand the interpreter lock to each other more often: they get
    # going sooner, and more of them wait for it inside a call at the end.
    sys.setswitchinterval(0.001)
    if not kit:
        # The kit's error modules are missing whatever the path holds. Their
        # import still runs the import system's Python code, but fails at
        # once, before it would take the interpreter's global import lock:
        # CPython 3.11 can crash a thread that waits for that lock while the
        # interpreter shuts down (it frees the lock under the waiter), with
        # this module or without it. Marking the parent package missing
        # instead would not do: importing a parent takes that lock.
        sys.modules["orvan_ai.core.errors"] = None
        sys.modules["orvan_ai.core.tunnels.errors"] = None
    done = [0] * threads
    for i in range(threads):
        call, check = KINDS[kinds[i % len(kinds)]](base_url, kit)
        first = call()
        if not check(first):
            raise AssertionError(f"{kinds[i % len(kinds)]}: unexpected first result {first!r}")

        def loop(i=i, call=call):
            while True:
                call()
                done[i] += 1

        threading.Thread(target=loop, daemon=True).start()
    deadline = time.monotonic() + timeout
    while min(done) < calls_before_exit:
        if time.monotonic() > deadline:
            raise AssertionError(f"calls made by the daemon threads: {done}")
        time.sleep(0.005)


# A query long enough that SQLite asks, many times over, whether the caller
# was interrupted: the module then checks for signals while the tracer's
# connection is held.
LONG_QUERY = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
              "SELECT count(*) AS n FROM c")


def start_tracer_queries(tracer, threads, calls_before_exit=3, timeout=30.0):
    """Starts `threads` daemon threads that query `tracer` in a loop, each
    query entered with a collection due: from CPython 3.12 on a signal
    check runs it, and so SlowlyDropped's finalizer, inside the query. Returns
    once each has made `calls_before_exit` queries."""
    assert tracer.query(LONG_QUERY) == [{"n": 20000}]
    done = [0] * threads

    def loop(i):
        while True:
            SlowlyDropped(), SlowlyDropped(), SlowlyDropped()
            # Objects made with no call in between: the collection they
            # make due is left for the next check, inside the query.
            due = (lambda: 0, lambda: 0, lambda: 0)  # noqa: F841
            tracer.query(LONG_QUERY)
            done[i] += 1

    gc.set_threshold(2)
    sys.setswitchinterval(0.0005)
    for i in range(threads):
        threading.Thread(target=loop, args=(i,), daemon=True).start()
    deadline = time.monotonic() + timeout
    while min(done) < calls_before_exit:
        if time.monotonic() > deadline:
            raise AssertionError(f"queries made by the daemon threads: {done}")
        time.sleep(0.005)

