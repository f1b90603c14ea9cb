"""The prompt-learning payload builder, the program-candidate builder and
the candidate content functions, from Python."""

from __future__ import annotations

import copy
import time

import orvan_ai_py as m
import pytest

GEPA = {"algorithm": "gepa", "gepa": {"evaluation": {"seeds": [1, 2], "validation_seeds": [3]}},
        "container_url": "http://task"}


@pytest.fixture(autouse=True)
def no_container_url(monkeypatch):
    monkeypatch.delenv("CONTAINER_URL", raising=False)


def build(config, task_url=None, overrides=None):
    return m.build_prompt_learning_payload(config, task_url, overrides)


@pytest.fixture(params=["no_kit", "kit"])
def builder_error(request):
    """The builder's failures go through the kit's error mapping: with the kit
    importable its ValidationError carrying the message, without it ValueError
    carrying the display text. Gives the class and the text for a message."""
    if request.param == "kit":
        errors = request.getfixturevalue("kit")
        return errors.ValidationError, lambda message: message
    request.getfixturevalue("no_kit")
    return ValueError, lambda message: "validation error: " + message


def test_a_configuration_without_its_section_is_wrapped():
    original = copy.deepcopy(GEPA)
    payload, url = build(GEPA)
    assert GEPA == original
    assert url == "http://task"
    assert list(payload) == ["algorithm", "auto_start", "config_body", "metadata", "overrides"]
    section = payload["config_body"]["prompt_learning"]
    assert section["train_seeds"] == [1, 2] and section["evaluation_seeds"] == [3]
    assert payload["algorithm"] == "gepa" and payload["auto_start"] is True


URLS = [
    ({"task_url": "http://over"}, "http://arg", "http://over"),
    ({}, "", ""),
    ({"task_url": 5}, "http://arg", "http://arg"),
    ({}, None, "http://task"),
]


@pytest.mark.parametrize("overrides,task_url,expected", URLS)
def test_container_url_order(overrides, task_url, expected):
    payload, url = build(GEPA, task_url, overrides)
    assert url == expected and payload["config_body"]["prompt_learning"]["container_url"] == expected


def test_container_url_from_the_environment_and_container_ids(monkeypatch, builder_error):
    no_url = {k: v for k, v in GEPA.items() if k != "container_url"}
    monkeypatch.setenv("CONTAINER_URL", "")
    assert build(no_url)[1] == ""
    monkeypatch.delenv("CONTAINER_URL")
    payload, url = build({**no_url, "container_id": "c1"})
    assert url == "" and "container_url" not in payload["config_body"]["prompt_learning"]
    error, text = builder_error
    with pytest.raises(error) as e:
        build({**no_url, "container_id": "   "})
    assert str(e.value) == text("container_url or container_id is required")


def test_builder_failures_through_the_kit(kit):
    with pytest.raises(kit.ValidationError) as e:
        build({"algorithm": "gepa"})
    assert str(e.value) == "container_url or container_id is required"


FAILURES = [
    (5, "config must be an object"),
    ({"prompt_learning": []}, "prompt_learning must be an object"),
    ({"container_url": "u"}, "GEPA config missing: [prompt_learning.gepa] section is required"),
    ({"container_url": "u", "gepa": {"evaluation": {"train_seeds": None}}},
     "GEPA config missing train_seeds: provide [prompt_learning.task_data.train_pools] "
     "(reflection_seeds/pareto_seeds) or [prompt_learning.gepa.evaluation] seeds"),
    ({"container_url": "u", "gepa": {"evaluation": {"seeds": [1]}}},
     "GEPA config missing val_seeds: provide prompt_learning.task_data.validation_seeds or "
     "[prompt_learning.gepa.evaluation].validation_seeds"),
    ({"container_url": "u", "algorithm": "mipro"}, "MIPRO config missing [prompt_learning.mipro] section."),
    ({"container_url": "u", "algorithm": "mipro", "mipro": {}}, "MIPRO config missing bootstrap_train_seeds."),
    ({"container_url": "u", "algorithm": "mipro", "mipro": {"bootstrap_train_seeds": [1], "online_pool": None}},
     "MIPRO config missing online_pool."),
]


@pytest.mark.parametrize("config,message", FAILURES)
def test_builder_failures(config, message, builder_error):
    error, text = builder_error
    with pytest.raises(error) as e:
        build(config)
    assert type(e.value) is error and str(e.value) == text(message)


def test_gepa_seeds_from_task_data():
    config = {"container_url": "u", "gepa": {},
              "task_data": {"train_pools": {"reflection_seeds": [1, 2, 2], "pareto_seeds": [2, 3, 1.0]},
                            "validation_pools": {"main_seeds": [9]}, "validation_seeds": [8]},
              "train_seeds": None, "evaluation_seeds": [7]}
    section = build(config)[0]["config_body"]["prompt_learning"]
    assert section["train_seeds"] == [1, 2, 2, 3] and section["evaluation_seeds"] == [7]
    config["task_data"].pop("validation_pools")
    config.pop("evaluation_seeds")
    assert build(config)[0]["config_body"]["prompt_learning"]["evaluation_seeds"] == [8]


BIG = 2**64 - 1  # an unsigned integer with the bits of -1


# Seeds are equal by exact value: an integer equals a float of the same value,
# never another integer that shares its bits or rounds to the same float.
@pytest.mark.parametrize("reflection,pareto,expected", [
    ([], [1.0, 1, 2, 2.0, "2", True, 1, None, False, None, 0, -0.0], [1.0, 2, "2", True, None, False, 0]),
    ([], [BIG, -1.0, -1, BIG], [BIG, -1.0]),
    ([-1], [BIG, -1.0], [-1, BIG]),
    ([BIG], [-1, float(BIG)], [BIG, -1, float(BIG)]),
    ([-1.0], [BIG, -1], [-1.0, BIG]),
    ([], [2**53 + 1, 2**53, float(2**53), 2**53 + 1], [2**53 + 1, 2**53]),
    ([float(2**53)], [2**53, 2**53 + 1, 2**53 + 2], [float(2**53), 2**53 + 1, 2**53 + 2]),
    ([-2**63, 2**63], [float(-2**63), float(2**63), 2**63 - 1], [-2**63, 2**63, 2**63 - 1]),
    ([0.5], [0, 1, 0.5], [0.5, 0, 1]),
    ([], [float("nan"), None, float("inf")], [None]),
    ([[1], {"a": 1}], [[1.0], [1, 2], {"a": 1.0}, {"a": "1"}, [[1], {}], [[1.0], {}]],
     [[1], {"a": 1}, [1, 2], {"a": "1"}, [[1], {}]]),
    ([{"a": -1.0}, {"a": -1}], [{"a": BIG}, [BIG], [-1.0], [-1]], [{"a": -1.0}, {"a": -1}, {"a": BIG}, [BIG], [-1.0]]),
    ([[2**53 + 1], [2**53]], [[float(2**53)], [2**53 + 1], [2**53 + 3]], [[2**53 + 1], [2**53], [2**53 + 3]]),
])
def test_pareto_seeds_follow_unless_equal_to_one_listed(reflection, pareto, expected):
    config = {"container_url": "u", "gepa": {"evaluation": {"val_seeds": [1]}},
              "task_data": {"train_pools": {"reflection_seeds": reflection, "pareto_seeds": pareto}}}
    seeds = build(config)[0]["config_body"]["prompt_learning"]["train_seeds"]
    assert repr(seeds) == repr(expected)


def test_algorithms_that_are_not_known(builder_error):
    for algorithm in ("Gepa", ""):
        payload, _ = build({"algorithm": algorithm, "container_url": "u"})
        assert payload["algorithm"] == algorithm
    error, text = builder_error
    with pytest.raises(error) as e:
        build({"algorithm": 5, "container_url": "u"})
    assert str(e.value) == text("GEPA config missing: [prompt_learning.gepa] section is required")


def test_mipro_pools_and_env_name():
    config = {"algorithm": "mipro", "container_url": "u", "online_pool": [1], "bootstrap_train_seeds": [2],
              "test_pool": [3], "mipro": "replace me"}
    mipro = build(config)[0]["config_body"]["prompt_learning"]["mipro"]
    assert mipro == {"online_pool": [1], "bootstrap_train_seeds": [2], "test_pool": [3]}
    config = {"algorithm": "mipro", "container_url": "u", "mipro": {"online_pool": [1], "bootstrap_train_seeds": [2],
                                                                    "env_name": "bank"}}
    assert build(config)[0]["config_body"]["prompt_learning"]["env_name"] == "bank"
    assert "env_name" not in build({**config, "container_id": "c"})[0]["config_body"]["prompt_learning"]


def test_overrides_and_metadata():
    overrides = {"overrides": {"prompt_learning.gepa.mutation_rate": 0.3, "prompt_learning.algorithm": "mipro"},
                 "backend": "  https://api.example/v1/api/ ", "metadata": {"who": "me", "backend_base_url": "old"},
                 "auto_start": False, "ignored": 1}
    payload, url = build(GEPA, None, overrides)
    assert payload["overrides"] == {"prompt_learning.gepa.mutation_rate": 0.3, "prompt_learning.algorithm": "mipro"}
    section = payload["config_body"]["prompt_learning"]
    assert section["gepa"]["mutation_rate"] == 0.3 and section["algorithm"] == "mipro"
    assert payload["algorithm"] == "gepa"  # settled before the overrides
    assert payload["metadata"] == {"who": "me", "backend_base_url": "https://api.example/api"}
    assert payload["auto_start"] is False
    plain = build(GEPA, None, {"backend": "b", "task_url": "t", "metadata": 5, "auto_start": "yes"})[0]
    assert plain["overrides"] == {} and plain["auto_start"] is True and plain["metadata"] == {"backend_base_url": "b/api"}
    flat = build(GEPA, None, {"prompt_learning.env_name": "e"})[0]
    assert flat["overrides"] == {"prompt_learning.env_name": "e"}
    assert flat["config_body"]["prompt_learning"]["env_name"] == "e"


@pytest.mark.parametrize("base", ["https://b.example", " https://b.example/ ", "https://b.example/api/",
                                  "https://b.example/v1", "https://b.example/v1/api", "https://b.example/api/api"])
def test_backend_base_in_metadata(base):
    assert build(GEPA, None, {"backend": base})[0]["metadata"]["backend_base_url"] == "https://b.example/api"


def test_empty_backend_base():
    assert build(GEPA, None, {"backend": ""})[0]["metadata"]["backend_base_url"] == "/api"


# ------------------------------------------------------------ candidates


def test_seed_reward_entries():
    assert m.orchestration_seed_reward_entry(3) == {"reward": None, "seed": 3, "status": "failed"}
    assert m.orchestration_seed_reward_entry(3, 0.5) == {"reward": 0.5, "seed": 3}
    assert m.orchestration_seed_reward_entry(4, "1e-3") == {"reward": 0.001, "seed": 4}
    for bad in (True, "abc", "", [], "inf", "NaN"):
        assert m.orchestration_seed_reward_entry(4, bad) == {"reward": None, "seed": 4, "status": "invalid"}
    assert type(m.orchestration_seed_reward_entry(1, 2)["reward"]) is float
    with pytest.raises(TypeError):
        m.orchestration_seed_reward_entry("1")


def test_limits():
    assert (m.orchestration_max_instruction_length(), m.orchestration_max_rollout_samples(),
            m.orchestration_max_seed_info_count()) == (4000, 5, 50)


def test_build_program_candidate_minimal():
    before = int(time.time() * 1000)
    c = m.orchestration_build_program_candidate({})
    assert set(c) == {"candidate_id", "generation", "mutation_type", "reward", "stages", "status", "timestamp_ms"}
    assert c["stages"] == {"system": {"instruction": "", "prompts": None, "rules": {}, "temperature": None}}
    assert (c["candidate_id"], c["generation"], c["mutation_type"], c["reward"], c["status"]) == (
        "unknown", 0, "unknown", 0.0, "evaluated")
    assert before - 5000 <= c["timestamp_ms"] <= int(time.time() * 1000) + 5000
    # Every built object reads as a ProgramCandidate.
    assert m.ProgramCandidate.from_dict(c).to_dict()["candidate_id"] == "unknown"


BUILT = [
    ({"version_id": "ver-7", "candidate_id": "cid-3"}, {}, {"candidate_id": "ver-7"}),
    ({"version_id": 7, "candidate_id": "cid-3"}, {}, {"candidate_id": "cid-3"}),
    ({"version_id": "v"}, {"candidate_id": "x"}, {"candidate_id": "x"}),
    ({"accuracy": "0.75"}, {}, {"reward": 0.75}),
    ({"accuracy": "abc"}, {}, {"reward": 0.0}),
    ({"accuracy": "NaN"}, {}, {"reward": None}),
    ({"accuracy": True, "reward": 0.9}, {}, {"reward": 0.0}),
    ({"val_accuracy": "x", "full_reward": 0.5}, {}, {"val_reward": 0.5}),
    ({"val_accuracy": None, "full_reward": "0.25"}, {}, {"val_reward": 0.25}),
    ({"generation": "+42", "operator": "mutate", "parent_id": 5, "status": 1}, {},
     {"generation": 42, "mutation_type": "mutate", "status": "evaluated"}),
    ({"generation": 1e300}, {}, {"generation": 2**63 - 1}),
    ({"generation": -2.9}, {}, {"generation": -2}),
    ({"instance_rewards": [0.5, None, "x"], "seed_eval_info": {"seeds": [1, "2", 3.9, "a"]}}, {},
     {"seed_rewards": [{"reward": 0.5, "seed": 1}, {"reward": None, "seed": 2, "status": "failed"},
                       {"reward": None, "seed": 3, "status": "invalid"}]}),
    ({"instance_rewards": [1], "seed_eval_info": {"seeds": []}}, {}, {"seed_rewards": []}),
    ({"seed_rewards": None, "instance_rewards": [1], "seed_eval_info": {"seeds": [1]}}, {}, {"seed_rewards": None}),
    ({}, {"seed_info": [{"seed": 1, "score": 0.5}]},
     {"seed_info": [{"correct": None, "expected": "", "predicted": None, "query": "", "reward": 0.5, "seed": 1}]}),
    ({}, {"seed_info": "abc", "token_usage": [1, 2]}, {"seed_info": "abc", "token_usage": [1, 2]}),
    ({}, {"token_usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}},
     {"token_usage": {"cached_tokens": 0, "completion_tokens": 2, "prompt_tokens": 1, "reasoning_tokens": 0,
                      "total_tokens": 3}}),
    ({}, {"timestamp_ms": -5, "cost_usd": 1}, {"timestamp_ms": -5, "cost_usd": 1.0}),
    ({"transformation": [1, 2], "objectives": None, "prompt_length": 7}, {},
     {"transformation": {"text_replacements": [1, 2]}, "objectives": None, "prompt_length": 7}),
    ({"genome": {"b": {"instruction_lines": ["x", True]}}}, {},
     {"stages": {"b": {"instruction": "x\ntrue", "prompts": None, "rules": {}, "temperature": None}}}),
]


@pytest.mark.parametrize("candidate,kwargs,expected", BUILT)
def test_build_program_candidate(candidate, kwargs, expected):
    c = m.orchestration_build_program_candidate(candidate, **kwargs)
    assert {k: c.get(k, "<absent>") for k in expected} == expected


def test_build_program_candidate_leaves_out_what_is_not_finite():
    c = m.orchestration_build_program_candidate({"val_accuracy": "inf", "full_reward": 0.5, "minibatch_reward": "nan"},
                                                cost_usd=float("inf"))
    assert "val_reward" not in c and "minibatch_reward" not in c and "cost_usd" not in c
    with pytest.raises(TypeError, match="cost_usd"):
        m.orchestration_build_program_candidate({}, cost_usd="1")


TRANSFORMATIONS = [
    ([1, 2], {"text_replacements": [1, 2]}),
    ({"foo": 1}, {"foo": 1}),
    ({"text_replacements": "A", "data": {"text_replacements": "B"}}, {"text_replacements": "B"}),
    ({"mutation_type": None, "x": 1}, {"mutation_type": None}),
    ({}, {}),
    ("x", None),
    (None, None),
]


@pytest.mark.parametrize("value,expected", TRANSFORMATIONS)
def test_normalize_transformation(value, expected):
    assert m.orchestration_normalize_transformation(value) == expected


STAGES = [
    ({"genome": {"b": {"instruction_lines": ["x", True], "temperature": "0.7", "rules": {"r": 1}},
                 "a": {"instruction_lines": []}}},
     {"b": ("x\ntrue", {"r": 1}, None)}),
    ({"genome": 5, "object": {"genome": {"a": {"instruction_lines": ["y"]}}}}, None),
    ({"object": {"genome": {"a": {"instruction_lines": ["y"], "temperature": 1}}}}, {"a": ("y", {}, 1.0)}),
    ({"text_replacements": [{"apply_to_role": "User", "new_text": "a"}, {"new_text": "b"},
                            {"apply_to_role": "user", "new_text": {"text": "c"}}, "skip", {"new_text": None}]},
     {"user": ("a\nc", {}, None), "system": ("b", {}, None)}),
    ({"text_replacements": [{"new_text": '  {"foo": "short", "bar": "a longer text"}  '}]},
     {"system": ("a longer text", {}, None)}),
    ({"text_replacements": [{"new_text": '{"foo": "short"}'}]}, {"system": ('{"foo": "short"}', {}, None)}),
    ({"text_replacements": [{"new_text": 42}]}, {"system": ("42", {}, None)}),
    ({"text_replacements": [{"new_text": "{" * 200 + "}" * 200}]}, {"system": ("{" * 200 + "}" * 200, {}, None)}),
    ({"transformation": {"text_replacements": [{"new_text": {"a": 1}}]}}, {"system": ('{"a":1}', {}, None)}),
    ({"messages": [{"role": "Assistant", "content": "hi"}, {"role": "assistant", "pattern": "there"},
                   {"content": "", "pattern": "x"}]}, {"assistant": ("hi\nthere", {}, None)}),
    ({"pattern": {"messages": [{"content": "p"}]}, "messages": [{"content": "m"}]}, {"system": ("p", {}, None)}),
    ({"id": 1}, None),
]


@pytest.mark.parametrize("candidate,expected", STAGES)
def test_extract_stages(candidate, expected):
    got = m.orchestration_extract_stages_from_candidate(candidate)
    if expected is None:
        assert got is None
        return
    assert {k: (v["instruction"], v["rules"], v["temperature"]) for k, v in got.items()} == expected
    assert all(v["prompts"] is None for v in got.values())


def test_required_stages():
    with pytest.raises(ValueError) as e:
        m.orchestration_extract_stages_from_candidate({"id": 1, "object": {"z": 1, "a\n": 2}}, True)
    assert str(e.value) == ('validation error: Failed to extract stages for candidate unknown. candidate keys: '
                            '["id", "object"], object keys: ["a\\n", "z"]. Expected one of: genome, '
                            'text_replacements, messages')
    with pytest.raises(ValueError, match=r"candidate v9\. candidate keys: \[\]"):
        m.orchestration_extract_stages_from_candidate([], require_stages=True, candidate_id="v9")
    with pytest.raises(TypeError, match="require_stages"):
        m.orchestration_extract_stages_from_candidate({}, 1)


def test_required_stages_lists_keys_beyond_latin1():
    candidate = {"ключ": 1, "object": {"日本": 1, "😀": 2, "\x85": 3, "Straße": 4}}
    with pytest.raises(ValueError) as e:
        m.orchestration_extract_stages_from_candidate(candidate, True, "задача")
    assert str(e.value) == ('validation error: Failed to extract stages for candidate задача. candidate keys: '
                            '["object", "ключ"], object keys: ["Straße", "\\u{85}", "日本", "😀"]. Expected one of: '
                            'genome, text_replacements, messages')


CONTENT = [
    ({"pattern": {"messages": [{"name": "sys", "pattern": "P"}, {"role": "user", "content": "Q"}]}},
     "[SYS]: P\n[USER]: Q"),
    ({"template": {"sections": [{"role": "x", "content": "T"}, {"content": ""}]}}, "[X]: T"),
    ({"genome": {"b": {"instruction_lines": ["x"]}, "a": {"instruction_lines": ["y"]}}}, "[A]: y\n[B]: x"),
    ({"prompt_text": "Hello"}, "Hello"),
    ({"prompt_text": "", "object": {"instruction_text": "X"}}, "X"),
    ({"object": {"instruction_text": 5}, "transformation": {"prompt_text": "T"}}, "T"),
    ({"object": {"sections": [{"name": "n", "content": "S"}]}}, "[N]: S"),
    ({"sections": [{"content": "S"}]}, "[SYSTEM]: S"),
    ({"text_replacements": [{"new_text": {"x": 1}}, {"apply_to_role": "ß", "new_text": "t"}]},
     '[SYSTEM]: {"x":1}\n[SS]: t'),
    # No stage (the embedded text is empty), so the replacement's raw text.
    ({"text_replacements": [{"new_text": '{"text": ""}'}]}, '[SYSTEM]: {"text": ""}'),
    ({}, ""),
    (5, ""),
]


@pytest.mark.parametrize("candidate,expected", CONTENT)
def test_program_candidate_content(candidate, expected):
    assert m.orchestration_extract_program_candidate_content(candidate) == expected


def test_deep_candidates_do_not_crash():
    deep = {"text_replacements": [{"new_text": "{" + '"a":' * 0 + "[" * 100000 + "]" * 100000 + "}"}]}
    assert isinstance(m.orchestration_extract_program_candidate_content(deep), str)
