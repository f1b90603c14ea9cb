"""The task-app helper functions and the dataset registry as Python sees
them: argument conversion, error styles, environment effects."""

from __future__ import annotations

import asyncio
import ctypes
import os
import threading

import pytest

import orvan_ai_py as m

libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p


def c_getenv(name: str):
    """The process environment as native code sees it (os.environ is a copy)."""
    v = libc.getenv(name.encode())
    return v.decode() if v is not None else None


# ---------------------------------------------------------------------------
# Datasets


def test_dataset_spec_record_class():
    spec = m.TaskDatasetSpec(id="d", name="n")
    assert repr(spec) == ('TaskDatasetSpec({"id":"d","name":"n","version":null,"splits":[],"default_split":null,'
                          '"cardinality":null,"description":null})')
    assert list(spec.to_dict()) == ["cardinality", "default_split", "description", "id", "name", "splits", "version"]
    with pytest.raises(ValueError, match="missing field `id`"):
        m.TaskDatasetSpec()
    assert m.TaskDatasetSpec.from_dict(["d", "n"]).splits == []


def test_registry_caches_merges_and_refuses_reentry(kit):
    reg = m.TaskDatasetRegistry()
    calls = []

    def loader(spec):
        calls.append(spec.to_dict())
        return object()

    with pytest.raises(kit.ValidationError, match="^default_split must be one of splits when provided$"):
        reg.register({"id": "d", "name": "n", "splits": ["train", "test"], "default_split": "val"}, loader)
    reg.register({"id": "d", "name": "n", "splits": ["train", "test"], "cardinality": 10}, loader)
    first = reg.get("d")
    assert reg.get("d") is first and len(calls) == 1
    assert reg.get({"id": "d", "name": "", "cardinality": 99}) is first
    other = reg.get({"id": "d", "name": "", "default_split": "test"})
    assert other is not first and calls[-1]["name"] == "n" and calls[-1]["default_split"] == "test"
    with pytest.raises(ValueError, match="^Dataset not registered: x$"):
        reg.get("x")
    with pytest.raises(ValueError, match="^Dataset not registered: x$"):
        reg.describe("x")
    with pytest.raises(ValueError, match="missing field `name`"):
        reg.get({"id": "d"})
    with pytest.raises(TypeError):
        reg.register({"id": "e", "name": "n"}, loader, cache=1)

    def failing(spec):
        raise KeyError("boom")

    reg.register({"id": "f", "name": "n"}, failing, cache=True)
    for _ in range(2):
        with pytest.raises(KeyError):
            reg.get("f")

    def reentrant(spec):
        reg.list()

    reg.register({"id": "r", "name": "n"}, reentrant)
    with pytest.raises(RuntimeError):
        reg.get("r")
    assert sorted(s.id for s in reg.list()) == ["d", "f", "r"]
    assert reg.describe("d").cardinality == 10

    assert m.TaskDatasetRegistry.ensure_split({"id": "d", "name": "n", "splits": ["a"]}, "a") == "a"
    with pytest.raises(kit.ValidationError, match="^Unknown split 'b' for dataset d$"):
        reg.ensure_split({"id": "d", "name": "n", "splits": ["a"]}, "b")
    assert reg.ensure_split({"id": "d", "name": "n"}) == "default"
    assert [m.TaskDatasetRegistry.normalise_seed(*a) for a in ((-7,), (-7, 5), (12, 0), (12, -5), (10, 5))] == [
        7, 2, 12, 12, 0]
    with pytest.raises(OverflowError):
        m.TaskDatasetRegistry.normalise_seed(2**63)


# ---------------------------------------------------------------------------
# The shared httpx client


def test_shared_http_client():
    httpx = pytest.importorskip("httpx")
    m.container_reset_shared_http_client()
    a = m.container_get_shared_http_client()
    assert m.container_get_shared_http_client() is a
    assert isinstance(a, httpx.AsyncClient)
    assert a.follow_redirects is False
    assert (a.timeout.connect, a.timeout.read, a.timeout.write, a.timeout.pool) == (30.0, 300.0, 30.0, 30.0)
    assert m.container_reset_shared_http_client() is None  # no running loop: nothing scheduled, nothing raised
    assert not a.is_closed
    b = m.container_get_shared_http_client()
    assert b is not a

    async def reset_inside_loop():
        m.container_reset_shared_http_client()
        await asyncio.sleep(0.05)

    asyncio.run(reset_inside_loop())
    assert b.is_closed
    assert m.container_reset_shared_http_client() is None

    # Concurrent first calls share one client.
    got = []
    threads = [threading.Thread(target=lambda: got.append(m.container_get_shared_http_client())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(c) for c in got}) == 1
    m.container_reset_shared_http_client()


# ---------------------------------------------------------------------------
# Provider keys and the task app's environment


@pytest.fixture
def native_env():
    """Sets variables in the native environment and restores them."""
    saved = {}

    def set_(name, value):
        if name not in saved:
            saved[name] = c_getenv(name)
        if value is None:
            os.unsetenv(name)
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

    yield set_
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
            os.unsetenv(name)
        else:
            os.environ[name] = value


def test_vendor_keys_fall_back_and_never_print_the_key(native_env, capfd):
    for name in ("OPENAI_API_KEY", "dev_openai_api_key", "DEV_OPENAI_API_KEY", "GROQ_API_KEY", "dev_groq_api_key",
                 "DEV_GROQ_API_KEY"):
        native_env(name, None)
    native_env("OPENAI_API_KEY", "")
    native_env("DEV_OPENAI_API_KEY", "sk-abcdefghijklmnop")
    native_env("dev_groq_api_key", "gsk-short")
    assert m.container_normalize_vendor_keys() == {"GROQ_API_KEY": "gsk-short", "OPENAI_API_KEY": "sk-abcdefghijklmnop"}
    out = capfd.readouterr().out
    assert out == ("[task:vendor] OPENAI_API_KEY set from DEV_OPENAI_API_KEY (prefix=sk-a\u2026)\n"
                   "[task:vendor] GROQ_API_KEY set from dev_groq_api_key (prefix=***)\n")
    assert c_getenv("OPENAI_API_KEY") == "sk-abcdefghijklmnop"
    assert m.container_get_groq_key() == "gsk-short"
    assert capfd.readouterr().out == ""


def test_tracing_environment(native_env, tmp_path, monkeypatch):
    native_env("CONTAINER_TRACING_ENABLED", "YES")
    assert m.container_tracing_env_enabled() is True
    native_env("CONTAINER_TRACING_ENABLED", " yes")
    assert m.container_tracing_env_enabled(True) is True and m.container_tracing_env_enabled() is False
    native_env("CONTAINER_TRACING_ENABLED", "OFF")
    assert m.container_tracing_env_enabled(True) is False

    native_env("CONTAINER_SFT_OUTPUT_DIR", "  ")
    native_env("SFT_OUTPUT_DIR", str(tmp_path / "sft"))
    assert m.container_resolve_sft_output_dir() is None
    native_env("CONTAINER_SFT_OUTPUT_DIR", f" {tmp_path / 'sft2' / 'x'} ")
    assert m.container_resolve_sft_output_dir() == str(tmp_path / "sft2" / "x")
    assert (tmp_path / "sft2" / "x").is_dir()
    path = m.container_unique_sft_path("/base", "run")
    assert path.startswith("/base/run_") and path.endswith(".jsonl")

    for name in ("TURSO_LOCAL_DB_URL", "LIBSQL_URL", "ORVAN_TRACES_DB", "LIBSQL_DEFAULT_URL"):
        native_env(name, None)
    native_env("LIBSQL_URL", "  ")
    native_env("ORVAN_TRACES_DB", "file:t.db")
    assert m.container_resolve_tracing_db_url() == "file:t.db"
    native_env("ORVAN_TRACES_DB", None)
    native_env("CONTAINER_TRACE_DB_PATH", None)
    native_env("SQLD_DB_PATH", None)
    monkeypatch.chdir(tmp_path)
    assert m.container_resolve_tracing_db_url() == "http://127.0.0.1:8081"
    written = c_getenv("SQLD_DB_PATH")
    assert written == c_getenv("CONTAINER_TRACE_DB_PATH")
    assert written.startswith("traces/turso_container_traces_") and written.endswith(".db")
    assert (tmp_path / "traces").is_dir()


# ---------------------------------------------------------------------------
# Validation, provider and trace functions: conversions and error styles


def test_validation_functions(kit):
    assert m.container_validate_gepa_auth("http://127.0.0.1:9", False) is None
    assert m.container_validate_gepa_auth("https://tunnel.orvan.example/s/rt_1", False) == (
        "OrvanTunnel URL requires a container token signing key")
    assert m.container_validate_gepa_auth("https://x.example", False) == (
        "Remote container URL requires a container token signing key")
    with pytest.raises(TypeError, match="has_signing_key"):
        m.container_validate_gepa_auth("https://x.example", 1)
    assert m.container_validate_url("http://localhost:8000/") == "http://localhost:8000"
    with pytest.raises(kit.ValidationError, match="^unsupported scheme: ftp$"):
        m.container_validate_url("ftp://x")
    with pytest.raises(kit.ValidationError):
        m.container_validate_url("not a url")
    assert m.container_validate_artifact_size({"content": "x" * 65536}) is None
    with pytest.raises(kit.ValidationError, match="^Artifact size 65537 bytes exceeds maximum 65536 bytes$"):
        m.container_validate_artifact_size({"content": "x" * 65537})
    with pytest.raises(OverflowError):
        m.container_validate_artifact_size({"content": ""}, max_bytes=-1)
    with pytest.raises(ValueError, match="missing field `content`"):
        m.container_validate_artifact_size({})
    with pytest.raises(ValueError, match="expected a sequence"):
        m.container_validate_artifacts_list({})
    assert m.container_validate_artifacts_list([]) is None
    with pytest.raises(kit.ValidationError, match="^Too many context overrides: 21 > 20$"):
        m.container_validate_context_overrides([{}] * 21)
    assert m.container_validate_rollout_response_for_rl({}) == [
        "Missing trace_correlation_id (top-level or trace.metadata). RL trainer requires this to link traces.",
        "trace.event_history is missing or empty. Return a v3/v4 trace or provide inference_url for hydration.",
        "inference_url is missing. RL trainer needs this to hydrate traces when event_history is absent."]
    with pytest.raises(ValueError):
        m.container_extract_api_key(["x"], {})
    assert m.container_extract_api_key({"Authorization": "Bearer tok "}, {}) == "tok"


def test_provider_and_trace_functions(kit):
    assert m.container_normalize_inference_url() == "https://api.openai.com/v1/chat/completions"
    with pytest.raises(kit.ValidationError):
        m.container_normalize_inference_url("nope", "also nope")
    payload = {"messages": [], "reasoning": 1}
    assert m.container_prepare_for_openai(payload) == {"messages": []}
    assert payload == {"messages": [], "reasoning": 1}
    assert m.container_prepare_for_openai([1], "gpt-5") == {"max_completion_tokens": 16000, "parallel_tool_calls": False}
    assert m.container_normalize_response_format_for_groq([1, 2]) == [1, 2]
    assert m.container_parse_tool_call_from_text("") == ([], "")
    with pytest.raises(ValueError, match="^Unexpected tool name: other$"):
        m.container_parse_tool_calls_from_response(
            {"choices": [{"message": {"tool_calls": [{"function": {"name": "other"}}]}}]}, "act")
    made = m.container_synthesize_tool_call_if_missing({"choices": [{"message": {"content": "actions: up"}}]})
    assert made["choices"][0]["message"]["tool_calls"][0]["id"] == "tool_interact_strict"
    assert made["choices"][0]["message"]["content"] is None or made["choices"][0]["message"]["content"] == "actions: up"
    assert m.container_get_default_max_completion_tokens("GPT-5-TURBO") == 2048

    with pytest.raises(kit.ValidationError) as e:
        m.container_validate_trace_correlation_id(" ", None, fatal=True)
    assert "Inference URL: NOT_SET\n" in str(e.value)
    request = {"trace_correlation_id": "tc", "env": {}, "policy": {}}
    built = m.container_build_rollout_response(request, float("inf"), policy_config={"inference_url": "http://i"})
    assert list(built) == sorted(built)
    assert built["reward_info"]["outcome_reward"] == 0 and built["inference_url"] == "http://i"
    with pytest.raises(ValueError):
        m.container_build_rollout_response(request, 1.0, artifact={"content": "x"})
    with pytest.raises(ValueError, match="unknown variant `meh`"):
        m.container_build_rollout_response(request, 1.0, success_status="meh")
    with pytest.raises(kit.ValidationError, match="expected a map"):
        m.container_build_rollout_response(request, 1.0, reward_info={"details": 5})
    with pytest.raises(TypeError):
        m.container_include_event_history_in_response({})
    payload = m.container_build_trace_payload("not a list", session_id="")
    assert payload["event_history"][0]["llm_request"] == {"messages": []}
    assert payload["metadata"]["session_id"] == ""


# ---------------------------------------------------------------------------
# Context overrides through Python


def test_context_overrides(tmp_path, kit):
    ws = tmp_path / "ws"
    assert m.container_apply_context_overrides(None, str(ws)) == []
    assert not ws.exists()
    statuses = m.container_apply_context_overrides(
        [{"file_artifacts": {"a.txt": "A", "../b": "B"}, "env_vars": {"X": "1"}, "override_id": "o1"},
         {"preflight_script": "#!/bin/sh\nexit 0\n"}],
        str(ws), override_bundle_id="bundle")
    assert [type(s).__name__ for s in statuses] == ["ContextOverrideStatus"] * 2
    first, second = statuses
    assert (first.override_id, first.overall_status, first.error_type) == ("o1", "partial", "path_traversal")
    assert first.files_applied == ["a.txt"] and first.env_vars_applied == ["X"]
    assert (second.override_id, second.overall_status, second.preflight_succeeded) == ("bundle_1", "applied", True)
    assert (ws / "a.txt").read_text() == "A"
    with pytest.raises(ValueError):
        m.container_apply_context_overrides({"file_artifacts": {}}, str(ws))
    with pytest.raises(ValueError, match="embedded null byte"):
        m.container_apply_context_overrides([{}], str(ws) + "\0x")
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(kit.ValidationError):
        m.container_apply_context_overrides([{}], str(blocker / "ws"))
    assert m.container_get_applied_env_vars([{"env_vars": {"A": "1"}}, {"env_vars": {"A": "2", "B": "3"}}]) == {
        "A": "2", "B": "3"}
    assert m.container_get_applied_env_vars(None) == {}
    assert m.container_get_agent_skills_path("  CODEX ", True) == "~/.codex/skills.yaml"
