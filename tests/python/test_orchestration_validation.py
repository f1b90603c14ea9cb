"""The configuration validators against TOML fixtures: one table of cases
per rule family (tests/python/fixtures/validation/), each case a
configuration and the exact messages it gives, in order. The fixtures are
read by both TOML readers (tomllib and the module's own), which must agree.
"""

from __future__ import annotations

import copy
from pathlib import Path

import orvan_ai_py as m
import pytest
from conftest import toml_reader

FIXTURES = Path(__file__).resolve().parent / "fixtures" / "validation"
tomllib = toml_reader()
STRICT_FAMILIES = ["strict_entry", "strict_proxy_verifier", "strict_gepa", "strict_gepa_modules", "strict_mipro"]


def load(name):
    text = (FIXTURES / f"{name}.toml").read_text()
    doc = tomllib.loads(text)
    assert m.parse_toml(text) == doc, f"the two TOML readers disagree on {name}.toml"
    return doc


def merged(base, overrides):
    out = copy.deepcopy(base)
    for key, value in overrides.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merged(out[key], value)
        else:
            out[key] = copy.deepcopy(value)
    return out


def without(config, dotted):
    *path, last = dotted.split(".")
    node = config
    for key in path:
        node = node[key]
    del node[last]


def case_config(doc, case):
    config = merged(doc.get("base", {}), case.get("config", {}))
    for dotted in case.get("remove", []):
        without(config, dotted)
    return config


def cases(family):
    doc = load(family)
    return [pytest.param(doc, c, id=c["name"]) for c in doc["case"]]


@pytest.mark.parametrize("doc,case", [p for f in STRICT_FAMILIES for p in cases(f)])
def test_strict_rules(doc, case):
    assert m.validate_prompt_learning_config_strict(case_config(doc, case)) == case["messages"]


def test_every_base_is_valid():
    for family in STRICT_FAMILIES:
        doc = load(family)
        if "base" in doc:
            assert m.validate_prompt_learning_config_strict(doc["base"]) == [], family


@pytest.mark.parametrize("doc,case", cases("lenient"))
def test_lenient_rules(doc, case):
    result = m.validate_prompt_learning_config(case["config"], case.get("path"))
    assert list(result) == ["errors", "info", "is_valid", "warnings"]
    assert result["errors"] == case.get("errors", [])
    assert result["warnings"] == case.get("warnings", [])
    assert result["info"] == case.get("info", [])
    assert result["is_valid"] is (not case.get("errors"))


@pytest.mark.parametrize("name", ["gepa_full", "mipro_full"])
def test_full_configurations_pass(name):
    config = load(name)
    assert m.validate_prompt_learning_config_strict(config) == []
    result = m.validate_prompt_learning_config(config, f"{name}.toml")
    assert result["errors"] == [] and result["is_valid"] is True
    if name == "gepa_full":
        assert result["warnings"] == []


# Cases TOML cannot write (nulls, non-text keys) and the values of the
# shared readers.

NULLS = [
    ({"prompt_learning": None}, ["[prompt_learning] must be a table/dict, got None"]),
    ([], ["Missing [prompt_learning] section in config. Expected: [prompt_learning] with algorithm, container_url, "
          "etc."]),
    (None, ["Missing [prompt_learning] section in config. Expected: [prompt_learning] with algorithm, "
            "container_url, etc."]),
    ({"prompt_learning": {"algorithm": "x", "container_url": "", "container_id": "c", "initial_prompt": None}},
     ["Invalid algorithm: 'x'\n  Must be one of: 'gepa', 'mipro'\n  Got: 'x'",
      "container_url must start with http:// or https://, got: ''",
      "prompt_learning.initial_prompt is no longer supported; use prompt_learning.gepa.initial_candidate"]),
    ({"prompt_learning": {"algorithm": "mipro", "container_id": "c", "bootstrap_train_seeds": [1],
                          "online_pool": [2], "mipro": {"adaptive_pool": None},
                          "gepa": {"adaptive_pool": {"level": None}}}},
     ["❌ gepa.adaptive_pool.level must be one of [\"NONE\", \"LOW\", \"MODERATE\", \"HIGH\"], got ''",
      "❌ mipro.adaptive_pool must be a table/dict when provided"]),
    ({"prompt_learning": {"algorithm": "mipro", "container_id": "c", "bootstrap_train_seeds": None,
                          "online_pool": [1], "mipro": {"modules": [{"module_id": None, "edges": [[None, {}]]}]}}},
     ["prompt_learning.bootstrap_train_seeds must be an array"]),
]


@pytest.mark.parametrize("config,messages", NULLS)
def test_values_toml_cannot_write(config, messages):
    assert m.validate_prompt_learning_config_strict(config) == messages


def test_lenient_policy_null_and_non_objects():
    r = m.validate_prompt_learning_config({"prompt_learning": {"algorithm": "gepa", "container_url": "u",
                                                               "policy": None, "gepa": 5}})
    assert r["errors"] == ["prompt_learning.policy is forbidden in canonical config; model/provider selection is "
                           "server-owned"]
    assert r["warnings"] == ["Unknown field 'policy' in [prompt_learning]. This field will be ignored. Check spelling "
                             "or remove it.", "No [prompt_learning.gepa] section found for GEPA algorithm"]
    assert m.validate_prompt_learning_config(5)["errors"] == ["Config must be an object"]


GEPA = {"algorithm": "gepa", "container_url": "http://x",
        "gepa": {"initial_candidate": {"stages": [{}]}, "evaluation": {"seeds": list(range(13))},
                 "archive": {"pareto_set_size": 10}}}


def gepa_with(**keys):
    return {"prompt_learning": {**GEPA, "gepa": {**GEPA["gepa"], **keys}}}


@pytest.mark.parametrize("value,ok", [
    (" 42 ", True), ("4.0", False), ("1e3", False), ("+", False), ("", False), ("-0", False), (7.9, True),
    (-7.9, False), (18446744073709551615, True), ("99999999999999999999", False), (True, False), (None, False),
    ([1], False)])
def test_integer_reading(value, ok):
    messages = m.validate_prompt_learning_config_strict(gepa_with(num_generations=value))
    if ok:
        assert messages == []
    else:
        assert len(messages) == 1 and messages[0].startswith("prompt_learning.gepa.num_generations must be")


MODELS = [
    ("openai/gpt-4o-mini", " OpenAI ", None),
    ("openai/gpt-oss-120b", "groq", None),
    ("OPENAI/GPT-OSS-120B", "GROQ", None),
    ("kimi-k2-0905", "groq", None),
    ("gemini-2.5-flash-image", "google", None),
    ("gpt-oss-120b", "openai", "Unsupported OpenAI model: 'gpt-oss-120b'"),
    ("gpt-4o", "groq", "Unsupported Groq model: 'gpt-4o'"),
    ("gemini-1.5-pro", "google", "Unsupported Google/Gemini model: 'gemini-1.5-pro'"),
    ("GPT-5-PRO", "groq", "Model 'GPT-5-PRO' is not supported for prompt learning (too expensive)."),
    ("x/gpt-5-pro", "anthropic", "Model 'x/gpt-5-pro' is not supported for prompt learning (too expensive)."),
    ("claude-3", "anthropic", "Unsupported provider: 'anthropic'\n  Supported providers for prompt learning: "
                              "'openai', 'groq', 'google'\n  Got: 'anthropic'"),
]


@pytest.mark.parametrize("model,provider,message", MODELS)
def test_model_checks(model, provider, message):
    config = {"prompt_learning": {**GEPA, "proxy_models": {"hi_provider": provider, "hi_model": model,
                                                            "lo_provider": "openai", "lo_model": "gpt-4o"}}}
    messages = m.validate_prompt_learning_config_strict(config)
    if message is None:
        assert messages == []
    else:
        assert len(messages) == 1 and messages[0].startswith(message)


def test_blank_models():
    config = gepa_with(mutation={"llm_model": " ", "llm_provider": "openai"})
    assert m.validate_prompt_learning_config_strict(config) == [
        "Missing or empty prompt_learning.gepa.mutation.llm_model"]


def test_supported_models_lists_match_the_table():
    doc = m.supported_models()
    po = doc["prompt_optimization"]
    counts = {name: (len(p["models"]), len(p.get("display_models", []))) for name, p in po.items()}
    assert counts == {"openai": (11, 11), "openai_image": (4, 4), "groq": (20, 5), "google": (4, 4),
                      "google_image": (2, 2)}
    assert po["openai"]["excluded_models"] == ["gpt-5-pro"]
    assert (len(doc["graph_opt"]["policy_models"]), len(doc["graph_opt"]["verifier_models"])) == (20, 4)
    # Every model the table lists passes for its provider.
    for provider, names in [("openai", po["openai"]["models"] + po["openai_image"]["models"]),
                            ("groq", po["groq"]["models"]),
                            ("google", po["google"]["models"] + po["google_image"]["models"])]:
        for name in names:
            config = {"prompt_learning": {**GEPA, "proxy_models": {"hi_provider": provider, "hi_model": name,
                                                                    "lo_provider": provider, "lo_model": name}}}
            assert m.validate_prompt_learning_config_strict(config) == [], (provider, name)


def test_validators_never_raise_on_odd_input():
    for config in [{"prompt_learning": {"gepa": {"evaluation": {"seeds": [{"a": [1]}] * 3}}}},
                   {"prompt_learning": {"algorithm": "gepa", "gepa": {"modules": [[], None, 1.5]}}},
                   {"prompt_learning": {"algorithm": "mipro", "mipro": {"modules": [{"stages": [[]] * 3}]}}},
                   {"kind": None, "prompt_learning": {"algorithm": ""}}]:
        assert isinstance(m.validate_prompt_learning_config_strict(config), list)
        assert isinstance(m.validate_prompt_learning_config(config), dict)
