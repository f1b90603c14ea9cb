"""Credential store, user configuration and environment export as Python sees them."""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import orvan_ai_py as m
import pytest

from auth_standin import AuthStandin, free_port_url
from conftest import AS_OTHER_USER, skip_unless_other_user_runs_python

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
    # The other user may not be able to read where the module is installed
    # (root's home, say), and pytest's own temporary root is private: give it
    # a readable copy in a directory of its own.
    skip_unless_other_user_runs_python()
    module_dir = Path(tempfile.mkdtemp(prefix="orvan-module-"))
    try:
        shutil.copy(m.__file__, module_dir)
        module_dir.chmod(0o755)
        env["PYTHONPATH"] = str(module_dir)
        code = "import orvan_ai_py as m; print(m.auth_config_dir()); print(m.auth_config_path())"
        tmp_path.chmod(0o777)
        result = subprocess.run(
            [*AS_OTHER_USER, sys.executable, "-c", code],
            env=env, cwd=tmp_path, capture_output=True, text=True,
        )
    finally:
        shutil.rmtree(module_dir, ignore_errors=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["./.orvan-ai", "./.orvan-ai/user_config.json"]


def test_a_home_that_is_not_utf8_is_used_as_it_is(tmp_path):
    # Paths are bytes: the files go under HOME itself, not the account's home.
    home = os.fsencode(tmp_path) + b"/home\xff"
    os.mkdir(home)
    env = {k: v for k, v in os.environb.items() if k not in (b"HOME", b"ORVAN_API_KEY")}
    env[b"HOME"] = home
    env[b"PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p).encode()
    code = (
        "import orvan_ai_py as m\n"
        "m.auth_store_credentials_atomic({'ORVAN_API_KEY': 'sk-stored'})\n"
        "m.auth_update_user_config({'theme': 'dark'})\n"
        "m.auth_store_credentials({'OTHER_KEY': 'o'})\n"
        "print(m.get_api_key())\n"
        "print(m.auth_config_path())\n"
        "print(m.orvan_home_dir())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    shown = os.fsdecode(tmp_path) + "/home\ufffd/.orvan-ai"
    assert result.stdout.decode().splitlines() == ["sk-stored", shown + "/user_config.json", shown]
    written = json.loads(open(home + b"/.orvan-ai/user_config.json", "rb").read())
    assert written == {"ORVAN_API_KEY": "sk-stored", "theme": "dark", "OTHER_KEY": "o"}
    assert stat.S_IMODE(os.stat(home + b"/.orvan-ai").st_mode) == 0o700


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

    # A name the C library would cut short must not read another variable.
    assert m.get_api_key_from_env("ORVAN_API_KEY\x00x") is None
    assert m.get_api_key("ORVAN_API_KEY\x00x") is None
    assert m.get_api_key("ORVAN_API_KEY=x") is None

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


def test_settings_the_reader_could_not_read_back_are_not_written(kit, home, config_file):
    m.auth_save_user_config({"kept": True})
    before = config_file.read_bytes()
    deep = None
    for _ in range(200):
        deep = [deep]
    for call in (m.auth_save_user_config, m.auth_update_user_config):
        with pytest.raises(kit.ConfigError, match="^failed to write config: the settings could not be read back: "):
            call({"deep": deep})
    assert config_file.read_bytes() == before
    assert m.auth_load_user_config() == {"kept": True}


def test_none_is_refused_only_where_it_would_wipe_the_file(home, config_file):
    m.auth_save_user_config({"ORVAN_API_KEY": "kept", "theme": "dark"})
    before = json.loads(config_file.read_text())
    with pytest.raises(ValueError, match="cannot be converted to 'Mapping'"):
        m.auth_save_user_config(None)
    # Elsewhere None is the empty mapping: merging nothing keeps everything.
    assert m.auth_store_credentials(None) is None
    assert m.auth_store_credentials_atomic(None) is None
    assert m.auth_update_user_config(None) == before
    assert json.loads(config_file.read_text()) == before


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


# ------------------------------------------------ device authorization and demo keys
#
# The frontend and backend are a stand-in in its own process; waits are made
# short through the functions' own parameters.


TOKEN = "POST /api/auth/device/token"
INIT = "POST /api/auth/device/init"
DEMO = "POST /api/demo/keys"


@pytest.fixture(scope="module")
def standin():
    server = AuthStandin()
    yield server
    server.stop()


@pytest.fixture
def peer(standin, home, monkeypatch):
    for name in ("ORVAN_USER_ID", "X_USER_ID", "ORVAN_ORG_ID", "X_ORG_ID", "http_proxy", "HTTP_PROXY",
                 "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    standin.script({})
    return standin


def assert_anonymous(request):
    for name in ("authorization", "x-user-id", "x-org-id"):
        assert name not in request["headers"]


def test_device_authorization_round_trip(peer, monkeypatch):
    # A stored key and identity must not leak into these requests.
    monkeypatch.setenv("ORVAN_API_KEY", "sk-user")
    monkeypatch.setenv("ORVAN_USER_ID", "u-1")
    peer.script({
        INIT: [{"json": {"device_code": "dc-7", "verification_uri": "https://web/verify", "expires_in": 30}}],
        TOKEN: [{"status": 428, "json": {"error": "authorization_pending"}}, {"status": 503, "body": "busy"},
                {"close": True}, {"status": 429, "body": "slow down"},
                {"json": {"orvan_api_key": "sk-approved"}}],
    })
    started = time.time()
    session = m.init_device_auth(peer.base_url + "//")
    assert list(session) == ["device_code", "verification_uri", "expires_at"]
    assert session["device_code"] == "dc-7"
    assert session["verification_uri"] == "https://web/verify"
    assert type(session["expires_at"]) is float
    assert started + 30 - 2 <= session["expires_at"] <= time.time() + 30 + 2

    creds = m.poll_device_token(peer.base_url, session["device_code"], poll_interval_secs=0, timeout_secs=30)
    assert creds == {"ORVAN_API_KEY": "sk-approved"}

    seen = peer.requests()
    assert [r["path"] for r in seen] == ["/api/auth/device/init"] + ["/api/auth/device/token"] * 5
    assert seen[0]["body"] == ""
    assert all(json.loads(r["body"]) == {"device_code": "dc-7"} for r in seen[1:])
    for r in seen:
        assert_anonymous(r)


def test_poll_waits_the_given_interval(peer):
    peer.script({TOKEN: [{"status": 428}, {"json": {"keys": {"orvan": "sk-from-keys"}}}]})
    started = time.monotonic()
    assert m.poll_device_token(frontend_url=peer.base_url, device_code="c", poll_interval_secs=1) == {
        "ORVAN_API_KEY": "sk-from-keys"}
    assert time.monotonic() - started >= 1
    assert len(peer.requests()) == 2


@pytest.mark.parametrize(
    "answers, error, message",
    [
        ([{"status": 410}], "AuthenticationError", "device code expired or was revoked"),
        ([{"status": 428}, {"status": 404}], "AuthenticationError", "device code expired or was revoked"),
        ([{"json": {"keys": {"orvan": 5}}}], "AuthenticationError", "invalid JSON: "),
    ],
)
def test_poll_failures(kit, peer, answers, error, message):
    peer.script({TOKEN: answers})
    with pytest.raises(getattr(kit, error)) as info:
        m.poll_device_token(peer.base_url, "c", 0, 30)
    assert str(info.value).startswith(message)
    assert len(peer.requests()) == len(answers)


def test_poll_answers_an_empty_dict_when_the_answer_holds_no_key(peer):
    peer.script({TOKEN: [{"json": {}}]})
    assert m.poll_device_token(peer.base_url, "", 0, 30) == {}
    assert json.loads(peer.requests()[0]["body"]) == {"device_code": ""}


def test_poll_time_out(kit, peer):
    peer.script({TOKEN: [{"status": 428}]})
    for kwargs in ({"frontend_url": peer.base_url, "device_code": "c"}, {}):
        with pytest.raises(kit.TimeoutError, match="^device auth timed out before credentials were returned$"):
            m.poll_device_token(timeout_secs=0, **kwargs)
    assert peer.requests() == []

    started = time.monotonic()
    with pytest.raises(kit.TimeoutError):
        m.poll_device_token(peer.base_url, "c", 0, 1)
    assert time.monotonic() - started >= 1
    assert len(peer.requests()) >= 1


@pytest.mark.parametrize("interval", [2**34, 2**64 - 1])
def test_poll_never_sleeps_past_its_time_out(kit, peer, interval):
    peer.script({TOKEN: [{"status": 428}]})
    started = time.monotonic()
    with pytest.raises(kit.TimeoutError):
        m.poll_device_token(peer.base_url, "c", interval, 1)
    assert 1 <= time.monotonic() - started < 5
    assert len(peer.requests()) == 1


@pytest.mark.parametrize(
    "answer, message",
    [
        ({"status": 500, "body": "  oops \n"}, "init failed (500 Internal Server Error): oops"),
        ({"json": {"verification_uri": "https://v"}}, "missing device_code"),
        ({"json": {"device_code": "d"}}, "missing verification_uri"),
    ],
)
def test_init_failures(kit, peer, answer, message):
    peer.script({INIT: [answer]})
    with pytest.raises(kit.AuthenticationError) as info:
        m.init_device_auth(peer.base_url)
    assert str(info.value) == message


def test_unreachable_frontend(kit, peer):
    with pytest.raises(kit.AuthenticationError, match="^failed to reach init endpoint: "):
        m.init_device_auth(free_port_url())


def test_mint_demo_key(kit, peer):
    peer.script({DEMO: [{"json": {"api_key": "sk-demo"}}]})
    assert m.mint_demo_key(peer.base_url + "//") == "sk-demo"
    assert m.mint_demo_key(peer.base_url, ttl_hours=0) == "sk-demo"
    assert m.mint_demo_key(backend_url=peer.base_url, ttl_hours=2**32 - 1) == "sk-demo"
    seen = peer.requests()
    assert [json.loads(r["body"]) for r in seen] == [{"ttl_hours": 4}, {"ttl_hours": 0}, {"ttl_hours": 2**32 - 1}]
    assert all(r["path"] == "/api/demo/keys" and r["headers"]["content-type"] == "application/json" for r in seen)

    peer.script({DEMO: [{"json": {"api_key": ""}}]})
    with pytest.raises(kit.AuthenticationError, match=r"^no api_key in response$"):
        m.mint_demo_key(peer.base_url)
    peer.script({DEMO: [{"status": 500, "body": "   "}]})
    with pytest.raises(kit.AuthenticationError, match=r"^demo key minting failed \(500 Internal Server Error\): $"):
        m.mint_demo_key(peer.base_url)


def test_get_or_mint_api_key(kit, peer, home, monkeypatch):
    peer.script({DEMO: [{"json": {"api_key": "sk-minted"}}]})
    with pytest.raises(kit.AuthenticationError, match="^ORVAN_API_KEY is required but missing$"):
        m.get_or_mint_api_key(peer.base_url, False)
    assert m.get_or_mint_api_key(peer.base_url) == "sk-minted"
    assert json.loads(peer.requests()[0]["body"]) == {"ttl_hours": 4}
    assert not (home / ".orvan-ai").exists()  # minted keys are not stored

    monkeypatch.setenv("ORVAN_API_KEY", "sk-env")
    assert m.get_or_mint_api_key(peer.base_url, allow_mint=False) == "sk-env"
    assert m.get_or_mint_api_key(peer.base_url, allow_mint=True) == "sk-env"
    assert len(peer.requests()) == 1


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda url: m.mint_demo_key(url, ttl_hours=-1), OverflowError, None),
        (lambda url: m.mint_demo_key(url, ttl_hours=2**32), OverflowError, None),
        (lambda url: m.mint_demo_key(url, ttl_hours="4"), TypeError, r"^argument 'ttl_hours': "),
        (lambda url: m.poll_device_token(url, "c", poll_interval_secs=-1), OverflowError, None),
        (lambda url: m.poll_device_token(url, "c", timeout_secs=2**64), OverflowError, None),
        (lambda url: m.poll_device_token(url, None), TypeError, r"^argument 'device_code': "),
        (lambda url: m.get_or_mint_api_key(url, allow_mint=None), TypeError, r"^argument 'allow_mint': "),
        (lambda url: m.init_device_auth(1), TypeError, r"^argument 'frontend_url': "),
    ],
)
def test_network_argument_errors_send_nothing(peer, call, error, message):
    with pytest.raises(error, match=message):
        call(peer.base_url)
    assert peer.requests() == []


# ---------------------------------------------------------------------------
# Answers of any size

# Each call in a child process, so that its peak memory is its own.
SIZE_CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.modules["orvan_ai"] = None  # failures as ValueError with the display text
    import orvan_ai_py as m
    base, which = sys.argv[1], sys.argv[2]
    calls = {
        "init": lambda: m.init_device_auth(base),
        "poll": lambda: m.poll_device_token(base, "c", 0, 30),
        "mint": lambda: m.mint_demo_key(base),
    }
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        outcome = {"value": calls[which]()}
    except Exception as e:
        outcome = {"error": str(e)}
    outcome["growth_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps(outcome))
""")

# About 100 MB: a well-formed map for the success answers, plain text for
# the refusals.
TINY_MEMBERS = "".join(f'"{i:07x}":"",' for i in range(4096))
HUGE = 100 << 20


def huge_map(key):
    return {"prefix": '{"' + key + '":{', "body": TINY_MEMBERS, "repeat": HUGE // len(TINY_MEMBERS),
            "suffix": '"end":""}}'}


@pytest.mark.parametrize(
    "which, route, answer, expected",
    [
        ("poll", TOKEN, huge_map("keys"), "invalid JSON: answer body larger than 67108864 bytes"),
        ("init", INIT, huge_map("x"), "answer body larger than 67108864 bytes"),
        ("mint", DEMO, huge_map("x"), "answer body larger than 67108864 bytes"),
        ("init", INIT, {"status": 500, "body": "\u00e9" * 1024, "repeat": HUGE // 2048},
         "init failed (500 Internal Server Error): " + "\u00e9" * 4096),
        ("mint", DEMO, {"status": 503, "body": "busy " * 1024, "repeat": HUGE // 5120},
         "demo key minting failed (503 Service Unavailable): " + ("busy " * 820)[:4096].strip()),
    ],
    ids=["poll-map", "init-map", "mint-map", "init-refusal", "mint-refusal"],
)
def test_answers_are_read_only_as_far_as_they_are_used(peer, which, route, answer, expected):
    peer.script({route: [answer]})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", SIZE_CHILD, peer.base_url, which], env=env, capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout)
    assert expected in out.get("error", ""), str(out)[:500]
    # At most the cap itself, once: the whole answer was held before.
    assert out["growth_kib"] < 200 * 1024, out["growth_kib"]
