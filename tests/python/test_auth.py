"""Credential store, user configuration and environment export as Python sees them."""

from __future__ import annotations

import ctypes
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import orvan_ai_py as m
import pytest

LIBC = ctypes.CDLL(None)
LIBC.getenv.restype = ctypes.c_char_p
LIBC.getenv.argtypes = [ctypes.c_char_p]
LIBC.unsetenv.argtypes = [ctypes.c_char_p]


def c_getenv(name: str):
    """The process environment as the native module sees it (os.environ is a
    snapshot that the module's own changes do not reach)."""
    value = LIBC.getenv(name.encode())
    return None if value is None else value.decode()


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("ORVAN_API_KEY", raising=False)
    return home


@pytest.fixture
def config_file(home):
    return home / ".orvan-ai" / "user_config.json"


@pytest.fixture
def exported():
    """Names the test expects the module to export; unset afterwards."""
    names: list[str] = []
    yield names
    for name in names:
        LIBC.unsetenv(name.encode())


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


# ---------------------------------------------------------------- paths


def test_config_paths_follow_home(home):
    assert m.auth_config_dir() == str(home / ".orvan-ai")
    assert m.auth_config_path() == str(home / ".orvan-ai" / "user_config.json")
    with pytest.raises(TypeError):
        m.auth_config_dir(1)


def test_config_dir_falls_back_to_the_current_directory_without_any_home(tmp_path):
    # A user id with no account entry and no HOME: the directory is relative.
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = "import orvan_ai_py as m; print(m.auth_config_dir()); print(m.auth_config_path())"
    tmp_path.chmod(0o777)
    result = subprocess.run(
        ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", sys.executable, "-c", code],
        env=env, cwd=tmp_path, capture_output=True, text=True,
    )
    if result.returncode != 0 and "setpriv" in result.stderr:
        pytest.skip("cannot change user: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["./.orvan-ai", "./.orvan-ai/user_config.json"]


# ---------------------------------------------------------------- API keys


def test_api_key_lookup(home, config_file, monkeypatch):
    assert m.get_api_key() is None
    assert m.get_api_key_from_env() is None

    m.auth_store_credentials({"ORVAN_API_KEY": "sk-file", "AUTH_PY_OTHER": "sk-other"})
    assert m.get_api_key() == "sk-file"
    assert m.get_api_key_from_env() is None
    assert m.get_api_key("AUTH_PY_OTHER") == "sk-other"
    assert m.get_api_key(env_key="AUTH_PY_MISSING") is None

    monkeypatch.setenv("ORVAN_API_KEY", "   ")
    assert m.get_api_key() == "sk-file"
    monkeypatch.setenv("ORVAN_API_KEY", " sk-env ")
    assert m.get_api_key() == " sk-env "
    assert m.get_api_key_from_env() == " sk-env "
    monkeypatch.setenv("AUTH_PY_OTHER", "from-env")
    assert m.get_api_key("AUTH_PY_OTHER") == "from-env"

    with pytest.raises(TypeError, match=r"^argument 'env_key': "):
        m.get_api_key(5)


# ------------------------------------------------------- credential stores


@pytest.mark.parametrize("store", [m.auth_store_credentials, m.auth_store_credentials_atomic])
def test_stores_merge_privately_and_keep_settings(home, config_file, store):
    m.auth_save_user_config({"theme": {"dark": True}, "ORVAN_API_KEY": "old", "OTHER": "x"})
    assert store({"ORVAN_API_KEY": "new"}) is None

    assert json.loads(config_file.read_text()) == {
        "theme": {"dark": True}, "ORVAN_API_KEY": "new", "OTHER": "x"}
    assert mode(config_file) == 0o600
    assert sorted(p.name for p in config_file.parent.iterdir()) == ["user_config.json"]
    assert m.auth_load_credentials() == {"ORVAN_API_KEY": "new", "OTHER": "x"}
    assert m.auth_load_user_config()["theme"] == {"dark": True}


@pytest.mark.parametrize("store", [m.auth_store_credentials, m.auth_store_credentials_atomic])
def test_stores_at_an_explicit_path(tmp_path, home, store):
    target = tmp_path / "elsewhere" / "creds.json"
    store({"K": "v"}, str(target))
    assert m.auth_load_credentials(str(target)) == {"K": "v"}
    assert m.auth_load_credentials(config_path=str(target)) == {"K": "v"}
    assert m.auth_load_credentials() == {}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (({"K": 1},), {}, ValueError, None),
        (({"K": None},), {}, ValueError, None),
        (({1: "v"},), {}, ValueError, None),
        (([("K", "v")],), {}, ValueError, None),
        (({"K": "v"}, 5), {}, TypeError, r"^argument 'config_path': "),
        # The path is checked before the mapping.
        ((42, 5), {}, TypeError, r"^argument 'config_path': "),
        ((), {}, TypeError, "missing 1 required positional argument"),
    ],
)
@pytest.mark.parametrize("store", [m.auth_store_credentials, m.auth_store_credentials_atomic])
def test_store_argument_errors_touch_no_file(home, config_file, store, args, kwargs, error, message):
    m.auth_store_credentials({"ORVAN_API_KEY": "kept"})
    before = config_file.read_bytes()
    with pytest.raises(error, match=message):
        store(*args, **kwargs)
    assert config_file.read_bytes() == before


def test_load_failures_raise_config_error(kit, home, config_file):
    config_file.parent.mkdir()
    config_file.write_text("{")
    for call in (m.auth_load_credentials, m.auth_load_user_config, lambda: m.auth_update_user_config({})):
        with pytest.raises(kit.ConfigError, match=r"^invalid config JSON: "):
            call()
    assert m.get_api_key() is None

    config_file.write_bytes(b'{"k": "\xff"}')
    with pytest.raises(kit.ConfigError, match="^failed to read config: "):
        m.auth_load_credentials()


# ---------------------------------------------------------- user settings


def test_update_merges_top_level_keys(home, config_file):
    assert m.auth_update_user_config({}) == {}
    assert config_file.read_text() == "{}\n"
    assert mode(config_file) == 0o600
    assert mode(config_file.parent) == 0o700

    merged = m.auth_update_user_config({"model": "m", "limits": {"b": 2, "a": [1, 2.5, None]}, "n": 1 << 63})
    assert merged == {"model": "m", "limits": {"a": [1, 2.5, None], "b": 2}, "n": 1 << 63}
    assert list(merged["limits"]) == ["a", "b"]

    merged = m.auth_update_user_config({"limits": {"c": 3}, "model": None})
    assert merged == {"model": None, "limits": {"c": 3}, "n": 1 << 63}
    assert m.auth_load_user_config() == merged
    assert json.loads(config_file.read_text()) == merged


@pytest.mark.parametrize("bad", [{"k": object()}, {"k": b"bytes"}, {1: "v"}, {"k": 1 << 64}, "not a mapping"])
def test_settings_that_cannot_be_converted_raise_value_error(home, config_file, bad):
    m.auth_save_user_config({"kept": True})
    before = config_file.read_bytes()
    for call in (m.auth_save_user_config, m.auth_update_user_config):
        with pytest.raises(ValueError):
            call(bad)
    assert config_file.read_bytes() == before


def test_save_failure_raises_config_error(kit, home):
    (home / ".orvan-ai").write_text("a file where the directory should be")
    with pytest.raises(kit.ConfigError, match="^failed to write config: "):
        m.auth_save_user_config({"k": 1})


# ------------------------------------------------------ environment export


def test_load_user_env_exports_settings_and_task_app(home, config_file, exported, monkeypatch):
    names = ["AUTH_PY_STR", "AUTH_PY_BOOL", "AUTH_PY_OBJ", "AUTH_PY_SET",
             "CONTAINER_BASE_URL", "CONTAINER_NAME", "CONTAINER_SECRET_NAME"]
    exported.extend(names)
    for name in names:
        monkeypatch.delenv(name, raising=False)
    m.auth_save_user_config({
        "AUTH_PY_STR": "text", "AUTH_PY_BOOL": True, "AUTH_PY_OBJ": {"b": 1, "a": [True]},
        "AUTH_PY_NULL": None, "AUTH_PY_SET": "file value", "BAD=NAME": "x",
    })
    (home / ".orvan-ai" / "container_config.json").write_text(json.dumps({"apps": {
        "/old": {"last_used": "2024-01-01T00:00:00Z", "modal": {"app_name": "old"}},
        "/new": {"last_used": "2024-06-01T00:00:00Z",
                 "modal": {"base_url": "https://app.example", "app_name": "new", "secret_name": "s"}},
    }}))
    monkeypatch.setenv("AUTH_PY_SET", "already set")

    result = m.auth_load_user_env(False)
    assert result == {
        "AUTH_PY_STR": "text", "AUTH_PY_BOOL": "true", "AUTH_PY_OBJ": '{"a":[true],"b":1}',
        "AUTH_PY_SET": "file value", "CONTAINER_BASE_URL": "https://app.example",
        "CONTAINER_NAME": "new", "CONTAINER_SECRET_NAME": "s",
    }
    assert c_getenv("AUTH_PY_SET") == "already set"
    assert c_getenv("AUTH_PY_STR") == "text"
    assert c_getenv("CONTAINER_NAME") == "new"
    assert c_getenv("AUTH_PY_NULL") is None
    assert c_getenv("BAD") is None
    assert "AUTH_PY_STR" not in os.environ

    assert m.auth_load_user_env() == result  # override by default
    assert c_getenv("AUTH_PY_SET") == "file value"


def test_load_user_env_argument_and_file_errors(kit, home, config_file):
    with pytest.raises(TypeError, match=r"^argument 'override_env': "):
        m.auth_load_user_env(None)
    with pytest.raises(TypeError, match=r"^argument 'override_env': "):
        m.auth_load_user_env(1)
    (home / ".orvan-ai" / "container_config.json").mkdir(parents=True)
    with pytest.raises(kit.ConfigError, match=r"^failed to read container config: Is a directory"):
        m.auth_load_user_env()


# ----------------------------------------------------------------- display


@pytest.mark.parametrize(
    "text, masked",
    [("", ""), ("abc", "***"), ("12345678", "********"), ("123456789", "12345678..."),
     ("1234567é-rest", "1234567..."), ("éé", "****")],
)
def test_mask_str(text, masked):
    assert m.mask_str(text) == masked


def test_mask_str_needs_text():
    with pytest.raises(TypeError, match=r"^argument 's': "):
        m.mask_str(None)
