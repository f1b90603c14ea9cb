"""Argument binding and conversion, seen through registered functions.

The binding errors are CPython 3.11's texts for a plain Python function
with the same signature, written out here (later interpreters word them
differently: 3.13 adds suggestions) with the module's two deliberate
differences: "takes 1 positional arguments" is always plural, and missing
keyword-only arguments are "keyword" arguments.
"""

from __future__ import annotations

import orvan_ai_py
import pytest

from registration_table import ENTRIES

SIGNATURES = {name: sig for name, kind, sig in ENTRIES if kind == "function"}


def parameters(sig: str):
    """(positional, keyword-only): lists of (name, has a default)."""
    positional, keyword_only = [], []
    group = positional
    for p in filter(None, sig.strip("()").split(", ")):
        if p == "*":
            group = keyword_only
        else:
            name, eq, _ = p.partition("=")
            group.append((name, bool(eq)))
    return positional, keyword_only


def quoted_list(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def expected_message(name: str, args, kwargs):
    """The error binding args and kwargs gives, in the interpreter's order of
    checks (keywords, then the positional count, then what is missing), or
    None when the call binds."""
    positional, keyword_only = parameters(SIGNATURES[name])
    names = [p for p, _ in positional] + [p for p, _ in keyword_only]
    given = {p for p, _ in positional[:len(args)]}
    for key in kwargs:
        if key not in names:
            return f"{name}() got an unexpected keyword argument '{key}'"
        if key in given:
            return f"{name}() got multiple values for argument '{key}'"
        given.add(key)
    if len(args) > len(positional):
        required = sum(not default for _, default in positional)
        takes = f"from {required} to {len(positional)}" if required < len(positional) else len(positional)
        verb = "was" if len(args) == 1 else "were"
        return f"{name}() takes {takes} positional arguments but {len(args)} {verb} given"
    for group, kind in ((positional, "positional"), (keyword_only, "keyword")):
        missing = [p for p, default in group if not default and p not in given]
        if missing:
            plural = "s" if len(missing) > 1 else ""
            return f"{name}() missing {len(missing)} required {kind} argument{plural}: {quoted_list(missing)}"
    return None


def error_of(call):
    try:
        call()
    except TypeError as e:
        return e
    return None


# Call shapes applied to every registered function that takes parameters.
CALL_SHAPES = [
    ((), {}),
    (("a",), {}),
    (("a", "b"), {}),
    (("a", "b", "c", "d"), {}),
    (("a", "b", "c", "d", "e", "f"), {}),
    ((), {"nope": 1}),
    (("a",), {"nope": 1}),
    (("a", "b", "c", "d"), {"nope": 1}),
]


def registered_with_params():
    return [n for n in orvan_ai_py.__all__ if SIGNATURES.get(n) not in (None, "()")]


@pytest.mark.parametrize("name", registered_with_params())
def test_binding_errors_match_the_interpreters_texts(name):
    f = getattr(orvan_ai_py, name)
    params = SIGNATURES[name].strip("()").split(", ")
    shapes = list(CALL_SHAPES)
    # Every parameter given twice, once by position and once by keyword,
    # and every parameter given by keyword alone with the others missing.
    for i, p in enumerate(params):
        shapes.append((tuple("x" * (i + 1)), {p: "v"}))
        shapes.append(((), {p: "v"}))
    for args, kwargs in shapes:
        expected = expected_message(name, args, kwargs)
        if expected is None:
            continue  # binds; conversion is tested separately
        ours = error_of(lambda: f(*args, **kwargs))
        assert ours is not None, (args, kwargs)
        assert type(ours) is TypeError
        assert str(ours) == expected, (args, kwargs)


def test_plural_positional_count_and_verb():
    f = orvan_ai_py.optimization_route_offline_jobs_base
    with pytest.raises(TypeError) as e:
        f("v1", "v2")
    assert str(e.value) == "optimization_route_offline_jobs_base() takes 1 positional arguments but 2 were given"


def test_keywords_bind_by_name_in_any_order():
    f = orvan_ai_py.optimization_route_offline_job_subpath
    assert f(api_version="v1", suffix="s", job_id="j") == "/v1/offline/jobs/j/s"
    assert f("j", api_version="v1", suffix="s") == "/v1/offline/jobs/j/s"
    # Keyword names built at run time (not interned) still match.
    name = "".join(["api_", "version"])
    assert f("j", "s", **{name: "v2"}) == "/v2/offline/jobs/j/s"


class StrSub(str):
    pass


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadIndex:
    def __index__(self):
        raise TypeError("index refused")


@pytest.mark.parametrize(
    "call, error, message",
    [
        # Text parameters: str only; the parameter is named.
        (lambda: orvan_ai_py.optimization_route_offline_job_path(1, "v1"), TypeError,
         "argument 'job_id': 'int' object cannot be converted to 'PyString'"),
        (lambda: orvan_ai_py.optimization_route_offline_job_path("j", None), TypeError,
         "argument 'api_version': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: orvan_ai_py.optimization_route_offline_job_path(b"j", "v1"), TypeError,
         "argument 'job_id': 'bytes' object cannot be converted to 'PyString'"),
        # Parameters are converted in order: the first failure wins.
        (lambda: orvan_ai_py.optimization_route_offline_job_subpath(1, 2, 3), TypeError,
         "argument 'job_id': 'int' object cannot be converted to 'PyString'"),
        # Integer parameters: __index__, range of the width.
        (lambda: orvan_ai_py.calculate_backoff("1", 2, 3), TypeError,
         "argument 'base_ms': 'str' object cannot be interpreted as an integer"),
        (lambda: orvan_ai_py.calculate_backoff(1.0, 2, 3), TypeError,
         "argument 'base_ms': 'float' object cannot be interpreted as an integer"),
        (lambda: orvan_ai_py.calculate_backoff(1, None, 3), TypeError,
         "argument 'max_ms': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: orvan_ai_py.calculate_backoff(1, 2, BadIndex()), TypeError,
         "argument 'consecutive': index refused"),
        (lambda: orvan_ai_py.calculate_backoff(-1, 60000, 1), OverflowError, None),
        (lambda: orvan_ai_py.calculate_backoff(2**64, 60000, 1), OverflowError, None),
        (lambda: orvan_ai_py.calculate_backoff(1, 2, 2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: orvan_ai_py.calculate_backoff(1, 2, -1), OverflowError, None),
        # Lone surrogates cannot become UTF-8: not a TypeError, unchanged.
        (lambda: orvan_ai_py.optimization_route_offline_job_path("\ud800", "v1"), UnicodeEncodeError, None),
    ],
)
def test_conversion_errors(call, error, message):
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def test_a_conversion_type_error_keeps_its_cause():
    class Chained:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("outer") from inner

    with pytest.raises(TypeError) as e:
        orvan_ai_py.calculate_backoff(Chained(), 1, 1)
    assert str(e.value) == "argument 'base_ms': outer"
    assert isinstance(e.value.__cause__, KeyError)


def test_a_type_error_subclass_passes_unchanged():
    class Special(TypeError):
        pass

    class Raises:
        def __index__(self):
            raise Special("special")

    with pytest.raises(Special, match="^special$"):
        orvan_ai_py.calculate_backoff(Raises(), 1, 1)


def test_accepted_argument_types():
    assert orvan_ai_py.optimization_route_offline_job_path(StrSub("j"), StrSub("V1")) == "/v1/offline/jobs/j"
    assert orvan_ai_py.calculate_backoff(True, Index(60000), Index(1)) == 1
    assert orvan_ai_py.calculate_backoff(2**63, 2**64 - 1, 2) == 2**64 - 1
