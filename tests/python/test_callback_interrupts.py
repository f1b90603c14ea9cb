"""Ctrl-C and sys.exit() inside Python code that the module calls.

Several calls drop what the code they call raises: the normalisers probe
to_dict, model_dump, isoformat and the like and fall back when one fails, an
argument that cannot be read one way is read another, a kit class that
cannot be made gives the plain fallback. Like hasattr() and the json module,
they drop only an Exception: KeyboardInterrupt, SystemExit, GeneratorExit
and anything else that derives from BaseException alone leave the call as
they were raised, so that Ctrl-C stops a program and sys.exit() ends it with
its status.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

import orvan_ai_py as m


class OwnBaseError(BaseException):
    """Derives from BaseException alone, as KeyboardInterrupt does."""


class CallbackError(Exception):
    """An ordinary failure of the callback: dropped for the fallback."""


LEAVING = [KeyboardInterrupt, SystemExit, GeneratorExit, OwnBaseError]


def _raise(exc):
    raise exc("from the callback")


def _with_method(name, exc):
    return type(f"With_{name}", (), {name: lambda self, *args, **kwargs: _raise(exc)})()


def _date_with_isoformat(exc):
    class Stamp(datetime.datetime):
        def isoformat(self, *args):
            _raise(exc)

    return Stamp(2024, 5, 17, 12, 30)


def _dataclass_with_field_copy(exc):
    # dataclasses.asdict deep-copies a field that is no dataclass, list or dict.
    class Field:
        def __deepcopy__(self, memo):
            _raise(exc)

    @dataclasses.dataclass
    class Holder:
        field: object

    return Holder(Field())


def _bytes_with_len(exc):
    class Sized(bytes):
        def __len__(self):
            _raise(exc)

    return Sized(b"abc")


NORMALISERS = {
    "normalize_for_json": m.normalize_for_json,
    "dumps_http_json": m.dumps_http_json,
    "container_to_jsonable": m.container_to_jsonable,
}
ALL = sorted(NORMALISERS)
JSONABLE = ["container_to_jsonable"]

# kind: (the object whose callback raises, the functions that call it)
CALLBACKS = {
    "to_dict": (lambda exc: _with_method("to_dict", exc), ALL),
    "model_dump": (lambda exc: _with_method("model_dump", exc), JSONABLE),
    "dict": (lambda exc: _with_method("dict", exc), JSONABLE),
    "to_json": (lambda exc: _with_method("to_json", exc), JSONABLE),
    "items": (lambda exc: _with_method("items", exc), JSONABLE),
    "isoformat": (_date_with_isoformat, ALL),
    "asdict": (_dataclass_with_field_copy, ALL),
    "bytes-len": (_bytes_with_len, JSONABLE),
}
CASES = [(kind, fn) for kind, (_, fns) in sorted(CALLBACKS.items()) for fn in fns]


@pytest.mark.parametrize("exc", LEAVING, ids=lambda e: e.__name__)
@pytest.mark.parametrize("kind, fn", CASES)
def test_what_must_leave_the_call_leaves_the_normalisers(kind, fn, exc):
    make, _ = CALLBACKS[kind]
    with pytest.raises(exc) as raised:
        NORMALISERS[fn]([make(exc)])
    assert type(raised.value) is exc and raised.value.args == ("from the callback",)


@pytest.mark.parametrize("kind, fn", CASES)
def test_an_ordinary_error_of_the_same_callbacks_is_still_dropped(kind, fn):
    make, _ = CALLBACKS[kind]
    try:
        NORMALISERS[fn]([make(CallbackError)])
    except CallbackError:  # pragma: no cover - the failure this test is for
        pytest.fail(f"{fn} let the {kind} callback's error through")
    except ValueError:
        # dumps_http_json refuses what normalising left as it was (an
        # object without a JSON form): its own error, not the callback's.
        assert fn == "dumps_http_json"


# ---------------------------------------------------------------- other calls


class RaisingSequence(collections.abc.Sequence):
    """A sequence that fails the first time it is read, by its length or
    by an item."""

    def __init__(self, exc, items=()):
        self.exc = exc
        self.items = list(items)
        self.failed = False

    def _first_read(self):
        if not self.failed:
            self.failed = True
            _raise(self.exc)

    def __len__(self):
        self._first_read()
        return len(self.items)

    def __getitem__(self, i):
        self._first_read()
        return self.items[i]


def _http_query(exc, monkeypatch):
    client = m.HttpClient("http://127.0.0.1:9", "k", 10)
    # The parameters are read before any request is made.
    client.get_json("/x", RaisingSequence(exc))


def _trace_query(exc, monkeypatch):
    m.LibsqlTraceStorage.memory().query("SELECT ?1 AS v", RaisingSequence(exc, [1]))


def _record_value(exc, monkeypatch):
    # A value the direct reading fails on is normalised and read again.
    return m.TaskDatasetSpec.from_dict(RaisingMapping(exc, {"id": "d", "name": "n"}))


class RaisingMapping(collections.abc.Mapping):
    def __init__(self, exc, items):
        self.exc = exc
        self.items = items
        self.failed = False

    def __getitem__(self, key):
        return self.items[key]

    def __iter__(self):
        if not self.failed:
            self.failed = True
            _raise(self.exc)
        return iter(self.items)

    def __len__(self):
        return len(self.items)


def _tunnel_kit_class(exc, monkeypatch):
    def refuse(*args):
        _raise(exc)

    errors = types.ModuleType("orvan_ai.core.tunnels.errors")
    for name in ("TunnelError", "TunnelConfigurationError", "TunnelAPIError", "LeaseError", "ConnectorError",
                 "GatewayError", "LocalAppError"):
        setattr(errors, name, refuse)
    monkeypatch.setitem(sys.modules, "orvan_ai.core.tunnels.errors", errors)
    # The import of a dotted name also looks up its top-level package.
    monkeypatch.setitem(sys.modules, "orvan_ai", types.ModuleType("orvan_ai"))
    m.find_available_port(40000, host="127.0.0.1", max_attempts=0)


# call: (what it does with a failure that may be dropped)
OTHER_CALLS = {
    "http-query-params": (_http_query, ValueError),
    "trace-query-params": (_trace_query, ValueError),
    "record-from-mapping": (_record_value, None),
    "tunnel-kit-class": (_tunnel_kit_class, ValueError),
}


def _call(name, exc, monkeypatch):
    call, _ = OTHER_CALLS[name]
    return call(exc, monkeypatch)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, OwnBaseError], ids=lambda e: e.__name__)
@pytest.mark.parametrize("name", sorted(OTHER_CALLS))
def test_what_must_leave_the_call_leaves_other_calls(name, exc, monkeypatch):
    with pytest.raises(exc) as raised:
        _call(name, exc, monkeypatch)
    assert raised.value.args == ("from the callback",)


@pytest.mark.parametrize("name", sorted(OTHER_CALLS))
def test_other_calls_still_drop_an_ordinary_error(name, monkeypatch):
    _, fallback = OTHER_CALLS[name]
    if fallback is None:
        assert _call(name, CallbackError, monkeypatch).id == "d"
        return
    with pytest.raises(fallback) as raised:
        _call(name, CallbackError, monkeypatch)
    assert type(raised.value) is fallback


# ---------------------------------------------------------------- programs

# The children import the module this process imported (a sanitizer build
# among them).
MODULE_DIR = str(Path(m.__file__).resolve().parent)

SLOW_TO_DICT = """
import sys, time
sys.path.insert(0, {path!r})
import orvan_ai_py as m

class Slow:
    def to_dict(self):
        # Pure Python work: the signal's handler runs in here.
        total = 0
        for i in range(20000):
            total += i
        return {{"total": total}}

objs = [Slow() for _ in range(20)]
print("looping", flush=True)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    m.{fn}(objs)
print("still running", flush=True)
"""


@pytest.mark.parametrize("fn", ["normalize_for_json", "container_to_jsonable"])
def test_ctrl_c_stops_a_loop_of_normalising_calls(fn):
    child = subprocess.Popen([sys.executable, "-c", SLOW_TO_DICT.format(path=MODULE_DIR, fn=fn)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "looping\n"
        # Well into the loop, with the time spent in the objects' to_dict.
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out == "", f"the interrupt was lost; stderr: {err[-500:]}"
    assert "KeyboardInterrupt" in err
    assert child.returncode == -signal.SIGINT


EXITING_TO_DICT = """
import sys
sys.path.insert(0, {path!r})
import orvan_ai_py as m

class Exits:
    def to_dict(self):
        sys.exit(6)

m.{fn}([Exits()])
print("went on")
"""


@pytest.mark.parametrize("fn", ALL)
def test_sys_exit_in_a_to_dict_ends_the_program_with_its_status(fn):
    done = subprocess.run([sys.executable, "-c", EXITING_TO_DICT.format(path=MODULE_DIR, fn=fn)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (6, "", "")
