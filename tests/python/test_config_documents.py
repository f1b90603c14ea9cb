"""Configuration documents and models from Python: TOML against tomllib,
merging and updating trees, override checks, setting resolution and the
supported-models table."""

from __future__ import annotations

import copy
import datetime
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import orvan_ai_py as m
import pytest
from conftest import release_build_only, toml_reader

tomllib = toml_reader()

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import toml_peer  # noqa: E402  (renders tomllib's datetimes the way the core writes them)

# ------------------------------------------------------------ TOML

TOML_CORPUS = {
    "scalars": r'''
basic = "tab\there \"quoted\" \u00e9 \U0001F600"
literal = 'C:\Users\nodejs'
multi = """
first
second \
   joined"""
dec = 1_000
neg = -17
plus = +99
hex = 0xDEAD_BEEF
oct = 0o755
bin = 0b1101
max = 9223372036854775807
min = -9223372036854775808
pi = 3.14159
exp = 5e+22
small = 6.626e-34
under = 224_617.445_991
neg_zero = -0.0
yes = true
no = false
''' + "multi_literal = '''\nraw \\n kept'''\n",
    "tables": '''
title = "top"
"quoted key" = 1
site."google.com" = true
fruit.apple.color = "red"
fruit.apple.size = 3

[server]
host = "localhost"
ports = [8000, 8001]
nested = [[1, 2], ["a", "b"], []]
mixed = [1, "two", 3.0, { four = 4 }]
empty_inline = {}
point = { x = 1, y = { z = "deep" } }

[server.tls]
enabled = false

[a.b.c]
x = 1

[a]
defined_after = true

[empty]

[[stages]]
id = "s0"
[stages.policy]
model = "gpt-4o-mini"

[[stages]]
id = "s1"
[[stages.steps]]
n = 1
[[stages.steps]]
n = 2
''',
    "datetimes": '''
odt_z = 1979-05-27T07:32:00Z
odt_lower = 1979-05-27t07:32:00z
odt_zero = 1979-05-27T07:32:00+00:00
odt_minus_zero = 1979-05-27 07:32:00-00:00
odt_west = 1979-05-27T00:32:00.999999-07:00
odt_india = 1979-05-27T07:32:00.5+05:30
ldt = 1979-05-27T07:32:00
ldt_fraction = 1979-05-27T00:32:00.120
ld = 1979-05-27
lt = 07:32:00
lt_fraction = 00:32:00.500
lt_zero_fraction = 07:32:00.000
in_array = [1979-05-27, 07:32:00]
''',
    "unicode_keys": '''
"é" = 1
"Z" = 2
"a" = 3
"_" = 4
"ß" = { "ü" = "ö" }
''',
    "empty": "",
    "comments_only": "# nothing\n   \n# at all\n",
}

DATETIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?([+-]\d{2}:\d{2}|Z)")


def zero_offsets_as_z(value):
    """The core keeps a zero offset as written; tomllib cannot tell them apart."""
    if isinstance(value, dict):
        return {k: zero_offsets_as_z(v) for k, v in value.items()}
    if isinstance(value, list):
        return [zero_offsets_as_z(v) for v in value]
    if isinstance(value, str) and DATETIME.fullmatch(value):
        return re.sub(r"[+-]00:00$", "Z", value)
    return value


def sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value, key=lambda k: k.encode()) and all(
            sorted_everywhere(v) for v in value.values()
        )
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


@pytest.mark.parametrize("name", sorted(TOML_CORPUS))
def test_parse_toml_agrees_with_tomllib(name):
    text = TOML_CORPUS[name]
    ours = m.parse_toml(text)
    assert type(ours) is dict
    assert zero_offsets_as_z(ours) == toml_peer._convert(tomllib.loads(text))
    assert sorted_everywhere(ours)


def test_load_toml_reads_the_same_document(tmp_path):
    for name, text in TOML_CORPUS.items():
        path = tmp_path / f"{name}.toml"
        path.write_text(text, encoding="utf-8")
        assert m.load_toml(str(path)) == m.parse_toml(text)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a = 1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00+00:00"),
        ("a = 1979-05-27 07:32:00-00:00", "1979-05-27T07:32:00-00:00"),
        ("a = 1979-05-27t07:32:00z", "1979-05-27T07:32:00Z"),
        ("a = 1979-05-27T00:32:00.123456789Z", "1979-05-27T00:32:00.123456789Z"),
        ("a = 1979-05-27T00:32:00.120", "1979-05-27T00:32:00.12"),
        ("a = 07:32:00.000", "07:32:00"),
        ("a = 1979-05-27", "1979-05-27"),
    ],
)
def test_datetimes_keep_offsets_and_fractions_as_written(text, expected):
    assert m.parse_toml(text) == {"a": expected}


@pytest.mark.parametrize(
    "text",
    ["a = nan", "a = +nan", "a = inf", "x = [1.0, -inf]", "t = { y = 1e400 }", "[z]\nq = -nan"],
)
def test_non_finite_floats_are_refused(kit, text):
    assert tomllib.loads(text)  # valid TOML: the refusal is ours
    with pytest.raises(kit.ConfigError) as e:
        m.parse_toml(text)
    assert e.value.args == ("invalid float value",)


INVALID_TOML = [
    "a = ",
    "a = 1\na = 2",
    "[t]\n[t]",
    "a = 01",
    "a = 1.",
    'a = "unterminated',
    "a = 1979-13-01",
    'a = "\\ud800"',
    "a = 0x_1",
    "= 1",
    "a = 1 b = 2",
    "a = 9223372036854775808",
]


@pytest.mark.parametrize("text", INVALID_TOML)
def test_invalid_toml_is_a_config_error(kit, text):
    if text != "a = 9223372036854775808":  # tomllib allows integers of any size
        with pytest.raises(tomllib.TOMLDecodeError):
            tomllib.loads(text)
    with pytest.raises(kit.ConfigError) as e:
        m.parse_toml(text)
    (message,) = e.value.args
    assert message.startswith("failed to parse TOML: ")
    assert len(message) > len("failed to parse TOML: ")


def test_load_toml_failures(kit, tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_bytes(b'a = "\xff"\n')
    cases = [
        (tmp_path / "missing.toml", "failed to read TOML file: No such file or directory (os error 2)"),
        (tmp_path, "failed to read TOML file: Is a directory (os error 21)"),
        (bad, "failed to read TOML file: stream did not contain valid UTF-8"),
    ]
    for path, message in cases:
        with pytest.raises(kit.ConfigError) as e:
            m.load_toml(str(path))
        assert e.value.args == (message,)
    broken = tmp_path / "broken.toml"
    broken.write_text("a = nan")
    with pytest.raises(kit.ConfigError, match="^invalid float value$"):
        m.load_toml(str(broken))


def test_toml_errors_without_the_kit_show_the_full_text(no_kit):
    with pytest.raises(ValueError) as e:
        m.parse_toml("a = inf")
    assert type(e.value) is ValueError
    assert e.value.args == ("config error: invalid float value",)


@pytest.mark.parametrize(
    "raised, seen",
    [
        # No Exception (Ctrl-C seen by a signal handler while the class ran,
        # an exit): it wins over the error being raised.
        (KeyboardInterrupt, KeyboardInterrupt),
        (SystemExit, SystemExit),
        # A broken class: the plain fallback.
        (RuntimeError, ValueError),
    ],
)
def test_what_the_kit_class_raises_while_being_made(kit, monkeypatch, tmp_path, raised, seen):
    def refuse(*args):
        raise raised("from the class")

    monkeypatch.setattr(kit, "ConfigError", refuse)
    with pytest.raises(BaseException) as e:
        m.load_toml(str(tmp_path / "missing.toml"))
    assert type(e.value) is seen
    if seen is ValueError:
        assert e.value.args == ("config error: failed to read TOML file: No such file or directory (os error 2)",)
    else:
        assert e.value.args == ("from the class",)


# ------------------------------------------------------------ nesting limits
#
# Each form of nesting, 20,000 levels deep, on a thread with a small stack,
# in a child process: a regression must fail the test, not end the runner.

DEEP = 20_000
TOO_DEEP = "exceeded maximum nesting depth of 256"

SMALL_STACK_RUNNER = r"""
import json, sys, threading
sys.modules["orvan_ai"] = None  # no kit: errors are ValueError with their full text
import orvan_ai_py as m

calls = json.load(sys.stdin)
sys.setrecursionlimit(100_000)  # the native limits must hold on their own


def deep_dict(n):
    d = 1
    for _ in range(n):
        d = {"a": d}
    return d


def run_one(name, args):
    if name == "deep_dict":  # a tree as deep as the interpreter's default recursion limit
        fn, n = args
        d = deep_dict(n)
        args = {"deep_merge": (d, d), "deep_update": (d, d), "validate_overrides": (d, d),
                "expand_config": (d,)}[fn]
        name = fn
    try:
        getattr(m, name)(*args)
        return "ok"
    except ValueError as e:
        return str(e)


results = []
def run():
    for name, args in calls:
        results.append(run_one(name, args))

threading.stack_size(512 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(json.dumps(results))
"""


def run_on_small_stack(calls):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVAN")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_RUNNER], input=json.dumps(calls), env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout)


def test_deep_documents_are_refused_without_exhausting_the_stack(tmp_path):
    dotted = ".".join(["a"] * DEEP)
    deep_file = tmp_path / "deep.toml"
    deep_file.write_text(f"[{dotted}]\n")
    cases = [
        (("parse_toml", [f"{dotted} = 1"]), f"key-value pair: {TOO_DEEP} at line 1, column 1"),
        (("parse_toml", [f"top = 1\n[{dotted}]"]), f"table header: {TOO_DEEP} at line 2, column 1"),
        (("parse_toml", [f"[[{dotted}]]"]), f"table header: {TOO_DEEP} at line 1, column 1"),
        (("parse_toml", ["x = " + "[" * DEEP + "]" * DEEP]), f"value: {TOO_DEEP} at line 1, column 261"),
        (("parse_toml", ["x = " + "{a=" * DEEP + "1" + "}" * DEEP]), f"key-value pair: {TOO_DEEP} at line 1, column 771"),
        (("load_toml", [str(deep_file)]), f"table header: {TOO_DEEP} at line 1, column 1"),
    ]
    results = run_on_small_stack([call for call, _ in cases])
    for (call, message), got in zip(cases, results):
        assert got == "config error: failed to parse TOML: Error while parsing " + message, call[0]


def test_documents_at_the_limit_parse_like_tomllib(no_kit):
    texts = [
        "[" + ".".join(["a"] * 255) + "]\nb = 1",
        "x = " + "[" * 255 + "1" + "]" * 255,
        # Each element of an array of tables is a level its headers do not show.
        "[[t]]\n[[t.u]]\n[t.u.v]\n" + ".".join(["w"] * 251) + " = 1",
    ]
    for text in texts:
        assert m.parse_toml(text) == tomllib.loads(text)
    with pytest.raises(ValueError, match=TOO_DEEP):
        m.parse_toml("[[t]]\n[[t.u]]\n[t.u.v]\n" + ".".join(["w"] * 252) + " = 1")


def test_deep_update_refuses_dotted_keys_that_nest_too_deep(kit):
    for updates in ({".".join(["a"] * DEEP): 1}, {"p": {".".join(["a"] * 256): 1}}):
        with pytest.raises(kit.ConfigError) as e:
            m.deep_update({"keep": 1}, updates)
        (message,) = e.value.args
        assert message.startswith(TOO_DEEP + ' with the dotted key "a.a.a.')
    assert m.deep_update({}, {".".join(["a"] * 256): 1}) == tomllib.loads(".".join(["a"] * 256) + " = 1")


@release_build_only
def test_deep_trees_merge_update_and_validate_on_a_small_stack():
    deep_key = ".".join(["a"] * DEEP)
    calls = [("deep_update", [{}, {deep_key: 1}])]
    calls += [("deep_dict", [fn, 1000]) for fn in ("deep_merge", "deep_update", "validate_overrides", "expand_config")]
    results = run_on_small_stack(calls)
    assert results[0].startswith("config error: " + TOO_DEEP)
    assert results[1:] == ["ok"] * 4


# ------------------------------------------------------------ merging trees


@pytest.mark.parametrize(
    "base, overrides, expected",
    [
        ({"a": {"b": 1}}, {"a": {"c": 2}}, {"a": {"b": 1, "c": 2}}),
        ({"a": {"b": 1, "c": 2}}, {"a": {"b": 3}}, {"a": {"b": 3, "c": 2}}),
        ({"a": {"b": 1}}, {"a": 5}, {"a": 5}),
        ({"a": [1, 2]}, {"a": [3]}, {"a": [3]}),
        ({"a": 1}, {"a": None}, {"a": None}),
        ({"a": 1}, [1, 2], [1, 2]),
        ([1], {"a": 1}, {"a": 1}),
        ({"a": 1}, {}, {"a": 1}),
        ({"x": {"y": {"z": 1}}}, {"x": {"y": {"w": 2}}, "n": (1, 2)}, {"x": {"y": {"w": 2, "z": 1}}, "n": [1, 2]}),
    ],
)
def test_deep_merge(base, overrides, expected):
    before = copy.deepcopy((base, overrides))
    result = m.deep_merge(base, overrides)
    assert result == expected
    assert (base, overrides) == before
    assert result is not base


@pytest.mark.parametrize(
    "base, updates, expected",
    [
        ({}, {"a.b.c": 1}, {"a": {"b": {"c": 1}}}),
        ({"a": 7}, {"a.b.c": 1}, {"a": {"b": {"c": 1}}}),
        ({"a": {"b": {"x": 0}}}, {"a.b.c": 1}, {"a": {"b": {"c": 1, "x": 0}}}),
        ({"a": {"b": 1, "c": 2}}, {"a": {"b": 3}}, {"a": {"b": 3, "c": 2}}),
        ({"a": {"x": {"k": 1}}}, {"a": {"x.y": 2}}, {"a": {"x": {"k": 1, "y": 2}}}),
        ({"a": 1}, {"a..b": 2}, {"a": {"": {"b": 2}}}),
        ({"a": 1}, {"a": 2, "a.b": 3}, {"a": {"b": 3}}),
        ({"a": 1}, [1], {"a": 1}),
        ({"a": 1}, None, {"a": 1}),
        ([1, 2], {"a": 1}, {"a": 1}),
        ("text", {}, {}),
        ({"a": [1]}, {"a": [2]}, {"a": [2]}),
    ],
)
def test_deep_update(base, updates, expected):
    before = copy.deepcopy((base, updates))
    result = m.deep_update(base, updates)
    assert result == expected
    assert (base, updates) == before
    assert result is not base


def test_deep_update_normalises_but_deep_merge_refuses_non_text_keys():
    assert m.deep_update({"1": {"a": 0}}, {1: {"b": 2}}) == {"1": {"a": 0, "b": 2}}
    assert m.deep_update({}, {"raw": b"\x00\x01"}) == {"raw": "AAE="}
    with pytest.raises(ValueError) as e:
        m.deep_merge({}, {1: 2})
    assert type(e.value) is ValueError
    for refused in ({"raw": b"x"}, {"d": datetime.date(2024, 1, 1)}, object()):
        with pytest.raises(ValueError):
            m.deep_merge({}, refused)
        with pytest.raises(ValueError):
            m.validate_overrides({}, refused)


def test_deep_update_refuses_a_dotted_key_deeper_than_the_nesting_cap(no_kit):
    # Every "." of a key is one level: a short key could otherwise build a
    # tree deeper than anything downstream can follow.
    with pytest.raises(ValueError, match=r'^config error: exceeded maximum nesting depth of 256 with the dotted key "a\.a'):
        m.deep_update({}, {"a." * 200_000 + "b": 1})
    assert m.deep_update({}, {"a." * 50 + "b": 1})["a"]["a"]["a"] is not None


@pytest.mark.parametrize(
    "base, overrides, unknown",
    [
        ({"a": {"b": 1}}, {"a": {"x": 1}}, "a.x"),
        ({"a": {"b": 1}}, {"a": 3}, None),
        ({"a": {"b": 1}}, {}, None),
        ({"a": 1}, {"a.b": 1}, "a.b"),
        ({"a": {"b": {"c": 1}}, "z": 0}, {"z": 1, "a": {"b": {"d": 1, "c": 2}}}, "a.b.d"),
        ({"b": 1, "a": 1}, {"d": 1, "c": 1}, "c"),
        ({"a": [1]}, {"a": [{"x": 1}]}, None),
        ([1], {"x": 1}, None),
        ({"a": 1}, "x", None),
    ],
)
def test_validate_overrides(kit, base, overrides, unknown):
    if unknown is None:
        assert m.validate_overrides(base, overrides) is None
    else:
        with pytest.raises(kit.ConfigError) as e:
            m.validate_overrides(base, overrides)
        assert e.value.args == (f"unknown config key: {unknown}",)


# ------------------------------------------------------------ setting sources


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (None, None, None, False)),
        ({"cli_value": "  ", "env_value": "e"}, ("e", None, None, False)),
        ({"cli_value": "x", "config_value": "y"}, ("x", "x", "y", True)),
        ({"cli_value": " x ", "config_value": "x\n"}, ("x", "x", "x", False)),
        ({"config_value": " c ", "default_value": "d"}, ("c", None, "c", False)),
        ({"env_value": "\u3000", "default_value": " d "}, ("d", None, None, False)),
        ({"cli_value": None, "env_value": None, "config_value": "\t", "default_value": None}, (None, None, None, False)),
    ],
)
def test_resolve_config_value(kwargs, expected):
    result = m.resolve_config_value(**kwargs)
    assert list(result) == ["value", "cli_value", "config_value", "cli_overrides_config"]
    assert tuple(result.values()) == expected
    assert type(result["cli_overrides_config"]) is bool


def test_resolve_config_value_positional_and_type_errors():
    assert m.resolve_config_value("a", "b", "c", "d")["value"] == "a"
    with pytest.raises(TypeError, match="^argument 'env_value': "):
        m.resolve_config_value(None, 1)


# ------------------------------------------------------------ models


def test_supported_models_document():
    doc = m.supported_models()
    assert list(doc) == ["graph_opt", "prompt_optimization"]
    providers = doc["prompt_optimization"]
    assert list(providers) == ["google", "google_image", "groq", "openai", "openai_image"]
    assert providers["openai"]["models"][0] == "gpt-4o"
    assert providers["openai"]["display_models"][0] == "gpt-5.3-codex"
    assert providers["openai"]["excluded_models"] == ["gpt-5-pro"]
    assert all("excluded_models" not in v for k, v in providers.items() if k != "openai")
    assert len(doc["graph_opt"]["policy_models"]) == 20
    assert doc["graph_opt"]["defaults"] == {
        "policy_model": "gpt-4o-mini", "verifier_model": "llama-3.3-70b-versatile", "verifier_provider": "groq",
    }
    # Each call builds a new document.
    doc["graph_opt"].clear()
    assert m.supported_models()["graph_opt"]


@pytest.mark.parametrize(
    "model, provider",
    [
        ("  GPT-4o\n", "openai"),
        ("o1-preview", "openai"),
        ("claude-3-5-sonnet-latest", "anthropic"),
        ("meta/llama-3.3-70b-versatile", "groq"),
        ("Mixtral-8x7b", "groq"),
        ("gemini-2.5-pro", "google"),
        ("gpt-llama", "openai"),
        ("mistral-large", "openai"),
        ("grok-2", "openai"),
    ],
)
def test_detect_model_provider(model, provider):
    assert m.detect_model_provider(model) == provider


@pytest.mark.parametrize(
    "model, expected",
    [
        (" GPT-4o ", "gpt-4o"),
        ("Qwen/Qwen3-32B", "Qwen/Qwen3-32B"),
        ("  Meta/Llama ", "Meta/Llama"),
        ("ΟΔΟΣ", "οδος"),
    ],
)
def test_normalize_model_identifier(model, expected):
    assert m.normalize_model_identifier(model) == expected
    assert m.normalize_model_identifier(model, True) == expected
    assert m.normalize_model_identifier(model, allow_finetuned_prefixes=False) == expected


@pytest.mark.parametrize("blank", ["", "   ", "\t\u2003\n"])
@pytest.mark.parametrize("fn", [m.normalize_model_identifier, m.detect_model_provider])
def test_blank_model_names_are_refused(kit, fn, blank):
    with pytest.raises(kit.ValidationError) as e:
        fn(blank)
    assert e.value.args == ("Model identifier cannot be empty",)


@pytest.mark.parametrize("flag", [1, None, "yes"])
def test_normalize_model_identifier_wants_a_real_bool(flag):
    with pytest.raises(TypeError, match="^argument 'allow_finetuned_prefixes': "):
        m.normalize_model_identifier("gpt-4o", flag)
