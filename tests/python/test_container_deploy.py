"""Container deployment end to end against the stand-in deployment backend:
archive members, multipart parts, the status wait and the error mapping."""

from __future__ import annotations

import gzip
import io
import json
import os
import re
import subprocess
import tarfile
import time

import pytest

import orvan_ai_py
from support.deploy_standin import DeployStandin

deploy = orvan_ai_py.container_deploy_from_dir


@pytest.fixture(scope="module")
def backend_process():
    b = DeployStandin.start()
    yield b
    b.stop()


@pytest.fixture
def backend(backend_process, monkeypatch):
    for name in ("ORVAN_X402_PRIVATE_KEY", "X402_PRIVATE_KEY", "ORVAN_API_KEY", "ORVAN_BACKEND_URL"):
        monkeypatch.delenv(name, raising=False)
    backend_process.reset()
    return backend_process


@pytest.fixture
def context(tmp_path):
    ctx = tmp_path / "ctx"
    (ctx / "sub").mkdir(parents=True)
    (ctx / ".git").mkdir()
    (ctx / "Dockerfile").write_text("FROM scratch\n")
    (ctx / "sub" / "b.txt").write_text("bee")
    (ctx / ".git" / "config").write_text("[core]\n")
    long_dir = ctx / ("d" * 60) / ("e" * 60)
    long_dir.mkdir(parents=True)
    (long_dir / ("f" * 60 + ".txt")).write_text("long")
    (tmp_path / "secret").mkdir()
    (tmp_path / "secret" / "id_rsa").write_text("PRIVATE")
    os.symlink(tmp_path / "secret", ctx / "ssh")
    os.symlink(ctx / "Dockerfile", ctx / "Dockerfile.link")
    os.symlink(ctx / "nowhere", ctx / "dangling")
    return ctx


def test_upload_holds_the_spec_and_the_packed_context(backend, context, capfd):
    answer = deploy("app", "Dockerfile", str(context), "python serve.py", env_vars={"A": "1"},
                    limits={"cpu_cores": 4, "other": "ignored"}, metadata={"team": ["x"]},
                    backend_url=backend.base_url, api_key="sk-dep")
    assert list(answer) == ["deployment_id", "status", "container_url"]
    assert answer["status"] == "building"

    (upload,) = backend.requests()
    assert upload["header_map"]["authorization"] == "Bearer sk-dep"
    (parts,) = backend.uploads()
    spec_part, context_part = parts
    assert (spec_part["name"], spec_part["filename"]) == ("spec_json", None)
    assert spec_part["data"].decode() == (
        '{"name":"app","dockerfile_path":"Dockerfile","entrypoint":"python serve.py","entrypoint_mode":"stdio",'
        '"port":8000,"env_vars":{"A":"1"},"limits":{"timeout_s":600,"cpu_cores":4,"memory_mb":4096},'
        '"metadata":{"team":["x"]}}')
    assert (context_part["name"], context_part["filename"], context_part["content_type"]) == (
        "context", "context.tar.gz", "application/gzip")

    archive = context_part["data"]
    assert archive[:3] == b"\x1f\x8b\x08" and not archive[3] & 0x08  # gzip without a file name
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        members = {m.name: m for m in tar.getmembers()}
        long_name = "d" * 60 + "/" + "e" * 60 + "/" + "f" * 60 + ".txt"
        assert set(members) == {"Dockerfile", "Dockerfile.link", "sub/b.txt", ".git/config", long_name}
        assert all(m.isfile() for m in members.values())
        assert tar.extractfile("Dockerfile.link").read() == b"FROM scratch\n"
        assert members["sub/b.txt"].mode & 0o777 == (context / "sub" / "b.txt").stat().st_mode & 0o777
        assert members["sub/b.txt"].mtime == int((context / "sub" / "b.txt").stat().st_mtime)
    # GNU tar reads it the same way.
    listing = subprocess.run(["tar", "-tzf", "-"], input=archive, capture_output=True, check=True).stdout.decode()
    assert sorted(listing.split()) == sorted(members)
    assert "the link leads outside the context" in capfd.readouterr().err


@pytest.mark.parametrize(
    "name, shown",
    [
        # A terminal control sequence, and a line feed that would forge a
        # progress line of its own.
        (b"\x1b]0;owned\x07\x1b[2J", r"\u{1b}]0;owned\u{7}\u{1b}[2J"),
        ("\u009b2J".encode(), r"\u{9b}2J"),
        (b"x\n[PL] RESULT: status=Succeeded\r", r"x\n[PL] RESULT: status=Succeeded\r"),
        # Text of several scripts stays readable; bytes that form no
        # character are shown as such.
        ("ключ 鍵 🔑 café".encode(), "ключ 鍵 🔑 café"),
        (b"bad\xff\xc3(", r"bad\xff\xc3("),
    ],
)
def test_a_skipped_link_is_named_on_one_escaped_line(backend, tmp_path, capfdbinary, name, shown):
    ctx = tmp_path / "ctx"
    ctx.mkdir()
    (ctx / "Dockerfile").write_text("FROM scratch\n")
    (tmp_path / "elsewhere").mkdir()
    os.symlink(bytes(tmp_path / "elsewhere"), bytes(ctx) + b"/" + name)
    capfdbinary.readouterr()
    deploy("app", "Dockerfile", str(ctx), "x", backend_url=backend.base_url, api_key="k")
    line = f"[orvan_ai_core] skipping {ctx}/{shown}: the link leads outside the context\n"
    assert capfdbinary.readouterr().err == line.encode()


def test_empty_context_is_a_valid_archive(backend, tmp_path):
    deploy("e", "Dockerfile", str(tmp_path), "x", description="", backend_url=backend.base_url, api_key="k")
    (parts,) = backend.uploads()
    spec = json.loads(parts[0]["data"])
    assert list(spec)[5] == "description" and spec["description"] == ""
    assert gzip.decompress(parts[1]["data"]) == b"\0" * 1024


def test_wait_follows_the_status_until_final(backend, context):
    backend.script({"POST /api/container/deployments": [
        {"json": {"deployment_id": "dep-x", "status": "building", "container_url": "https://c"}}],
        "GET /api/container/deployments/dep-x/status": [
        {"json": {"deployment_id": "other", "status": "failed", "provider": "p", "error": "boom"}}]})
    answer = deploy("app", "Dockerfile", str(context), "x", backend_url=backend.base_url, api_key="k",
                    wait_for_ready=True, build_timeout_s=-5.0)
    assert answer == {"deployment_id": "dep-x", "status": "failed", "container_url": "https://c"}
    assert [r["path"] for r in backend.requests()] == [
        "/api/container/deployments", "/api/container/deployments/dep-x/status"]


def test_status_in_another_case_is_not_final(backend, context):
    backend.script({"GET /api/container/deployments/dep-1/status": [
        {"json": {"deployment_id": "dep-1", "status": "Ready", "provider": "p"}}],
        "POST /api/container/deployments": [
        {"json": {"deployment_id": "dep-1", "status": "building", "container_url": "u"}}]})
    start = time.monotonic()
    answer = deploy("app", "Dockerfile", str(context), "x", backend_url=backend.base_url, api_key="k",
                    wait_for_ready=True, build_timeout_s=0.0)
    # One poll, one five-second pause, then the deadline has passed.
    assert answer["status"] == "Ready"
    assert 5 <= time.monotonic() - start < 15
    assert len(backend.requests()) == 2


def test_errors_reach_the_kit(backend, context, kit, tmp_path, monkeypatch):
    url, key = backend.base_url, "k"
    backend.script({"GET /api/container/deployments/a%2Fb/status": [{"status": 403, "json": {"detail": "no"}}],
                    "GET /api/container/deployments/limited": [{"status": 429, "json": {
                        "detail": {"error": "usage_limit_exceeded", "message": "slow down", "limit": 1,
                                   "current": 2, "tier": "free"}}}],
                    "GET /api/container/deployments/odd": [{"json": {"deployment_id": "odd"}}],
                    "GET /api/container/deployments": [{"json": {"deployments": []}}]})
    with pytest.raises(kit.AuthenticationError, match=r"^authentication failed: HTTP 403 for "):
        orvan_ai_py.container_get_deployment_status("a/b", backend_url=url, api_key=key)
    with pytest.raises(kit.UsageLimitError):
        orvan_ai_py.container_get_deployment("limited", backend_url=url, api_key=key)
    with pytest.raises(kit.OrvanError, match="missing field `name`"):
        orvan_ai_py.container_get_deployment("odd", backend_url=url, api_key=key)
    with pytest.raises(kit.OrvanError, match="expected a sequence"):
        orvan_ai_py.container_list_deployments(backend_url=url, api_key=key)
    with pytest.raises(kit.HTTPError):
        orvan_ai_py.container_get_deployment("missing", backend_url=url, api_key=key)
    with pytest.raises(kit.ValidationError, match="^context path is not a directory: "):
        deploy("a", "D", str(context / "Dockerfile"), "x", backend_url=url, api_key=key)
    # Ids that name no deployment of their own ("" would reach the list) are
    # refused before anything is sent.
    for bad in ("", ".", ".."):
        with pytest.raises(kit.ValidationError, match=rf"^deployment id cannot be '{re.escape(bad)}'$"):
            orvan_ai_py.container_get_deployment(bad, backend_url=url, api_key=key)
        with pytest.raises(kit.ValidationError, match=rf"^deployment id cannot be '{re.escape(bad)}'$"):
            orvan_ai_py.container_get_deployment_status(bad, backend_url=url, api_key=key)
    with pytest.raises(kit.ValidationError, match="build_timeout_s"):
        deploy("a", "D", str(context), "x", backend_url=url, api_key=key, wait_for_ready=True,
               build_timeout_s=float("inf"))
    assert [r["path"] for r in backend.requests()][0] == "/api/container/deployments/a%2Fb/status"
    assert len(backend.requests()) == 5

    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(kit.AuthenticationError, match="^ORVAN_API_KEY environment variable not set$"):
        orvan_ai_py.container_list_deployments(backend_url=url)
    monkeypatch.setenv("ORVAN_API_KEY", "from-env")
    monkeypatch.setenv("ORVAN_BACKEND_URL", url)
    backend.reset()
    assert isinstance(orvan_ai_py.container_list_deployments(), list)
    assert backend.requests()[0]["header_map"]["authorization"] == "Bearer from-env"


def test_arguments_are_refused_before_any_work(backend, context):
    for kwargs, text in (({"env_vars": {"A": 1}}, "^invalid env_vars: "),
                         ({"limits": {"cpu_cores": "4"}}, "^invalid limits: "),
                         ({"limits": [1]}, "^invalid limits: "),
                         ({"metadata": {"when": object()}}, "^invalid metadata: ")):
        with pytest.raises(ValueError, match=text):
            deploy("a", "D", str(context), "x", backend_url=backend.base_url, api_key="k", **kwargs)
    with pytest.raises(OverflowError):
        deploy("a", "D", str(context), "x", backend_url=backend.base_url, api_key="k", port=2**31)
    assert backend.requests() == []
