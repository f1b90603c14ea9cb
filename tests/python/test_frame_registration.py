"""The module as a user sees it after import: its entries, their order and
signatures, and the rules of import itself."""

from __future__ import annotations

import inspect
import keyword
import subprocess
import sys
import textwrap

import orvan_ai_py
import pytest

from registration_table import ENTRIES

TABLE_NAMES = [name for name, _, _ in ENTRIES]
TABLE = {name: (kind, sig) for name, kind, sig in ENTRIES}


def python_twin(name, sig):
    namespace: dict = {}
    exec(f"def {name}{sig}: pass", namespace)
    return namespace[name]


def registered():
    return list(orvan_ai_py.__all__)


def test_table_is_complete():
    assert len(ENTRIES) == 266
    assert sum(kind == "function" for _, kind, _ in ENTRIES) == 192
    assert sum(kind == "class" for _, kind, _ in ENTRIES) == 74
    assert (TABLE_NAMES[0], TABLE_NAMES[52], TABLE_NAMES[-1]) == (
        "normalize_backend_base",
        "HttpClient",
        "TaskDatasetRegistry",
    )


def test_all_follows_the_table_order():
    names = registered()
    assert len(names) == len(set(names))
    assert all(isinstance(n, str) for n in names)
    positions = [TABLE_NAMES.index(n) for n in names]
    assert positions == sorted(positions)


def test_attributes_are_created_in_registration_order():
    module_attrs = [k for k in vars(orvan_ai_py) if not k.startswith("__")]
    assert module_attrs == registered()


def test_route_and_backoff_functions_are_registered():
    expected = {n for n in TABLE_NAMES if n.startswith("optimization_route_")} | {"calculate_backoff"}
    assert expected <= set(registered())


def test_module_holds_only_entries_and_all():
    extra = {k for k in vars(orvan_ai_py) if not k.startswith("__")} - set(registered())
    assert extra == set()
    assert orvan_ai_py.__doc__ == ""


@pytest.mark.parametrize("name", registered())
def test_entry_signature_matches_table(name):
    kind, sig = TABLE[name]
    obj = getattr(orvan_ai_py, name)
    assert obj.__name__ == name
    if kind == "function":
        assert callable(obj) and not isinstance(obj, type)
        assert obj.__text_signature__ == sig
        assert obj.__doc__ is None
        assert obj.__module__ == "orvan_ai_py"
        assert obj.__self__ is orvan_ai_py
        if not any(keyword.iskeyword(p.split("=")[0].strip(" *")) for p in sig.strip("()").split(",")):
            # A parameter named by a keyword ("global") has no Python twin.
            assert inspect.signature(obj) == inspect.signature(python_twin(name, sig))
    else:
        assert isinstance(obj, type)
        assert obj.__module__ == "builtins"
        assert obj.__qualname__ == name
        assert obj.__doc__ == ""
        assert obj.__text_signature__ == sig
        if sig is not None:
            assert inspect.signature(obj) == inspect.signature(python_twin(name, sig))


@pytest.mark.parametrize("name", [n for n in registered() if TABLE[n] == ("function", "()")])
def test_no_argument_functions_refuse_arguments(name):
    f = getattr(orvan_ai_py, name)
    for call in (lambda: f(1), lambda: f(x=1)):
        with pytest.raises(TypeError):
            call()


def _run(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_reimport_returns_the_same_module_without_registering_twice():
    result = _run(
        """
        import sys, orvan_ai_py as first
        f = first.calculate_backoff
        n = len(first.__all__)
        del sys.modules["orvan_ai_py"]
        import orvan_ai_py as second
        assert second is first
        assert second.calculate_backoff is f
        assert len(second.__all__) == n
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_starts_no_threads():
    result = _run(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import orvan_ai_py
        orvan_ai_py.calculate_backoff(1, 2, 3)
        orvan_ai_py.optimization_route_offline_jobs_base("v1")
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
        """
    )
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == after


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the HTTP library is opened lazily on Linux")
def test_http_library_is_loaded_by_the_first_request_not_by_import():
    result = _run(
        """
        import orvan_ai_py
        def loaded():
            with open("/proc/self/maps") as f:
                return "libcurl" in f.read()
        at_import = loaded()
        client = orvan_ai_py.HttpClient("http://127.0.0.1:9", "k")
        try:
            client.get_json("/")  # port 9 refuses: a transport failure, made by libcurl
        except Exception:
            pass
        print(at_import, loaded())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True"]


def test_import_in_a_sub_interpreter_fails():
    result = _run(
        """
        import orvan_ai_py
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            raise SystemExit("skip: no sub-interpreter support")
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import orvan_ai_py")
        except interpreters.RunFailedError as e:
            print("failed:", e)
        else:
            print("imported")
        """
    )
    if result.stderr.startswith("skip:"):
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("failed:")
    assert "ImportError" in result.stdout


REGISTERED_CLASSES = [n for n in registered() if TABLE[n][0] == "class"]

# What mocking libraries do to a class, and what would make objects that
# skip the constructor.
PATCHES = [
    ("__new__", staticmethod(lambda cls, *args, **kwargs: object.__new__(cls))),
    ("__init__", lambda self, *args, **kwargs: None),
    ("__repr__", lambda self: "patched"),
    ("__getattr__", lambda self, name: None),
    ("to_dict", lambda self: {}),
    ("extra", 1),
]


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the interpreter has immutable types from 3.10 on")
@pytest.mark.parametrize("name", REGISTERED_CLASSES)
def test_classes_cannot_be_patched(name):
    cls = getattr(orvan_ai_py, name)
    before = dict(vars(cls))
    for attr, value in PATCHES:
        with pytest.raises(TypeError, match="immutable type"):
            setattr(cls, attr, value)
    for attr in before:
        with pytest.raises(TypeError, match="immutable type"):
            delattr(cls, attr)
    assert dict(vars(cls)) == before


@pytest.mark.parametrize("name", REGISTERED_CLASSES)
def test_objects_cannot_be_made_around_the_constructor(name):
    cls = getattr(orvan_ai_py, name)
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(cls)
    # Nor can another object be turned into one.
    holder = type("Holder", (), {})()
    with pytest.raises(TypeError):
        holder.__class__ = cls


@pytest.mark.skipif(sys.version_info >= (3, 10), reason="types are immutable from 3.10 on")
def test_objects_from_a_patched_new_are_refused():
    # Where the type stays mutable, what a patched __new__ makes is refused by
    # every member instead of crashing the interpreter.
    result = _run(
        """
        import orvan_ai_py as m
        for cls in (m.Artifact, m.HttpClient):
            cls.__new__ = lambda cls, *args, **kwargs: object.__new__(cls)
        artifact = m.Artifact()
        client = m.HttpClient()
        calls = [
            artifact.to_dict, artifact.model_dump, lambda: repr(artifact), lambda: artifact.content,
            lambda: setattr(artifact, "content", "x"), lambda: client.get_json("/"),
            lambda: client.delete("/"),
        ]
        for call in calls:
            try:
                call()
            except TypeError as e:
                print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Artifact object is not initialized"] * 5 + [
        "HttpClient object is not initialized"
    ] * 2
