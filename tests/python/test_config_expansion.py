"""Expansion of minimal configurations and the seed helpers, from Python."""

from __future__ import annotations

import copy
import datetime
import math
from collections import OrderedDict
from collections.abc import Sequence

import orvan_ai_py as m
import pytest

DEFAULTS = {
    "population_size": 10, "generations": 5, "mutation_rate": 0.1, "crossover_rate": 0.7, "elite_count": 2,
    "train_ratio": 0.7, "max_rollouts": 100, "rollout_timeout_secs": 60, "enable_caching": True,
}
DEFAULT_VALUES = tuple(DEFAULTS.values())
LETTERS = [chr(ord("a") + i) for i in range(20)]

GEPA_BASE = {
    "container_url": "https://app.example", "proposer_effort": "low", "proposer_output_tokens": 512,
    "num_generations": 3, "children_per_generation": 4,
}


def gepa(**extra):
    return {**GEPA_BASE, **extra}


# ------------------------------------------------------------ expand_config


@pytest.mark.parametrize(
    "minimal, expected_extra",
    [
        ({"seeds": ["a", "b"]}, {"seeds": ["a", "b"]}),
        ({"seeds": LETTERS[:12]}, {"seeds": LETTERS[:12], "population_size": 12}),
        ({"seeds": [0, 1, 2]}, {"seeds": [0, 1, 2]}),
        ({"seeds": {"x": 1, "y": 2}}, {"seeds": {"x": 1, "y": 2}}),
        ({"population_size": 3}, {"population_size": 3}),
        ({"population_size": 7, "seeds": LETTERS}, {"population_size": 7, "seeds": LETTERS}),
        ({"population_size": "many"}, {"population_size": "many"}),
        ({"mutation_rate": 0.5, "extra": {"k": [1]}}, {"mutation_rate": 0.5, "extra": {"k": [1]}}),
        ({}, {}),
    ],
)
def test_expand_config_with_built_in_defaults(minimal, expected_extra):
    before = copy.deepcopy(minimal)
    result = m.expand_config(minimal)
    assert result == {**DEFAULTS, **expected_extra}
    assert list(result) == sorted(result)
    assert minimal == before
    assert result is not minimal


def test_expand_config_of_a_non_object_replaces_the_defaults():
    assert m.expand_config([1, 2]) == [1, 2]
    assert m.expand_config("x") == "x"
    assert m.expand_config(None) is None


@pytest.mark.parametrize(
    "defaults",
    [
        {**DEFAULTS, "population_size": 20, "ignored": object.__name__},
        OrderedDict(DEFAULTS, population_size=20),
        [20, *DEFAULT_VALUES[1:]],
        (20, *DEFAULT_VALUES[1:]),
        {**DEFAULTS, "population_size": 20, "mutation_rate": 1},
    ],
)
def test_expand_config_reads_given_defaults_from_a_mapping_or_a_sequence(defaults):
    result = m.expand_config({}, defaults)
    assert result["population_size"] == 20
    assert type(result["mutation_rate"]) is float


def test_expand_config_defaults_none_is_the_same_as_omitted():
    assert m.expand_config({"seeds": ["a"]}, None) == m.expand_config({"seeds": ["a"]})
    assert m.expand_config({"seeds": ["a"]}, defaults=None) == m.expand_config({"seeds": ["a"]})


class WithAttributes:
    def __init__(self):
        self.__dict__.update(DEFAULTS)


@pytest.mark.parametrize(
    "defaults, message",
    [
        ({"population_size": 20}, "missing field `generations`"),
        ({k: v for k, v in DEFAULTS.items() if k != "enable_caching"}, "missing field `enable_caching`"),
        ({**DEFAULTS, "elite_count": -1}, "invalid value: integer `-1`, expected u64"),
        ({**DEFAULTS, "elite_count": 2.0}, "invalid type: floating point `2.0`, expected u64"),
        ({**DEFAULTS, "enable_caching": 1}, "invalid type: integer `1`, expected a boolean"),
        ({**DEFAULTS, "train_ratio": None}, "invalid type: null, expected f64"),
        (list(DEFAULT_VALUES[:8]), "invalid length 8, expected struct OptimizationDefaults with 9 elements"),
        ([*DEFAULT_VALUES, 1], "invalid length 10, expected fewer elements in array"),
        (5, "invalid type: integer `5`, expected struct OptimizationDefaults"),
        (WithAttributes(), "unsupported type WithAttributes"),
        ({**DEFAULTS, "x": b"raw"}, None),
    ],
)
def test_expand_config_refuses_unreadable_defaults(defaults, message):
    with pytest.raises(ValueError) as e:
        m.expand_config({}, defaults)
    assert type(e.value) is ValueError
    if message is not None:
        assert str(e.value) == message


# ------------------------------------------------------------ evaluation


@pytest.mark.parametrize(
    "minimal, expected",
    [
        (
            {"container_url": "u", "seeds": list(range(50))},
            {"container_url": "u", "env_name": "default", "seeds": list(range(50)), "max_concurrent": 20},
        ),
        (
            {"container_url": "u", "seeds": [5, 6, 7], "app_id": "x", "policy": {"model": "m"}, "other": 1},
            {"container_url": "u", "env_name": "x", "app_id": "x", "seeds": [5, 6, 7], "max_concurrent": 3,
             "policy": {"model": "m"}},
        ),
        (
            {"container_url": "u", "seeds": None, "app_id": None, "env_name": "e", "policy": None},
            {"container_url": "u", "env_name": "e", "app_id": None, "seeds": [], "max_concurrent": 0, "policy": None},
        ),
        (
            {"container_url": "u", "seeds": {"start": 2, "end": 4}, "defaults_version": 2},
            {"container_url": "u", "env_name": "default", "seeds": [2, 3], "max_concurrent": 2},
        ),
    ],
)
def test_expand_eval_config(minimal, expected):
    before = copy.deepcopy(minimal)
    result = m.expand_eval_config(minimal)
    assert result == {"policy": {}, **expected, "timeout": 600.0, "_defaults_version": "v1"}
    assert type(result["timeout"]) is float
    assert list(result) == sorted(result)
    assert minimal == before


# ------------------------------------------------------------ GEPA


def test_expand_gepa_config_with_total_seeds():
    minimal = gepa(total_seeds=10, env_name="env", container_id=None, env_config=None, verifier={"v": 1},
                   seeds=[1], population_size=None)
    before = copy.deepcopy(minimal)
    result = m.expand_gepa_config(minimal)
    assert minimal == before
    assert list(result) == ["_defaults_version", "algorithm", "container_id", "container_url", "gepa", "verifier"]
    assert result["container_id"] is None
    g = result["gepa"]
    assert g["env_name"] == "env"
    assert g["evaluation"] == {"train_seeds": list(range(7)), "validation_seeds": [7, 8, 9]}
    assert g["rollout"] == {"budget": 100000000, "max_concurrent": 20}
    assert g["mutation"] == {"rate": 0.3}
    assert g["population"] == {"initial_size": 10, "num_generations": 3, "children_per_generation": 4,
                               "crossover_rate": 0.5, "selection_pressure": 1.0}
    assert g["archive"] == {"size": 20, "pareto_set_size": 20, "pareto_eps": 0.000001, "feedback_fraction": 0.5}
    assert (g["proposer_effort"], g["proposer_output_tokens"]) == ("low", 512)


@pytest.mark.parametrize("t", [2, 3, 10, 89, 90, 91, 170, 180, 1000, 12345])
def test_total_seeds_split_truncates_in_floating_point(t):
    # int(t * 0.7) is the same truncation of the same double product.
    k = int(t * 0.7)
    evaluation = m.expand_gepa_config(gepa(total_seeds=t))["gepa"]["evaluation"]
    assert evaluation == {"train_seeds": list(range(k)), "validation_seeds": list(range(k, t))}


def test_ninety_seeds_give_sixty_two_for_training():
    evaluation = m.expand_gepa_config(gepa(total_seeds=90))["gepa"]["evaluation"]
    assert len(evaluation["train_seeds"]) == 62


@pytest.mark.parametrize(
    "extra, initial",
    [
        ({"total_seeds": 10, "population_size": 50}, 30),
        ({"total_seeds": 10, "population_size": 3}, 10),
        ({"total_seeds": 10, "population_size": -5}, 10),
        ({"total_seeds": 10, "population_size": 2**63 - 1}, 30),
        ({"total_seeds": 10, "population_size": 2**63}, 10),  # not an i64: seeds decide
        ({"total_seeds": 10, "population_size": 15.0}, 10),
        ({"train_seeds": {"start": 0, "end": 400}, "val_seeds": [1]}, 30),
        ({"train_seeds": {"start": 0, "end": 250}, "val_seeds": [1]}, 25),
    ],
)
def test_gepa_initial_population_size(extra, initial):
    g = m.expand_gepa_config(gepa(**extra))["gepa"]
    assert g["population"]["initial_size"] == initial
    assert g["archive"]["size"] == g["archive"]["pareto_set_size"] == 2 * initial


@pytest.mark.parametrize(
    "extra, train, validation",
    [
        ({"train_seeds": [1, 2], "validation_seeds": [3]}, [1, 2], [3]),
        ({"train_seeds": [1], "val_seeds": {"start": 5, "end": 7}}, [1], [5, 6]),
        ({"train_seeds": [1], "validation_seeds": [9], "val_seeds": [8]}, [1], [9]),
        ({"total_seeds": 2, "train_seeds": [], "validation_seeds": None}, [0], [1]),
        ({"total_seeds": "10", "train_seeds": [4], "validation_seeds": [5]}, [4], [5]),
    ],
)
def test_gepa_explicit_seed_lists(extra, train, validation):
    evaluation = m.expand_gepa_config(gepa(**extra))["gepa"]["evaluation"]
    assert evaluation == {"train_seeds": train, "validation_seeds": validation}


@pytest.mark.parametrize(
    "extra, expected",
    [
        ({}, None),
        ({"max_seconds": 30}, {"max_cost_usd": 1000.0, "max_seconds": 30, "max_trials": 100000}),
        ({"max_cost_usd": None, "max_rollouts": "x"}, {"max_cost_usd": None, "max_rollouts": "x", "max_trials": 100000}),
        ({"max_trials": 5}, {"max_cost_usd": 1000.0, "max_trials": 5}),
    ],
)
def test_gepa_termination_config(extra, expected):
    result = m.expand_gepa_config(gepa(total_seeds=10, **extra))
    assert result.get("termination_config") == expected
    if expected is not None:
        assert type(result["termination_config"]["max_cost_usd"]) is type(expected["max_cost_usd"])


@pytest.mark.parametrize(
    "minimal, message",
    [
        ([], "config must be an object"),
        ({"container_url": 1}, "container_url is required"),
        ({k: v for k, v in GEPA_BASE.items() if k != "container_url"}, "container_url is required"),
        ({"container_url": "u", "proposer_output_tokens": 1}, "proposer_effort is required"),
        ({k: v for k, v in GEPA_BASE.items() if k not in ("num_generations", "children_per_generation")},
         "num_generations is required"),
        (gepa(), "Either total_seeds or (train_seeds + validation_seeds) is required"),
        (gepa(total_seeds=1), "train_seeds cannot be empty"),
        (gepa(total_seeds=0), "train_seeds cannot be empty"),
        (gepa(train_seeds=[1], validation_seeds=None), "validation_seeds cannot be empty"),
        (gepa(train_seeds=[1], val_seeds=[2.0]), "seed array must contain integers"),
        (gepa(total_seeds=10**12), "seed list too long (more than 10000000 seeds)"),
    ],
)
def test_gepa_validation_errors(kit, minimal, message):
    with pytest.raises(kit.ValidationError) as e:
        m.expand_gepa_config(minimal)
    assert type(e.value) is kit.ValidationError
    assert e.value.args == (message,)


@pytest.mark.parametrize("fn", [m.expand_gepa_config, m.expand_eval_config])
@pytest.mark.parametrize("version", ["v2", "V1", " v1", ""])
def test_unknown_defaults_version_is_a_config_error(kit, fn, version):
    minimal = gepa(total_seeds=10, seeds=[1], defaults_version=version)
    with pytest.raises(kit.ConfigError) as e:
        fn(minimal)
    assert e.value.args == (f"unknown defaults version: {version}",)


@pytest.mark.parametrize(
    "minimal, message",
    [
        ("x", "config must be an object"),
        ({"seeds": [1]}, "container_url is required"),
        ({"container_url": "u"}, "seeds is required"),
        ({"container_url": "u", "seeds": "1"}, "invalid seeds spec: expected list or range dict"),
    ],
)
def test_eval_validation_errors(kit, minimal, message):
    with pytest.raises(kit.ValidationError) as e:
        m.expand_eval_config(minimal)
    assert e.value.args == (message,)


def test_expansion_errors_without_the_kit_show_the_full_text(no_kit):
    cases = [
        (lambda: m.expand_gepa_config({}), "validation error: container_url is required"),
        (lambda: m.expand_gepa_config(gepa(total_seeds=5, defaults_version="v2")),
         "config error: unknown defaults version: v2"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError
        assert e.value.args == (text,)


# ------------------------------------------------------------ seeds


@pytest.mark.parametrize(
    "seeds, expected",
    [
        ([1, 2], []),
        ("x", ["x"]),
        (["a", {"id": "b"}, {"id": 3}, 4, None, ["c"]], ["a", "b"]),
        (("a", "b"), ["a", "b"]),
        ({"z": 1, "a": 2, "B": 3}, ["B", "a", "z"]),
        (5, []),
        (None, []),
        (True, []),
    ],
)
def test_resolve_seeds(seeds, expected):
    assert m.resolve_seeds(seeds) == expected


@pytest.mark.parametrize(
    "spec",
    [
        {"start": 0, "end": 4},
        {"start": 0, "end": 10, "step": 3},
        {"start": 5, "end": 5},
        {"start": 3, "end": 0},
        {"start": -3, "end": 3, "step": 2},
    ],
)
def test_resolve_seed_spec_ranges_agree_with_range(spec):
    assert m.resolve_seed_spec(spec) == list(range(spec["start"], spec["end"], spec.get("step", 1)))


I64_MAX = 2**63 - 1


@pytest.mark.parametrize(
    "spec, expected",
    [
        (None, []),
        ([], []),
        ((1, 2), [1, 2]),
        ([I64_MAX, -(2**63)], [I64_MAX, -(2**63)]),
        ({"start": 0, "end": 3, "step": 1.5}, [0, 1, 2]),
        ({"start": 0, "end": 3, "step": "2"}, [0, 1, 2]),
        ({"start": 0, "end": 3, "step": 2**64 - 1}, [0, 1, 2]),
        ({"start": I64_MAX - 2, "end": I64_MAX, "step": 5}, [I64_MAX - 2]),
        ({"start": I64_MAX - 3, "end": I64_MAX}, [I64_MAX - 3, I64_MAX - 2, I64_MAX - 1]),
        ({"start": -(2**63), "end": -(2**63) + 2}, [-(2**63), -(2**63) + 1]),
    ],
)
def test_resolve_seed_spec(spec, expected):
    result = m.resolve_seed_spec(spec)
    assert result == expected
    assert all(type(s) is int for s in result)


@pytest.mark.parametrize(
    "spec, message",
    [
        ([1, 2.0], "seed array must contain integers"),
        ([2**63], "seed array must contain integers"),
        (["1"], "seed array must contain integers"),
        ({"end": 3}, "range dict must include integer 'start'"),
        ({"start": 0.0, "end": 3}, "range dict must include integer 'start'"),
        ({"start": 0}, "range dict must include integer 'end'"),
        ({"start": 0, "end": 2**63}, "range dict must include integer 'end'"),
        ({"start": 0, "end": 3, "step": 0}, "range dict 'step' must be positive"),
        ({"start": 0, "end": 3, "step": -2}, "range dict 'step' must be positive"),
        ("7", "invalid seeds spec: expected list or range dict"),
        (7, "invalid seeds spec: expected list or range dict"),
        (False, "invalid seeds spec: expected list or range dict"),
        ({"start": -(2**63), "end": I64_MAX}, "seed list too long (more than 10000000 seeds)"),
    ],
)
def test_resolve_seed_spec_errors(kit, spec, message):
    with pytest.raises(kit.ValidationError) as e:
        m.resolve_seed_spec(spec)
    assert e.value.args == (message,)


@pytest.mark.parametrize(
    "n, ratio, k",
    [
        (3, 0.5, 2),
        (3, 0, 1),
        (5, 0.5, 3),  # 2.5 rounds away from zero, not to even
        (5, 0.3, 2),  # 1.5 rounds up as well
        (5, 0.0, 1),
        (5, 1.0, 5),
        (5, 7.0, 5),
        (5, -1.0, 1),
        (5, math.nan, 1),
        (5, math.inf, 5),
        (0, 0.5, 0),
        (1, 0.0, 1),
    ],
)
def test_split_train_validation(n, ratio, k):
    seeds = [f"s{i}" for i in range(n)]
    result = m.split_train_validation(seeds, ratio)
    assert type(result) is tuple and len(result) == 2
    assert result == (seeds[:k], seeds[k:])
    assert result[0] is not seeds and result[1] is not seeds


class Ratio:
    def __float__(self):
        return 0.5


class Letters(Sequence):
    def __len__(self):
        return 3

    def __getitem__(self, i):
        return "abc"[i]


@pytest.mark.parametrize(
    "seeds, ratio",
    [
        (("a", "b", "c"), 0.5),
        (Letters(), 0.5),
        (["a", "b", "c"], Ratio()),
        (["a", "b", "c"], True),
    ],
)
def test_split_train_validation_accepts_sequences_and_float_likes(seeds, ratio):
    expected = (["a", "b"], ["c"]) if ratio != 1 else (["a", "b", "c"], [])
    assert m.split_train_validation(seeds, ratio) == expected


@pytest.mark.parametrize(
    "seeds, ratio, message",
    [
        ("abc", 0.5, "argument 'seeds': a str is not taken as a sequence of str"),
        ([1, 2], 0.5, "argument 'seeds': 'int' object cannot be converted to 'PyString'"),
        (["a", b"b"], 0.5, "argument 'seeds': 'bytes' object cannot be converted to 'PyString'"),
        ({"a", "b"}, 0.5, "argument 'seeds': "),
        (5, 0.5, "argument 'seeds': "),
        (["a"], "0.5", "argument 'train_ratio': "),
        (["a"], None, "argument 'train_ratio': "),
        (1, "x", "argument 'seeds': "),
    ],
)
def test_split_train_validation_argument_errors(seeds, ratio, message):
    with pytest.raises(TypeError) as e:
        m.split_train_validation(seeds, ratio)
    assert str(e.value).startswith(message)


# ------------------------------------------------------------ seed candidate


def stage(*messages):
    return {"stages": [{"id": "seed_candidate_stage_0", "name": "Seed Candidate", "wildcards": {}, "messages": [
        {"role": role, "pattern": text, "order": i} for i, (role, text) in enumerate(messages)
    ]}]}


@pytest.mark.parametrize(
    "seed, expected",
    [
        ({"prompt": "  Hello  "}, stage(("system", "Hello"))),
        ({"system_prompt": " ", "instruction": "X", "user": "U"}, stage(("system", "X"), ("user", "U"))),
        ({"foo": "bar"}, stage(("system", "bar"))),
        ({"system": "S", "assistant_message": "A", "user_prompt": 3, "user_message": "M"},
         stage(("system", "S"), ("user", "M"), ("assistant", "A"))),
        ({"assistant": "only"}, stage(("assistant", "only"))),
        ({"prompt": "P", "system_prompt": "SP"}, stage(("system", "SP"))),
    ],
)
def test_gepa_candidate_to_initial_candidate(seed, expected):
    before = copy.deepcopy(seed)
    assert m.gepa_candidate_to_initial_candidate(seed) == expected
    assert seed == before


@pytest.mark.parametrize(
    "seed, message",
    [
        ({"foo": "bar", "baz": 1}, "seed_candidate must include a system prompt or a single prompt string"),
        ({"foo": "  "}, "seed_candidate must include a system prompt or a single prompt string"),
        ({}, "seed_candidate must include at least one prompt component"),
        (["prompt"], "seed_candidate must be an object"),
        ("prompt", "seed_candidate must be an object"),
    ],
)
def test_gepa_candidate_errors(kit, seed, message):
    with pytest.raises(kit.ValidationError) as e:
        m.gepa_candidate_to_initial_candidate(seed)
    assert e.value.args == (message,)


# ------------------------------------------------------------ minimal test and conversion


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"total_seeds": 5}, True),
        ({"defaults_version": "v1"}, True),
        ({"total_seeds": None}, True),
        ({"total_seeds": 5, "gepa": {}}, False),
        ({"total_seeds": 5, "mipro": None}, False),
        ({}, False),
        ([1], False),
        ([{"total_seeds": 5}], False),
        ("total_seeds", False),
    ],
)
def test_is_minimal_config(value, expected):
    assert m.is_minimal_config(value) is expected


class Opaque:
    pass


@pytest.mark.parametrize(
    "fn",
    [m.resolve_seeds, m.resolve_seed_spec, m.expand_config, m.expand_eval_config, m.expand_gepa_config,
     m.gepa_candidate_to_initial_candidate, m.is_minimal_config],
)
@pytest.mark.parametrize(
    "value",
    [b"bytes", {"total_seeds": datetime.date(2024, 1, 1)}, {1: "int key"}, Opaque(), [2**64], {"x": bytearray(b"")}],
)
def test_only_the_direct_conversion_is_used(fn, value):
    with pytest.raises(ValueError) as e:
        fn(value)
    assert type(e.value) is ValueError


def test_direct_conversion_messages():
    for value, message in [
        (b"x", "invalid type: byte array, expected any valid JSON value"),
        ([2**64], "JSON number out of range"),
        (Opaque(), "unsupported type Opaque"),
    ]:
        with pytest.raises(ValueError) as e:
            m.is_minimal_config(value)
        assert str(e.value) == message


def test_the_expansions_accept_keyword_arguments():
    assert m.expand_config(minimal={}, defaults=DEFAULTS) == DEFAULTS
    assert m.resolve_seeds(seeds="a") == ["a"]
    assert m.resolve_seed_spec(seeds=[1]) == [1]
    assert m.split_train_validation(seeds=["a", "b"], train_ratio=0.5) == (["a"], ["b"])
    assert m.is_minimal_config(config_value={"total_seeds": 1}) is True
    assert m.gepa_candidate_to_initial_candidate(seed_candidate={"prompt": "p"}) == stage(("system", "p"))
    assert m.expand_eval_config(minimal={"container_url": "u", "seeds": []})["seeds"] == []
    assert m.expand_gepa_config(minimal=gepa(total_seeds=3))["gepa"]["evaluation"]["train_seeds"] == [0, 1]
