"""Conversions between Python objects and JSON, as the registered functions
``dumps_http_json``, ``normalize_for_json`` and ``container_to_jsonable``
show them."""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import decimal
import enum
import gc
import json
import math
import os
import subprocess
import sys
import textwrap

import orvan_ai_py as m
import pytest
from conftest import release_build_only, skip_if_child_met_interpreter_bound
from support.json_texts import boundary_texts


def reference_dumps(obj) -> str:
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------- fixtures


class Color(enum.Enum):
    RED = "red"
    NESTED = ("a", 1)


class Level(enum.IntEnum):
    HIGH = 3


@dataclasses.dataclass
class Point:
    x: int
    label: Color


class WithToDict:
    def __init__(self, payload):
        self.payload = payload

    def to_dict(self):
        return self.payload


class Opaque:
    __slots__ = ("v",)

    def __init__(self):
        self.v = 1

    def __repr__(self):
        return "Opaque()"


class Outer:
    class Inner:
        __slots__ = ()


class Seq(collections.abc.Sequence):
    def __init__(self, *items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Mapping(collections.abc.Mapping):
    def __init__(self, data):
        self.data = data

    def __getitem__(self, k):
        return self.data[k]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class Plain:
    def __init__(self, **kw):
        self.__dict__.update(kw)


# ---------------------------------------------------------------- dumps_http_json


@pytest.mark.parametrize(
    "doc",
    [
        {"b": 1, "a": "é\n"},
        {"z": {"y": [1, 2, {"c": None, "b": True, "a": False}]}, "": []},
        ["\x00\x01\x1f\x7f", "\"\\/", "\b\t\n\f\r", "日本語 🎉", "\u2028\u2029"],
        {"é": 1, "e": 2, "\U0001f600": 3, "\uffff": 4, "E": 5},
        [0, -1, 2**63 - 1, -(2**63), 2**64 - 1],
        [0.0, -0.0, 1.0, 2.5, -3.25, 1e15, 9999999999999998.0, 1e-4, 0.1, 1 / 3],
        {"k": [[], {}, [[]], [{}]]},
        "plain",
        None,
        True,
        12,
        1.5,
    ],
)
def test_dumps_matches_sorted_compact_json(doc):
    assert m.dumps_http_json(doc) == reference_dumps(doc)


@pytest.mark.parametrize(
    "value, text",
    [
        (1e16, "1e16"),
        (1.5e-7, "1.5e-7"),
        (1e-5, "0.00001"),
        (123456789012345680.0, "1.2345678901234568e17"),
        (-1e300, "-1e300"),
        (float("nan"), "null"),
        (float("inf"), "null"),
        (-math.inf, "null"),
    ],
)
def test_dumps_float_forms_outside_the_shared_range(value, text):
    assert m.dumps_http_json([value]) == "[" + text + "]"


class FloatSub(float):
    pass


class StrSub(str):
    pass


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "payload, text",
    [
        ((1, (2, 3)), "[1,[2,3]]"),
        (frozenset([7]), "[7]"),
        ({3}, "[3]"),
        (b"abc", '"YWJj"'),
        (bytearray(b"\x00\xff"), '"AP8="'),
        ({1: "a", None: "b", 2.5: "c", False: "d"}, '{"1":"a","2.5":"c","False":"d","None":"b"}'),
        (datetime.datetime(2024, 5, 6, 7, 8, 9, 10), '"2024-05-06T07:08:09.000010"'),
        (datetime.date(2024, 5, 6), '"2024-05-06"'),
        (Color.RED, '"red"'),
        (Color.NESTED, '["a",1]'),
        (Level.HIGH, "3"),
        (decimal.Decimal("2.50"), "2.5"),
        (decimal.Decimal("NaN"), '"NaN"'),
        (decimal.Decimal("-Infinity"), '"-Infinity"'),
        (decimal.Decimal("1e400"), '"1E+400"'),
        (Point(1, Color.RED), '{"label":"red","x":1}'),
        (WithToDict({"b": WithToDict([b"x"]), "a": 1}), '{"a":1,"b":["eA=="]}'),
        (FloatSub(2.0), "2.0"),
        (FloatSub("nan"), "null"),
        (StrSub("s"), '"s"'),
        (IntSub(5), "5"),
        ({StrSub("k"): IntSub(2)}, '{"k":2}'),
        (Seq(1, "a", Seq()), '[1,"a",[]]'),
        (Mapping({"b": 1, "a": [2]}), '{"a":[2],"b":1}'),
        (range(3), "[0,1,2]"),
    ],
)
def test_dumps_normalises_then_converts(payload, text):
    assert m.dumps_http_json(payload) == text


def test_dumps_keys_that_collide_after_str_keep_the_last_value():
    assert m.dumps_http_json({1: "int", "1": "str"}) == '{"1":"str"}'


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**64 - 1, None, "18446744073709551615"),
        (-(2**63), None, "-9223372036854775808"),
        (2**64, ValueError, "JSON number out of range"),
        (-(2**63) - 1, ValueError, "JSON number out of range"),
        (2**127, ValueError, "JSON number out of range"),
        (2**128 - 1, ValueError, "JSON number out of range"),
        (-(2**127), ValueError, "JSON number out of range"),
        (2**128, OverflowError, None),
        (-(2**127) - 1, OverflowError, None),
        (10**100, OverflowError, None),
    ],
)
@pytest.mark.parametrize("wrap", [lambda v: v, lambda v: {"k": [v]}, lambda v: IntSub(v)])
def test_dumps_integer_range(value, error, message, wrap):
    if error is None:
        assert m.dumps_http_json(wrap(value)) == reference_dumps(wrap(value))
        return
    with pytest.raises(error) as info:
        m.dumps_http_json(wrap(value))
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "payload, message",
    [
        (Opaque(), "unsupported type Opaque"),
        ([1, {"k": Outer.Inner()}], "unsupported type Outer.Inner"),
        (datetime.time(1, 2), "unsupported type time"),
        (Mapping({1: "x"}), "unexpected type: 'int' object cannot be converted to 'PyString'"),
        (Mapping({"k": b"x"}), "invalid type: byte array, expected any valid JSON value"),
        (Seq(bytearray(b"x")), "unexpected type: 'bytearray' object cannot be converted to 'PyBytes'"),
    ],
)
def test_dumps_conversion_failures_are_value_errors_with_the_converter_message(payload, message):
    with pytest.raises(ValueError) as info:
        m.dumps_http_json(payload)
    assert type(info.value) is ValueError
    assert str(info.value) == message


SURROGATE_MESSAGE = "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.dumps_http_json({"k": "a\ud800"}),
        lambda: m.deep_merge({"k": ["a\ud800"]}, {}),
        lambda: m.validate_overrides({}, {"a\ud800": 1}),
        lambda: m.deep_update({}, {"k": "a\ud800"}),
        lambda: m.is_minimal_config("a\ud800"),
        lambda: m.normalize_rubric({"a\ud800": 1}),
        lambda: m.Artifact(content="a\ud800"),
        lambda: m.Artifact.from_dict({"content": "a\ud800"}),
        lambda: setattr(m.Artifact(content="x"), "content", "a\ud800"),
        lambda: m.auth_update_user_config({"k": "a\ud800"}),
    ],
)
def test_lone_surrogates_in_json_arguments_are_value_errors(call, tmp_path, monkeypatch):
    # JSON text is UTF-8: a str that UTF-8 cannot hold is a value the
    # conversion refuses, with the encoder's text as its message. (Keys that
    # pass through the normalising retry are str() texts, read leniently.)
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert str(info.value) == SURROGATE_MESSAGE
    assert not (tmp_path / ".orvan-ai").exists()


def test_dumps_passes_the_objects_own_errors_through():
    class Broken:
        @property
        def to_dict(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        m.dumps_http_json({"a": [Broken()]})


@pytest.mark.parametrize("rest", ["", "é", "中", "😀"])
def test_dumps_texts_at_the_writers_boundaries(rest):
    # Each text as a value, as a key and alone, in documents whose other
    # text is of one str kind or another (the kind of the whole result).
    texts = boundary_texts()
    doc = {"values": texts, "keys": {t: i for i, t in enumerate(texts)}, "rest": rest * 20}
    assert m.dumps_http_json(doc) == reference_dumps(doc)
    for t in texts:
        assert m.dumps_http_json(t + rest) == reference_dumps(t + rest)


def equal_str(s: str) -> str:
    """An equal str that is another object (for texts of two characters or more)."""
    return "".join(list(s))


@pytest.mark.parametrize(
    "doc",
    [
        # Records of one shape with shared keys, and with equal keys that are other objects.
        [{"b": i, "a": str(i), "c": None} for i in range(5)],
        [{equal_str("bb"): i, equal_str("aa"): [i], equal_str("cc"): {}} for i in range(5)],
        # Shapes that only differ in a key between the first and the last, or in their order.
        [{"ab": 1, "xy": 2, "ac": 3}, {"ab": 1, "xz": 2, "ac": 3}] * 3,
        [{"ab": 1, "xy": 2}, {"xy": 1, "ab": 2}] * 3,
        [{"a1": 1, "z": 2}, {"a2": 1, "y": 2}] * 3,
        # Keys that need escapes, or lie beyond ASCII (each str kind), ordered by code point.
        [{"é": 1, "e": 2, "中": 3, "😀": 4, "\n": 5, '"': 6, "\x7f": 7, "\uffff": 8}] * 3,
        [{"ключ": 1, "键": {"ключ": 2, "键": [3]}}] * 3,
        # The most keys a shape keeps, and one more.
        [{f"k{j:02}": j for j in reversed(range(16))}] * 3,
        [{f"k{j:02}": j for j in reversed(range(17))}] * 3,
        # Keys beyond ASCII whose text fits although escaping every
        # character would not, and ASCII keys whose text is too long.
        [{f"ключ_{j}_données_📌": j for j in reversed(range(12))}] * 3,
        [{f"{j:02}" + "k" * 38: j for j in reversed(range(16))}] * 3,
        # Keys too long for a shape to keep.
        [{"k" * 200: 1, "j" * 200: 2}] * 3,
        [{"é" * 100: 1, "😀" * 100: 2, "a": 3}] * 3,
        # A shape nested in itself.
        {"name": "a", "kids": [{"name": "b", "kids": [{"name": "c", "kids": []}]}, {"name": "d", "kids": []}]},
        [[{"x": [{"x": 1, "y": 2}], "y": 3}] * 3] * 3,
    ],
)
def test_dumps_dicts_of_one_shape(doc):
    # Again in later calls, which find the shapes earlier ones kept.
    for _ in range(3):
        assert m.dumps_http_json(doc) == reference_dumps(doc)


def test_dumps_shapes_kept_between_calls_are_checked_against_the_keys():
    first = {"ab": 1, "ac": 2}
    for second in ({"ab": 1, "ad": 2}, {"ab": 1, "ac": 2}, {"ad": 1, "ab": 2}, {"ab": 1, "é": 2}):
        for doc in (first, first, first, second, second, second):
            assert m.dumps_http_json(doc) == reference_dumps(doc)
    # The keys of an earlier call may be gone and their memory reused.
    for i in range(50):
        doc = {f"key{i % 7}": 1, f"other{i % 3}": 2}
        assert m.dumps_http_json(doc) == reference_dumps(doc)


def test_dumps_of_a_kept_shape_that_cannot_be_written_directly():
    # Values the direct writer gives up on, after and inside dictionaries
    # of a kept shape, and keys that UTF-8 cannot hold.
    rows = [{"a": 1, "b": 2}] * 3
    assert m.dumps_http_json(rows + [{"a": 1, "b": datetime.date(2024, 1, 2)}]) == (
        '[{"a":1,"b":2},{"a":1,"b":2},{"a":1,"b":2},{"a":1,"b":"2024-01-02"}]'
    )
    assert m.dumps_http_json(rows + [{"a": 1, "\udfff": 2}]) == (
        '[{"a":1,"b":2},{"a":1,"b":2},{"a":1,"b":2},{"a":1,"\ufffd":2}]'
    )
    assert m.dumps_http_json(rows) == reference_dumps(rows)
    with pytest.raises(ValueError) as info:
        m.dumps_http_json(rows + [{"a": 1, "b": "a\ud800"}])
    assert str(info.value) == SURROGATE_MESSAGE


# ---------------------------------------------------------------- generated documents

try:
    from hypothesis import given, settings
    from hypothesis import strategies as st
except ImportError:  # pragma: no cover - hypothesis is optional
    st = None

if st is not None:
    # Floats where the module's float text and Python's repr agree (repr
    # switches to exponents at 1e16 and below 1e-4).
    shared_floats = st.one_of(
        st.just(0.0),
        st.just(-0.0),
        st.floats(min_value=1e-4, max_value=9.999999999999998e15),
        st.floats(min_value=-9.999999999999998e15, max_value=-1e-4),
    )
    texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
    scalars = st.one_of(
        st.none(), st.booleans(), st.integers(min_value=-(2**63), max_value=2**64 - 1), shared_floats, texts
    )
    documents = st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=5),
            st.tuples(inner, inner),
            st.dictionaries(texts, inner, max_size=5),
        ),
        max_leaves=40,
    )

    @settings(max_examples=400, deadline=None)
    @given(documents)
    def test_dumps_generated_documents_match_json_dumps(doc):
        assert m.dumps_http_json(doc) == reference_dumps(doc)

    @settings(max_examples=200, deadline=None)
    @given(documents)
    def test_dumps_of_normalised_document_is_unchanged(doc):
        # Normalising first must not change the text (the JSON forms are
        # fixed points of the normalisation).
        assert m.dumps_http_json(m.normalize_for_json(doc)) == m.dumps_http_json(doc)


# ---------------------------------------------------------------- normalize_for_json


class NotCallableToDict:
    to_dict = 5


class RaisingToDict:
    def to_dict(self):
        raise RuntimeError("no")


class AttributeErrorToDict:
    @property
    def to_dict(self):
        raise AttributeError("hidden")


@pytest.mark.parametrize(
    "payload, expected",
    [
        ((1, [2, (3,)]), (1, [2, (3,)])),
        ({"s": {5}}, {"s": [5]}),
        (b"abc", "YWJj"),
        (b"", ""),
        (bytearray(b"ab"), "YWI="),
        (float("nan"), None),
        ([float("-inf"), 1.5], [None, 1.5]),
        (decimal.Decimal("0.1"), 0.1),
        (decimal.Decimal("sNaN"), "sNaN"),
        (Color.NESTED, ("a", 1)),
        (Point(2, Color.RED), {"x": 2, "label": "red"}),
        (WithToDict(WithToDict({1: b"z"})), {"1": "eg=="}),
        (datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc), "2020-01-02T03:04:05+00:00"),
        (True, True),
    ],
)
def test_normalize_for_json_rewrites(payload, expected):
    result = m.normalize_for_json(payload)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "payload",
    [
        frozenset([1]),
        Point,  # a dataclass class is not an instance
        NotCallableToDict(),
        RaisingToDict(),
        AttributeErrorToDict(),
        Opaque(),
        "text",
        7,
    ],
)
def test_normalize_for_json_leaves_other_objects_unchanged(payload):
    assert m.normalize_for_json(payload) is payload


def test_normalize_for_json_builds_new_containers_and_str_keys():
    inner = [1]
    src = {1: inner, "t": (inner,)}
    out = m.normalize_for_json(src)
    assert out == {"1": [1], "t": ([1],)}
    assert out["1"] is not inner and out is not src
    assert all(type(k) is str for k in out)


def test_normalize_for_json_float_subclass_becomes_plain_float():
    out = m.normalize_for_json(FloatSub(1.25))
    assert type(out) is float and out == 1.25


def test_normalize_for_json_to_dict_lookup_error_propagates():
    class Guarded:
        @property
        def to_dict(self):
            raise PermissionError("denied")

    with pytest.raises(PermissionError):
        m.normalize_for_json([Guarded()])


class GcProbe:
    """Notes the collector's state when its to_dict runs, then runs `action`;
    what it returns holds an object that notes the state again when the
    normaliser lets it go."""

    def __init__(self, seen, action=None):
        self.seen = seen
        self.action = action

    def to_dict(self):
        self.seen.append(gc.isenabled())
        if self.action is not None:
            self.action()
        return {"probe": [1, 2], "temp": DelProbe(self.seen)}


class DelProbe:
    """Notes the collector's state when it is freed."""

    def __init__(self, seen):
        self.seen = seen

    def to_dict(self):
        return {"del": 1}

    def __del__(self):
        self.seen.append(gc.isenabled())


def built_ins(n):
    return [{"a": [i, 2.5, "x"], "b": (i, None), "c": {"d": {1, 2}}} for i in range(n)]


@pytest.fixture
def gc_state():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("fn", [m.normalize_for_json, m.dumps_http_json])
@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize(
    "action, after",
    [
        (None, None),
        (gc.disable, False),
        (gc.enable, True),
        # A nested call, which pauses and resumes the collector itself.
        (lambda: m.normalize_for_json(built_ins(2000)), None),
    ],
)
def test_code_run_while_normalising_sees_the_callers_collector_state(gc_state, fn, enabled, action, after):
    # The collector pauses while built-in values are rebuilt: Python code
    # run on the way (dump methods, finalizers of what they return) sees it
    # as the caller left it, and so does the caller afterwards.
    seen = []
    (gc.enable if enabled else gc.disable)()
    doc = {"rows": built_ins(2000), "probe": GcProbe(seen, action), "more": built_ins(10)}
    fn(doc)
    final = enabled if after is None else after
    assert seen == [enabled, final]
    assert gc.isenabled() is final


@pytest.mark.parametrize("enabled", [True, False])
def test_failed_normalising_leaves_the_collector_as_it_was(gc_state, enabled):
    (gc.enable if enabled else gc.disable)()
    nested = []
    for _ in range(100_000):
        nested = [nested]
    with pytest.raises(RecursionError):
        m.normalize_for_json({"rows": built_ins(100), "deep": nested})
    assert gc.isenabled() is enabled
    with pytest.raises(PermissionError):
        m.normalize_for_json([built_ins(100), RaisingLookup()])
    assert gc.isenabled() is enabled


class RaisingLookup:
    @property
    def to_dict(self):
        raise PermissionError("denied")


# ---------------------------------------------------------------- container_to_jsonable


class DumpsSelf:
    def model_dump(self):
        return self


class NeedsFlag:
    def model_dump(self, **kw):
        if kw != {"exclude_none": False}:
            raise TypeError("flag required")
        return {"flag": True}


class AlwaysFails:
    def model_dump(self):
        raise ValueError("a")

    def dict(self):
        return {"from": "dict"}


class ItemsOnly:
    def items(self):
        return [("a", 1), ["b", 2], ("c", 2, 3), (4, b"xy")]


class BadIsoformat(datetime.date):
    __slots__ = ()

    def isoformat(self):
        raise ValueError("nope")


@pytest.mark.parametrize(
    "payload, expected",
    [
        ((1, (2,)), [1, [2]]),
        ({"k": {1, 2}}, {"k": [1, 2]}),
        (frozenset([1]), "frozenset({1})"),
        (b"abc", "<bytes len=3>"),
        (bytearray(5), "<bytes len=5>"),
        ({1: "a", (1, 2): "b"}, {"1": "a", "(1, 2)": "b"}),
        (datetime.date(2021, 3, 4), "2021-03-04"),
        (Color.RED, "red"),
        (Level.HIGH, Level.HIGH),
        (Point(1, Color.RED), {"x": 1, "label": "red"}),
        (decimal.Decimal("NaN"), "Decimal('NaN')"),
        (NeedsFlag(), {"flag": True}),
        (AlwaysFails(), {"from": "dict"}),
        (WithToDict({"x": b"1"}), {"x": "<bytes len=1>"}),
        (ItemsOnly(), {"a": 1, "4": "<bytes len=2>"}),
        (Plain(a=1, b=(2,)), {"a": 1, "b": [2]}),
        (Opaque(), "Opaque()"),
        (float("nan"), "nan"),
    ],
)
def test_container_to_jsonable(payload, expected):
    result = m.container_to_jsonable(payload)
    if isinstance(expected, str) and expected == "nan":
        assert math.isnan(result)
    else:
        assert result == expected


def test_container_to_jsonable_returns_scalars_themselves():
    s = StrSub("x")
    assert m.container_to_jsonable(s) is s


def test_container_to_jsonable_failing_isoformat_falls_through_to_repr():
    out = m.container_to_jsonable(BadIsoformat(2020, 1, 1))
    assert out == repr(BadIsoformat(2020, 1, 1))


def test_container_to_jsonable_cycles_and_shared_objects():
    loop = [1]
    loop.append(loop)
    assert m.container_to_jsonable(loop) == [1, "<circular type=list>"]

    d = {}
    d["self"] = d
    assert m.container_to_jsonable(d) == {"self": "<circular type=dict>"}

    shared = {"v": 1}
    out = m.container_to_jsonable([shared, shared])
    assert out == [{"v": 1}, {"v": 1}]
    assert out[0] is not out[1]


def test_container_to_jsonable_depth_bound():
    top = node = {}
    for _ in range(40):
        node["k"] = {}
        node = node["k"]
    out = m.container_to_jsonable(top)
    levels = 0
    while isinstance(out, dict):
        out = out["k"]
        levels += 1
    # Depths 0..32 convert; the value at depth 33 is the marker.
    assert levels == 33
    assert out == "<max_depth type=dict>"


def test_container_to_jsonable_depth_marker_replaces_even_none():
    payload = None
    for _ in range(33):
        payload = [payload]
    out = m.container_to_jsonable(payload)
    for _ in range(33):
        out = out[0]
    assert out == "<max_depth type=NoneType>"


def test_container_to_jsonable_model_dump_returning_itself_stops_at_depth():
    assert m.container_to_jsonable(DumpsSelf()) == "<max_depth type=DumpsSelf>"


def test_container_to_jsonable_texts_are_read_leniently():
    class Surrogate:
        def __str__(self):
            return "a\ud800b"

        def __hash__(self):
            return 1

    class SurrogateRepr:
        __slots__ = ()

        def __repr__(self):
            return "\udfff"

    assert m.container_to_jsonable({Surrogate(): 1}) == {"a\ufffdb": 1}
    assert m.container_to_jsonable(SurrogateRepr()) == "\ufffd"


def test_container_to_jsonable_probe_errors_propagate():
    class Probe:
        def __getattr__(self, name):
            raise LookupError(name)

    with pytest.raises(LookupError):
        m.container_to_jsonable({"x": Probe()})


# ---------------------------------------------------------------- numpy


def test_numpy_values():
    np = pytest.importorskip("numpy")
    arr = np.arange(6, dtype=np.int32).reshape(2, 3)
    assert m.container_to_jsonable(arr) == "<ndarray shape=(2, 3) dtype=dtype('int32')>"
    assert m.container_to_jsonable([np.float64(1.5), np.int64(7)]) == [1.5, 7]
    assert m.normalize_for_json(arr) == [[0, 1, 2], [3, 4, 5]]
    assert m.normalize_for_json(np.bool_(True)) is True
    assert m.dumps_http_json({"a": np.array([1.5, np.nan]), "b": np.int8(-3)}) == '{"a":[1.5,null],"b":-3}'


# ---------------------------------------------------------------- pydantic


def test_pydantic_models():
    pydantic = pytest.importorskip("pydantic")

    class Model(pydantic.BaseModel):
        a: int
        b: list[str] = []

    assert m.container_to_jsonable(Model(a=1, b=["x"])) == {"a": 1, "b": ["x"]}
    # normalize_for_json knows no model_dump: the model stays as it is.
    model = Model(a=1)
    assert m.normalize_for_json(model) is model


# ---------------------------------------------------------------- bounds and mutation


@pytest.mark.parametrize("fn", [m.normalize_for_json, m.dumps_http_json])
def test_self_containing_structures_raise_recursion_error(fn):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        fn(loop)


def test_very_deep_input_raises_instead_of_crashing():
    deep = []
    for _ in range(200_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        m.dumps_http_json(deep)


def test_moderately_deep_input_converts():
    deep = 1
    for _ in range(300):
        deep = {"k": deep}
    assert m.dumps_http_json(deep) == reference_dumps(deep)


class MutatesOnStr:
    """A key whose str() changes the dictionary it sits in."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "key"


class MutatesOnDump:
    def __init__(self, action):
        self.action = action

    def to_dict(self):
        self.action()
        return {}

    model_dump = to_dict


def _grow(d):
    return lambda: d.__setitem__("added", 1)


def _swap_first(d):
    def act():
        del d["a"]
        d["z"] = 1

    return act


@pytest.mark.parametrize("fn", [m.normalize_for_json, m.dumps_http_json, m.container_to_jsonable])
@pytest.mark.parametrize(
    "build, message",
    [
        (lambda d: (d.__setitem__("a", MutatesOnDump(_grow(d))), d.__setitem__("b", 1)), "changed size"),
        (lambda d: (d.__setitem__(MutatesOnStr(_grow(d)), 1),), "changed size"),
        (lambda d: (d.__setitem__("a", 1), d.__setitem__("b", MutatesOnDump(_swap_first(d)))), "keys changed"),
    ],
)
def test_dict_changed_during_conversion(fn, build, message):
    d: dict = {}
    build(d)
    with pytest.raises(RuntimeError, match=f"dictionary {message} during iteration"):
        fn(d)


def test_mapping_whose_items_mutate_fails_the_conversion():
    class Growing:
        def __init__(self):
            self.data = {"a": MutatesOnDump(lambda: self.data.__setitem__("b", 2))}

        def items(self):
            return self.data.items()

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        m.container_to_jsonable(Growing())


def test_a_raised_recursion_limit_still_ends_in_an_exception():
    # Some libraries raise the interpreter's limit far past what the C stack
    # holds; deep or self-containing input must still fail cleanly, in every
    # converting function, and moderately deep input must still convert.
    code = textwrap.dedent(
        """
        import sys
        import orvan_ai_py as m
        sys.setrecursionlimit(100000)
        loop = []
        loop.append(loop)
        # The record normalisers report every refused payload as ValueError.
        for fn, error in ((m.dumps_http_json, RecursionError), (m.normalize_for_json, RecursionError),
                          (m.normalize_rubric, ValueError)):
            try:
                fn(loop)
            except error:
                pass
            else:
                raise SystemExit(fn.__name__ + " did not refuse a self-containing list")
        deep = 0
        for _ in range(2000):
            deep = [deep]
        assert m.dumps_http_json(deep).startswith("[[[")
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    skip_if_child_met_interpreter_bound(result)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@release_build_only
def test_deep_input_on_a_thread_with_a_small_stack_ends_in_recursion_error():
    # The native depth cap alone assumes a full-size stack: on a thread made
    # with a small one, what is left of the stack decides.
    code = textwrap.dedent(
        """
        import sys, threading
        import orvan_ai_py as m
        sys.setrecursionlimit(100000)
        deep = {}
        for _ in range(2900):
            deep = {"a": deep}
        outcome = []
        def run():
            for call in (lambda: m.deep_merge(deep, {}), lambda: m.normalize_for_json(deep),
                         lambda: m.validate_overrides(deep, deep)):
                try:
                    call()
                    outcome.append("converted")
                except RecursionError:
                    outcome.append("refused")
        threading.stack_size(512 * 1024)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(" ".join(outcome))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert set(result.stdout.split()) <= {"refused", "converted"} and "refused" in result.stdout.split()


# ---------------------------------------------------------------- text from the core


@pytest.mark.parametrize("raw", [
    b"\xff", b"\xc0\x80", b"\xc3(", b"\xed\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xe4\xb8",
    # Lead bytes of no character, whatever follows them.
    b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80", b"\xf9\x80\x80\x80", b"\xfb\xbf\xbf\xbf", b"\xfc\x80\x80\x80",
    b"a" * 20 + b"\xf9\x80\x80\x80",
    "é中😀".encode() * 3, "\U0010ffff".encode(), "ключ".encode(),
])
def test_text_from_the_core_decodes_as_python_decodes(raw):
    # Bytes a query reads back as text reach Python through the bridge's
    # own UTF-8 decoder: it takes what Python's takes and refuses the rest.
    query = f"SELECT CAST(x'{raw.hex()}' AS TEXT) AS t"
    try:
        want = raw.decode()
    except UnicodeDecodeError:
        with pytest.raises(ValueError):
            m.LibsqlTraceStorage.memory().query(query)
    else:
        assert m.LibsqlTraceStorage.memory().query(query) == [{"t": want}]


if st is not None:
    # Well-formed text with a few of its bytes changed: mostly near misses
    # (a continuation byte lost, an overlong or surrogate form, a lead byte
    # of no character) in runs of every character length.
    @st.composite
    def damaged_utf8(draw):
        raw = bytearray(draw(st.text(st.sampled_from("aé\u00ffдЖ\u07ff中\u0800\uffff😀\U0010ffff "), max_size=40)).encode())
        for _ in range(draw(st.integers(0, 2)) if raw else 0):
            at = draw(st.integers(0, len(raw) - 1))
            raw[at] = draw(st.sampled_from([0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xF9, 0xFF, 0x41]))
        return bytes(raw)

    @settings(max_examples=400, deadline=None)
    @given(damaged_utf8())
    def test_generated_text_from_the_core_decodes_as_python_decodes(raw):
        storage = m.LibsqlTraceStorage.memory()
        query = f"SELECT CAST(x'{raw.hex()}' AS TEXT) AS t"
        try:
            want = raw.decode()
        except UnicodeDecodeError:
            with pytest.raises(ValueError):
                storage.query(query)
        else:
            assert storage.query(query) == [{"t": want}]
