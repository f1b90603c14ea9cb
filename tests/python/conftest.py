"""Shared fixtures: the kit's stand-in package and fake error packages.

The native module looks up its exception classes in ``orvan_ai.core.errors``
at the moment it raises. These fixtures control what that import finds.
"""

from __future__ import annotations

import contextlib
import datetime
import functools
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
KIT_DIR = REPO_ROOT / "python"


def pytest_sessionstart(session):
    # The sanitizer run names the instrumented build it means to test; an
    # installed module found first would pass without checking anything.
    expected = os.environ.get("ORVAN_EXPECT_MODULE")
    if expected:
        import orvan_ai_py

        if Path(orvan_ai_py.__file__).resolve() != Path(expected).resolve():
            raise pytest.UsageError(f"imported {orvan_ai_py.__file__}, expected {expected}")


# Tests whose measure is the release build's own memory use: an address-space
# limit (the sanitizer reserves terabytes of shadow memory) or the depth that
# fits a small thread stack (instrumented frames are several times larger).
release_build_only = pytest.mark.skipif(
    bool(os.environ.get("ORVAN_SANITIZED")), reason="measures the release build's memory use"
)


# Runs a command as an unprivileged user with no account entry.
AS_OTHER_USER = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]


@functools.lru_cache(maxsize=None)
def _other_user_cannot_run_python() -> str:
    try:
        probe = subprocess.run([*AS_OTHER_USER, sys.executable, "-c", "pass"], cwd="/",
                               capture_output=True, text=True, timeout=60)
    except OSError as e:
        return str(e)
    if probe.returncode == 0:
        return ""
    return probe.stderr.strip()[-300:] or f"exit status {probe.returncode}"


def skip_unless_other_user_runs_python() -> None:
    """Skips unless this interpreter runs as another user: changing user needs
    root, and an interpreter whose shared library lies in a private home
    directory (as pyenv builds it) does not start for anyone else."""
    reason = _other_user_cannot_run_python()
    if reason:
        pytest.skip(f"the interpreter cannot run as another user here: {reason}")


# From 3.12 on the interpreter bounds C recursion itself, whatever
# sys.setrecursionlimit says (3.12.1 refuses values 2000 levels deep): a value
# nested more deeply than it allows ends in its own clean RecursionError
# (which the readers report as ValueError) before the module's limit.
INTERPRETER_BOUNDS_C_RECURSION = sys.version_info >= (3, 12)
_INTERPRETER_REFUSAL = "maximum recursion depth exceeded"


def _skip_for_interpreter_bound(error_text: str) -> None:
    if INTERPRETER_BOUNDS_C_RECURSION and _INTERPRETER_REFUSAL in error_text:
        pytest.skip(f"this interpreter bounds C recursion below the depth: {error_text}")


@contextlib.contextmanager
def deeper_than_the_interpreter_may_allow():
    """Around a step on a deep value: the interpreter's clean refusal skips."""
    try:
        yield
    except (RecursionError, ValueError) as e:
        _skip_for_interpreter_bound(str(e))
        raise


def skip_if_child_met_interpreter_bound(result: subprocess.CompletedProcess) -> None:
    """A child interpreter that ended in the interpreter's clean refusal
    (an uncaught RecursionError, not a crash) skips."""
    last = result.stderr.strip().splitlines()[-1:] or [""]
    if result.returncode == 1 and last[0].startswith("RecursionError: "):
        _skip_for_interpreter_bound(last[0])


def from_timestamp(text: str) -> datetime.datetime:
    """RFC 3339 text as a datetime, alike on every interpreter: before 3.11
    fromisoformat takes neither "Z" nor fractions other than 3 or 6 digits
    (the module writes nanoseconds); digits beyond microseconds are dropped."""
    text = re.sub(r"[Zz]$", "+00:00", text)
    text = re.sub(r"\.(\d+)", lambda f: "." + f[1][:6].ljust(6, "0"), text, count=1)
    return datetime.datetime.fromisoformat(text)


def toml_reader():
    """The standard library's TOML reader, or before 3.11 the package it was
    taken from (tomli 2.0.1, the same code), which the CI scripts install."""
    try:
        import tomllib
    except ModuleNotFoundError:
        return pytest.importorskip("tomli", reason="tomllib arrived in 3.11; earlier interpreters need tomli")
    return tomllib


def _forget_kit() -> None:
    for name in list(sys.modules):
        if name == "orvan_ai" or name.startswith("orvan_ai."):
            del sys.modules[name]


@pytest.fixture
def no_kit(monkeypatch):
    """No ``orvan_ai`` package importable."""
    _forget_kit()
    monkeypatch.setattr(sys, "path", [p for p in sys.path if Path(p or ".").resolve() != KIT_DIR])
    # A blocker wins over anything else on the path (e.g. an installed kit).
    monkeypatch.setitem(sys.modules, "orvan_ai", None)
    yield
    _forget_kit()


@pytest.fixture
def kit(monkeypatch):
    """The repository's stand-in kit package, imported fresh."""
    _forget_kit()
    monkeypatch.syspath_prepend(str(KIT_DIR))
    import orvan_ai.core.errors as errors

    yield errors
    _forget_kit()


@pytest.fixture
def fake_kit(monkeypatch, tmp_path):
    """Builds a throw-away ``orvan_ai.core.errors`` from source text and
    imports it; returns the module."""

    def make(errors_source: str):
        _forget_kit()
        pkg = tmp_path / "orvan_ai"
        (pkg / "core").mkdir(parents=True, exist_ok=True)
        (pkg / "__init__.py").write_text("")
        (pkg / "core" / "__init__.py").write_text("")
        (pkg / "core" / "errors.py").write_text(textwrap.dedent(errors_source))
        monkeypatch.syspath_prepend(str(tmp_path))
        import orvan_ai.core.errors as errors

        return errors

    yield make
    _forget_kit()


# A fake errors module whose classes record the positional arguments they
# were called with.
RECORDING_ERRORS = """
class _Recording(Exception):
    def __init__(self, *args):
        super().__init__(*args)
        self.recorded = args

class OrvanError(_Recording): pass
class ValidationError(_Recording): pass
class AuthenticationError(_Recording): pass
class ConfigError(_Recording): pass
class TimeoutError(_Recording): pass
class JobError(_Recording): pass
class UsageLimitError(_Recording): pass
class HTTPError(_Recording): pass

class PaymentRequiredError(_Recording):
    @classmethod
    def from_http_error(cls, error):
        made = cls(error)
        made.source = error
        return made
"""


# ---------------------------------------------------------------------------
# The stand-in backend (tests/python/support/standin_backend.py): one process
# for the whole run, reset before each test that uses it.


@pytest.fixture(scope="session")
def standin_process():
    sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
    from standin_backend import StandinBackend

    server = StandinBackend.start()
    yield server
    server.stop()


@pytest.fixture
def standin(standin_process):
    standin_process.reset()
    return standin_process
