"""Record classes against pydantic v2 models of the same shape (one run;
prints µs per operation and the ratio ours / pydantic, lower is better).

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/bench_records.py
"""

from __future__ import annotations

import timeit
from typing import Any, Dict, List, Literal, Optional

import orvan_ai_py as m
from pydantic import BaseModel, ConfigDict

REPEAT = 5


class Strict(BaseModel):
    model_config = ConfigDict(strict=True, extra="ignore", validate_assignment=True)


class ObjectiveSpecModel(Strict):
    key: Literal["reward", "latency_ms", "cost_usd", "tokens_total", "turns_count"]
    direction: Literal["maximize", "minimize"]
    units: Optional[str] = None
    description: Optional[str] = None
    target: Optional[float] = None
    min_value: Optional[float] = None
    max_value: Optional[float] = None


class RewardObservationModel(Strict):
    value: float
    reward_type: str = "sparse"
    scope: Literal["event", "outcome"] = "outcome"
    source: str = "container"
    objective_key: str = "reward"
    event_id: Optional[str] = None
    turn_number: Optional[int] = None
    metadata: Dict[str, Any] = {}


class CriterionExampleModel(Strict):
    content: str
    expected_score: float
    explanation: Optional[str] = None


class CriterionModel(Strict):
    id: str
    description: str
    weight: float = 1.0
    required: bool = False
    scale_max: Optional[float] = None
    examples: List[CriterionExampleModel] = []


class RubricModel(Strict):
    version: str
    goal_text: Optional[str] = None
    criteria: List[CriterionModel] = []
    aggregation: str = "weighted_sum"
    metadata: Dict[str, Any] = {}


SPEC = {"key": "latency_ms", "direction": "minimize", "units": "ms", "target": 120.0, "max_value": 500.0}
OBS = {"value": 0.75, "reward_type": "shaped", "scope": "event", "event_id": "ev-1", "turn_number": 3,
       "metadata": {"step": 3, "tags": ["a", "b"]}}
RUBRIC = {
    "version": "r-1",
    "goal_text": "Answer helpfully",
    "criteria": [
        {"id": f"c{i}", "description": "criterion text " * 3, "weight": 0.2, "required": i % 2 == 0,
         "examples": [{"content": "example", "expected_score": 0.5, "explanation": "why"}]}
        for i in range(5)
    ],
    "metadata": {"owner": "team", "revision": 4},
}

CASES = [
    ("ObjectiveSpec", m.ObjectiveSpec, ObjectiveSpecModel, SPEC, "units"),
    ("RewardObservation", m.RewardObservation, RewardObservationModel, OBS, "event_id"),
    ("Rubric (5 criteria)", m.Rubric, RubricModel, RUBRIC, "version"),
]


def per_op_us(fn, number: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=REPEAT)) / number * 1e6


def main() -> None:
    print(f"{'record':22} {'operation':14} {'ours µs':>9} {'pydantic µs':>12} {'ratio':>7}")
    for label, ours, model, payload, attr in CASES:
        number = 20_000 if len(payload) < 8 else 5_000
        o = ours(**payload)
        p = model(**payload)
        o_attr_value = getattr(o, attr)
        rows = [
            ("construct", lambda: ours(**payload), lambda: model(**payload)),
            ("from_dict", lambda: ours.from_dict(payload), lambda: model.model_validate(payload)),
            ("to_dict", o.to_dict, p.model_dump),
            ("getattr", lambda: getattr(o, attr), lambda: getattr(p, attr)),
            ("setattr", lambda: setattr(o, attr, o_attr_value), lambda: setattr(p, attr, o_attr_value)),
            ("repr", lambda: repr(o), lambda: repr(p)),
        ]
        for op, f_ours, f_theirs in rows:
            a = per_op_us(f_ours, number)
            b = per_op_us(f_theirs, number)
            print(f"{label:22} {op:14} {a:9.3f} {b:12.3f} {a / b:7.2f}")
    # An attribute read costs the same whatever else the record holds.
    for n in (1, 100):
        bundle = m.ArtifactBundle(artifacts=[{"content": "x" * 50, "name": f"a{i}"} for i in range(n)],
                                  total_size_bytes=n)
        a = per_op_us(lambda: bundle.total_size_bytes, 50_000)
        print(f"{'ArtifactBundle x' + str(n):22} {'getattr':14} {a:9.3f}")
    fn = m.normalize_rubric
    a = per_op_us(lambda: fn(RUBRIC), 5_000)
    b = per_op_us(lambda: RubricModel.model_validate(RUBRIC).model_dump(), 5_000)
    print(f"{'Rubric (5 criteria)':22} {'normalize':14} {a:9.3f} {b:12.3f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
