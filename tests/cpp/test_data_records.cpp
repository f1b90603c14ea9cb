// The optimization data records: objectives, rewards, rubrics, artifacts and
// context overrides, read from and written to their JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/artifacts.hpp"
#include "data/objectives.hpp"
#include "data/rewards.hpp"
#include "data/rubrics.hpp"
#include "record_test_support.hpp"

namespace {

using namespace data;
using namespace record_test;

// Expected written form for key "reward" and direction "maximize"; the five optional fields come
// out as null.
constexpr const char* kSpecDefaults = R"({"key":"reward","direction":"maximize","units":null,"description":null,"target":null,"min_value":null,"max_value":null})";

TEST(DataRecordsObjectives, ObjectiveSpec) {
  // The key may also be a single-key map with a null payload, and unknown fields such as "extra"
  // are ignored. Variant names are matched exactly, so case and leading spaces are not forgiven.
  // The array form needs at least key and direction: one element reports the full count of 7, and
  // eight elements are too many. "direction" sorts before "units", so "up" is reported and neither
  // the bad units nor the missing key is.
  check_cases<ObjectiveSpec>({
      {R"({"key": "reward", "direction": "maximize"})", kSpecDefaults},
      {R"({"key": {"reward": null}, "direction": "maximize", "extra": [1]})", kSpecDefaults},
      {R"(["cost_usd", "minimize"])",
       R"({"key":"cost_usd","direction":"minimize","units":null,"description":null,"target":null,"min_value":null,"max_value":null})"},
      // no rule ties the numbers together
      {R"({"key": "tokens_total", "direction": "minimize", "min_value": 10, "max_value": 1, "target": 50, "units": "t"})",
       R"({"key":"tokens_total","direction":"minimize","units":"t","description":null,"target":50.0,"min_value":10.0,"max_value":1.0})"},
      {R"(["cost_usd"])", "invalid length 1, expected struct ObjectiveSpec with 7 elements"},
      {R"([])", "invalid length 0, expected struct ObjectiveSpec with 7 elements"},
      {R"(["cost_usd", "minimize", null, null, null, null, null, null])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"direction": "maximize"})", "missing field `key`"},
      {R"({})", "missing field `key`"},
      {R"({"key": "reward", "direction": "Maximize"})", "unknown variant `Maximize`, expected `maximize` or `minimize`"},
      {R"({"key": "reward", "direction": " maximize"})", "unknown variant ` maximize`, expected `maximize` or `minimize`"},
      // The refused text is quoted with its control characters escaped and
      // every other character as it is.
      {R"({"key": "reward", "direction": "\u001b[2J\r\nвверх 上\u0085"})",
       "unknown variant `\\u{1b}[2J\\r\\nвверх 上\\u{85}`, expected `maximize` or `minimize`"},
      {R"({"key": "latency", "direction": "maximize"})",
       "unknown variant `latency`, expected one of `reward`, `latency_ms`, `cost_usd`, `tokens_total`, `turns_count`"},
      {R"({"key": null, "direction": "maximize"})", "invalid type: null, expected string or map"},
      {R"({"key": 0, "direction": "maximize"})", "invalid type: integer `0`, expected string or map"},
      {R"({"key": "reward", "direction": "maximize", "units": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"key": "reward", "direction": "maximize", "target": "1"})", "invalid type: string \"1\", expected f64"},
      // the first bad value in byte order of the keys, before missing fields
      {R"({"units": 1, "direction": "up"})", "unknown variant `up`, expected `maximize` or `minimize`"},
      {R"("reward")", "invalid type: string \"reward\", expected struct ObjectiveSpec"},
  });
}

// Defaults filled in when only value is given: sparse reward type, outcome scope, container source
// and the reward objective.
constexpr const char* kObservationDefaults = R"({"value":1.0,"reward_type":"sparse","scope":"outcome","source":"container","objective_key":"reward","event_id":null,"turn_number":null,"metadata":{}})";

TEST(DataRecordsObjectives, RewardObservation) {
  // Only value is required, so [1] is enough in array form, and the unknown "weight" is ignored.
  // Metadata keys are written sorted at every level. -2147483648 is the i32 minimum and reads;
  // 3000000000 is over the maximum. A variant given as a map needs exactly one key with a null
  // payload: {"outcome": 1} is refused as not unit, and maps with zero or two keys are refused.
  check_cases<RewardObservation>({
      {R"({"value": 1})", kObservationDefaults},
      {R"([1])", kObservationDefaults},
      {R"({"value": 1, "weight": 5})", kObservationDefaults},
      {R"({"value": -0.5, "reward_type": "unique_achievement_delta", "scope": "event", "source": "human",
           "objective_key": "turns_count", "event_id": "e", "turn_number": -2147483648,
           "metadata": {"b": [1, {"z": null, "a": true}], "a": "x"}})",
       R"({"value":-0.5,"reward_type":"unique_achievement_delta","scope":"event","source":"human","objective_key":"turns_count","event_id":"e","turn_number":-2147483648,"metadata":{"a":"x","b":[1,{"a":true,"z":null}]}})"},
      // an event scope without an event id is valid
      {R"({"value": 2, "scope": "event"})",
       R"({"value":2.0,"reward_type":"sparse","scope":"event","source":"container","objective_key":"reward","event_id":null,"turn_number":null,"metadata":{}})"},
      {R"({"value": 1, "scope": {"event": null}, "event_id": null})",
       R"({"value":1.0,"reward_type":"sparse","scope":"event","source":"container","objective_key":"reward","event_id":null,"turn_number":null,"metadata":{}})"},
      // present null is not absent for the defaulted fields
      {R"({"value": 1, "reward_type": null})", "invalid type: null, expected string or map"},
      {R"({"value": 1, "source": null})", "invalid type: null, expected string or map"},
      {R"({"value": 1, "metadata": null})", "invalid type: null, expected a map"},
      {R"({"value": null})", "invalid type: null, expected f64"},
      {R"({"value": "1"})", "invalid type: string \"1\", expected f64"},
      {R"({"value": 1, "turn_number": 2.5})", "invalid type: floating point `2.5`, expected i32"},
      {R"({"value": 1, "turn_number": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"value": 1, "reward_type": "dense"})",
       "unknown variant `dense`, expected one of `shaped`, `sparse`, `penalty`, `evaluator`, `human`, `achievement`, "
       "`achievement_delta`, `unique_achievement_delta`"},
      {R"({"value": 1, "scope": {"outcome": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"value": 1, "scope": {}})", "invalid value: map, expected map with a single key"},
      {R"({"value": 1, "scope": {"event": null, "outcome": null}})", "invalid value: map, expected map with a single key"},
      {R"([])", "invalid length 0, expected struct RewardObservation with 8 elements"},
      {R"({})", "missing field `value`"},
  });
}

TEST(DataRecordsObjectives, Assignments) {
  // Objective values are f64, so 1200 is written as 1200.0, while null or text is refused. The
  // array form fills event_id, objectives, turn_number and metadata in that order.
  check_cases<EventObjectiveAssignment>({
      {R"({"event_id": "e1", "objectives": {"accuracy": 0.75, "latency_ms": 1200}})",
       R"({"event_id":"e1","objectives":{"accuracy":0.75,"latency_ms":1200.0},"turn_number":null,"metadata":{}})"},
      {R"(["e1", {}, 3, {"k": [true]}])", R"({"event_id":"e1","objectives":{},"turn_number":3,"metadata":{"k":[true]}})"},
      {R"({"event_id": "e1", "objectives": {"accuracy": null}})", "invalid type: null, expected f64"},
      {R"({"event_id": "e1", "objectives": {"accuracy": "high"}})", "invalid type: string \"high\", expected f64"},
      {R"({"event_id": "e1", "objectives": null})", "invalid type: null, expected a map"},
      {R"({})", "missing field `event_id`"},
      {R"({"event_id": "e1"})", "missing field `objectives`"},
      {R"(["e1"])", "invalid length 1, expected struct EventObjectiveAssignment with 4 elements"},
  });
  // Only objectives is required. Three positional elements set it plus session_id and trace_id and
  // leave metadata empty. An array in place of objectives is refused as not a map.
  check_cases<OutcomeObjectiveAssignment>({
      {R"({"objectives": {}})", R"({"objectives":{},"session_id":null,"trace_id":null,"metadata":{}})"},
      {R"([{"r": -1}, "s", "t"])", R"({"objectives":{"r":-1.0},"session_id":"s","trace_id":"t","metadata":{}})"},
      {R"({"objectives": []})", "invalid type: sequence, expected a map"},
      {R"([])", "invalid length 0, expected struct OutcomeObjectiveAssignment with 4 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct OutcomeObjectiveAssignment"},
  });
  // A missing instance_id is reported even when objectives is present, and five elements exceed
  // the four fields.
  check_cases<InstanceObjectiveAssignment>({
      {R"(["i", {"a": 1}, "train"])", R"({"instance_id":"i","objectives":{"a":1.0},"split":"train","metadata":{}})"},
      {R"({})", "missing field `instance_id`"},
      {R"({"objectives": {}})", "missing field `instance_id`"},
      {R"(["i", {}, null, {}, null])", "invalid length 5, expected fewer elements in array"},
  });
}

// Expected form for the three required fields only: objective_key defaults to "reward" and the
// rest are null or empty.
constexpr const char* kEventRewardDefaults = R"({"event_id":"e1","session_id":"s1","reward_value":0.5,"objective_key":"reward","reward_type":null,"key":null,"turn_number":null,"source":null,"annotation":{},"created_at":null})";

TEST(DataRecordsRewards, EventAndOutcomeRewards) {
  // reward_type and source are optional, so an explicit null reads like absence. objective_key and
  // annotation have defaults but are not optional, so null there is refused. created_at is carried
  // as text without being parsed. The array form needs the three required fields first.
  check_cases<EventRewardRecord>({
      {R"({"event_id": "e1", "session_id": "s1", "reward_value": 0.5})", kEventRewardDefaults},
      {R"({"event_id": "e1", "session_id": "s1", "reward_value": 0.5, "reward_type": null, "source": null})",
       kEventRewardDefaults},
      {R"(["e1", "s1", 1])",
       R"({"event_id":"e1","session_id":"s1","reward_value":1.0,"objective_key":"reward","reward_type":null,"key":null,"turn_number":null,"source":null,"annotation":{},"created_at":null})"},
      {R"({"event_id": "e", "session_id": "s", "reward_value": 1, "objective_key": "accuracy", "reward_type": "penalty",
           "source": "environment", "turn_number": 4, "created_at": "not a date", "annotation": {"x": 1}})",
       R"({"event_id":"e","session_id":"s","reward_value":1.0,"objective_key":"accuracy","reward_type":"penalty","key":null,"turn_number":4,"source":"environment","annotation":{"x":1},"created_at":"not a date"})"},
      {R"({"event_id": "e1", "session_id": "s1", "reward_value": 1, "objective_key": null})",
       "invalid type: null, expected a string"},
      {R"({"event_id": "e1", "session_id": "s1", "reward_value": 1, "annotation": null})",
       "invalid type: null, expected a map"},
      {R"({"event_id": "e1", "session_id": "s1", "reward_value": 1, "source": "bogus"})",
       "unknown variant `bogus`, expected one of `container`, `verifier`, `fused`, `environment`, `runner`, "
       "`evaluator`, `human`"},
      {R"(["e1", "s1"])", "invalid length 2, expected struct EventRewardRecord with 10 elements"},
      {R"({})", "missing field `event_id`"},
      {R"({"event_id": "e", "reward_value": 1})", "missing field `session_id`"},
  });
  // achievements_count and total_steps default to 0 but refuse null and fractions. 2147483647 (the
  // i32 maximum) and -1 are carried as given.
  check_cases<OutcomeRewardRecord>({
      {R"({"session_id": "s1", "total_reward": 3})",
       R"({"session_id":"s1","total_reward":3.0,"objective_key":"reward","achievements_count":0,"total_steps":0,"metadata":{},"annotation":{},"created_at":null})"},
      {R"({"session_id": "s1", "total_reward": 3, "total_steps": -1, "achievements_count": 2147483647})",
       R"({"session_id":"s1","total_reward":3.0,"objective_key":"reward","achievements_count":2147483647,"total_steps":-1,"metadata":{},"annotation":{},"created_at":null})"},
      {R"({"session_id": "s1", "total_reward": 3, "total_steps": 12.5})",
       "invalid type: floating point `12.5`, expected i32"},
      {R"({"session_id": "s1", "total_reward": 3, "achievements_count": null})", "invalid type: null, expected i32"},
      {R"({"session_id": "s1", "total_reward": 3, "metadata": null})", "invalid type: null, expected a map"},
      {R"(["s1"])", "invalid length 1, expected struct OutcomeRewardRecord with 8 elements"},
  });
}

TEST(DataRecordsRewards, AggregatesAndExamples) {
  // Only mean is required. median, std and n default to zero yet refuse an explicit null.
  check_cases<RewardAggregates>({
      {R"({"mean": 0.5})", R"({"mean":0.5,"median":0.0,"std":0.0,"n":0,"min_value":null,"max_value":null})"},
      // carried as given, nothing cross-checked
      {R"({"mean": 5, "min_value": 0, "max_value": 1, "n": -3})",
       R"({"mean":5.0,"median":0.0,"std":0.0,"n":-3,"min_value":0.0,"max_value":1.0})"},
      {R"({"median": 0.4})", "missing field `mean`"},
      {R"({"mean": 0.5, "median": null})", "invalid type: null, expected f64"},
      {R"({"mean": 0.5, "std": null})", "invalid type: null, expected f64"},
      {R"({"mean": 0.5, "n": null})", "invalid type: null, expected i32"},
      {R"([])", "invalid length 0, expected struct RewardAggregates with 6 elements"},
  });
  // session_trace is required but may hold any JSON value, null included: a present null reads,
  // while an absent key is refused. event_rewards holds f64 values, so 2 becomes 2.0 and a null
  // element is refused. Two positional elements leave outcome_reward missing.
  check_cases<CalibrationExample>({
      {R"({"session_trace": null, "event_rewards": [], "outcome_reward": 1})",
       R"({"session_trace":null,"event_rewards":[],"outcome_reward":1.0,"metadata":{}})"},
      {R"([{"s": [1]}, [0.5, 2], 1])",
       R"({"session_trace":{"s":[1]},"event_rewards":[0.5,2.0],"outcome_reward":1.0,"metadata":{}})"},
      {R"({"event_rewards": [], "outcome_reward": 1})", "missing field `session_trace`"},
      {R"({"session_trace": 1, "event_rewards": [1, null], "outcome_reward": 1})", "invalid type: null, expected f64"},
      {R"({"session_trace": 1, "event_rewards": "x", "outcome_reward": 1})",
       "invalid type: string \"x\", expected a sequence"},
      {R"([null, []])", "invalid length 2, expected struct CalibrationExample with 4 elements"},
  });
  // Here session_trace has a default, so leaving it out gives null, unlike CalibrationExample. An
  // object is kept as given.
  check_cases<GoldExample>({
      {R"({"summary": "s", "gold_score": 1, "gold_reasoning": "r"})",
       R"({"summary":"s","gold_score":1.0,"gold_reasoning":"r","session_trace":null,"metadata":{}})"},
      {R"({"summary": "s", "gold_score": 1, "gold_reasoning": "r", "session_trace": null})",
       R"({"summary":"s","gold_score":1.0,"gold_reasoning":"r","session_trace":null,"metadata":{}})"},
      {R"({"summary": "s", "gold_score": 1, "gold_reasoning": "r", "session_trace": {"steps": []}})",
       R"({"summary":"s","gold_score":1.0,"gold_reasoning":"r","session_trace":{"steps":[]},"metadata":{}})"},
      {R"({"summary": "s"})", "missing field `gold_score`"},
      {R"(["s", 1])", "invalid length 2, expected struct GoldExample with 5 elements"},
  });
}

// Defaults for a criterion: weight 1.0, not required, no scale, no examples.
constexpr const char* kCriterionDefaults =
    R"({"id":"c1","description":"d","weight":1.0,"required":false,"scale_max":null,"examples":[]})";

TEST(DataRecordsRubrics, RubricCriterionExample) {
  // aggregation is free text, so "max" is kept unchanged, but null is refused rather than replaced
  // by "weighted_sum". A criterion given as an array inside the object form is read positionally,
  // and its examples likewise.
  check_cases<Rubric>({
      {R"({"version": "1"})", R"({"version":"1","goal_text":null,"criteria":[],"aggregation":"weighted_sum","metadata":{}})"},
      {R"({"version": "1", "aggregation": "max"})",
       R"({"version":"1","goal_text":null,"criteria":[],"aggregation":"max","metadata":{}})"},
      // nested records in their array forms, written as objects
      {R"({"version": "1", "criteria": [["c1", "d", 2, true, 10, [["x", 3]]]]})",
       R"({"version":"1","goal_text":null,"criteria":[{"id":"c1","description":"d","weight":2.0,"required":true,"scale_max":10.0,"examples":[{"content":"x","expected_score":3.0,"explanation":null}]}],"aggregation":"weighted_sum","metadata":{}})"},
      {R"({"version": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"version": "1", "aggregation": null})", "invalid type: null, expected a string"},
      {R"({"version": "1", "criteria": null})", "invalid type: null, expected a sequence"},
      {R"({"version": "1", "metadata": null})", "invalid type: null, expected a map"},
      // a nested problem is reported unchanged, without its place
      {R"({"version": "1", "criteria": [{"id": "a", "description": "d"}, {"id": "b"}]})", "missing field `description`"},
      {R"({"version": "1", "criteria": [{"id": "a", "description": "d", "examples": [{"content": "x"}]}]})",
       "missing field `expected_score`"},
      {R"({"version": "1", "criteria": [["a"]]})", "invalid length 1, expected struct Criterion with 6 elements"},
      {R"([])", "invalid length 0, expected struct Rubric with 5 elements"},
  });
  // Positional elements fill id, description and weight in turn. Negative weights and a scale
  // below 1 are accepted. An integer is not read as a boolean, and null is refused for each
  // defaulted field.
  check_cases<Criterion>({
      {R"({"id": "c1", "description": "d"})", kCriterionDefaults},
      {R"(["c1", "d"])", kCriterionDefaults},
      {R"(["c1", "d", 2])", R"({"id":"c1","description":"d","weight":2.0,"required":false,"scale_max":null,"examples":[]})"},
      {R"({"id": "c1", "description": "d", "weight": -1, "scale_max": 0.5})",
       R"({"id":"c1","description":"d","weight":-1.0,"required":false,"scale_max":0.5,"examples":[]})"},
      {R"(["c1"])", "invalid length 1, expected struct Criterion with 6 elements"},
      {R"([])", "invalid length 0, expected struct Criterion with 6 elements"},
      {R"(["c1", "d", 1, false, null, [], null])", "invalid length 7, expected fewer elements in array"},
      {R"({})", "missing field `id`"},
      {R"({"id": "c1", "description": "d", "weight": null})", "invalid type: null, expected f64"},
      {R"({"id": "c1", "description": "d", "weight": "2"})", "invalid type: string \"2\", expected f64"},
      {R"({"id": "c1", "description": "d", "required": null})", "invalid type: null, expected a boolean"},
      {R"({"id": "c1", "description": "d", "required": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id": "c1", "description": "d", "examples": null})", "invalid type: null, expected a sequence"},
  });
  // Only explanation is optional, so three elements is the full array form.
  check_cases<CriterionExample>({
      {R"({"content": "x", "expected_score": 3})", R"({"content":"x","expected_score":3.0,"explanation":null})"},
      {R"({"content": "x"})", "missing field `expected_score`"},
      {R"(["x"])", "invalid length 1, expected struct CriterionExample with 3 elements"},
  });
}

// Every field of an assignment has a default, so both {} and [] produce this form.
constexpr const char* kAssignmentDefaults =
    R"({"criterion_scores":{},"total":0.0,"rubric_ref":null,"summary":null,"all_required_passed":null,"normalized_total":null})";
// Every field of a judgement is optional as well, so {} and [] produce this form too.
constexpr const char* kJudgementDefaults =
    R"({"rubric_assignment":null,"annotation":{},"passed":null,"confidence":null,"source":null,"judged_at":null})";

TEST(DataRecordsRubrics, AssignmentsAndJudgements) {
  // Seven elements exceed the six fields.
  check_cases<RubricAssignment>({
      {R"({})", kAssignmentDefaults},
      {R"([])", kAssignmentDefaults},
      {R"({"total": null})", "invalid type: null, expected f64"},
      {R"({"criterion_scores": null})", "invalid type: null, expected a map"},
      {R"([{}, 0, null, null, null, null, null])", "invalid length 7, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct RubricAssignment"},
  });
  // Only score is required; weight defaults to 1.0 but refuses null.
  check_cases<CriterionScoreData>({
      {R"({"score": 0.5})", R"({"score":0.5,"reason":null,"weight":1.0,"normalized_score":null,"passed":null})"},
      {R"({})", "missing field `score`"},
      {R"([])", "invalid length 0, expected struct CriterionScoreData with 5 elements"},
      {R"({"score": 1, "weight": null})", "invalid type: null, expected f64"},
  });
  // The unknown "score" key is ignored. A criterion score may be given in array form, with [0.75]
  // setting score, and the integer confidence is written as 7.0. A fault inside a nested score is
  // reported with the inner message alone.
  check_cases<Judgement>({
      {R"({})", kJudgementDefaults},
      {R"([])", kJudgementDefaults},
      {R"({"score": 5, "passed": null, "rubric_assignment": null})", kJudgementDefaults},
      {R"({"rubric_assignment": {"criterion_scores": {"c1": {"score": 1}}}})",
       R"({"rubric_assignment":{"criterion_scores":{"c1":{"score":1.0,"reason":null,"weight":1.0,"normalized_score":null,"passed":null}},"total":0.0,"rubric_ref":null,"summary":null,"all_required_passed":null,"normalized_total":null},"annotation":{},"passed":null,"confidence":null,"source":null,"judged_at":null})"},
      {R"({"rubric_assignment": {"criterion_scores": {"c1": [0.75]}}, "passed": true, "confidence": 7})",
       R"({"rubric_assignment":{"criterion_scores":{"c1":{"score":0.75,"reason":null,"weight":1.0,"normalized_score":null,"passed":null}},"total":0.0,"rubric_ref":null,"summary":null,"all_required_passed":null,"normalized_total":null},"annotation":{},"passed":true,"confidence":7.0,"source":null,"judged_at":null})"},
      {R"({"rubric_assignment": {"criterion_scores": {"c1": {}}}})", "missing field `score`"},
      {R"({"rubric_assignment": {"criterion_scores": {"c1": {"score": 1, "passed": "yes"}}}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"passed": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"passed": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"annotation": null})", "invalid type: null, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected struct Judgement"},
  });
}

// The JSON value iterates keys sorted by bytes, so version comes last. The written text starts
// with version, in declaration order.
TEST(DataRecordsRubrics, JsonValueKeepsKeysInByteOrder) {
  const Rubric r = *records::from_json<Rubric>(J(R"({"version": "1"})"));
  const Json v = records::to_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, item] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aggregation", "criteria", "goal_text", "metadata", "version"}));
}

// Expected form when only content "hello" is given; every other field is null or empty.
constexpr const char* kArtifactHello = R"({"content":"hello","content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":null,"sha256":null,"storage":null,"created_at":null,"name":null,"description":null})";

TEST(DataRecordsArtifacts, Artifact) {
  // Content must be a string or an object. Numbers, null, arrays and booleans all fail with the
  // same untagged message, and any string stays text. size_bytes is an i64: fractions, even 10.0,
  // are refused, negatives are carried, and 9223372036854775808 is one past the maximum. storage
  // must be a map when present.
  check_cases<Artifact>({
      {R"({"content": "hello"})", kArtifactHello},
      {R"(["hello"])", kArtifactHello},
      {R"({"content": "hello", "storage": null, "size_bytes": null})", kArtifactHello},
      {R"({"content": {"a": 1}, "size_bytes": -1, "storage": {"bucket": "b"}, "sha256": "zz"})",
       R"({"content":{"a":1},"content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":-1,"sha256":"zz","storage":{"bucket":"b"},"created_at":null,"name":null,"description":null})"},
      // a string holding JSON stays text
      {R"({"content": "{\"a\": 1}", "size_bytes": 10})",
       R"({"content":"{\"a\": 1}","content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":10,"sha256":null,"storage":null,"created_at":null,"name":null,"description":null})"},
      {R"({"content": 5})", "data did not match any variant of untagged enum ArtifactContent"},
      {R"({"content": null})", "data did not match any variant of untagged enum ArtifactContent"},
      {R"({"content": ["a"]})", "data did not match any variant of untagged enum ArtifactContent"},
      {R"({"content": true})", "data did not match any variant of untagged enum ArtifactContent"},
      {R"({"name": "n"})", "missing field `content`"},
      {R"({"content": "x", "size_bytes": 10.0})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"content": "x", "size_bytes": -1.5})", "invalid type: floating point `-1.5`, expected i64"},
      {R"({"content": "x", "size_bytes": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"content": "x", "metadata": null})", "invalid type: null, expected a map"},
      {R"({"content": "x", "storage": []})", "invalid type: sequence, expected a map"},
      {R"([])", "invalid length 0, expected struct Artifact with 11 elements"},
      {R"(["x", null, {}, null, null, null, null, null, null, null, null, null])",
       "invalid length 12, expected fewer elements in array"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Artifact"},
  });
}

// Text is measured as its UTF-8 byte count: "héllo" is 6 bytes because é takes two. An object is
// measured in its compact written form: {"a": 1} loses its space and counts 7; 1.0 keeps its
// decimal point, giving 9; {"a":"é"} counts 10. Escapes count as written, so "a\"b\n" with its
// quotes adds eight bytes toward 14.
TEST(DataRecordsArtifacts, ContentSizeInBytes) {
  struct SizeCase {
    const char* content;
    std::int64_t size;
  };
  const SizeCase cases[] = {
      {R"("héllo")", 6},  {R"("")", 0},          {R"({})", 2},
      {R"({"a": 1})", 7}, {R"({"a": 1.0})", 9},  {R"({"a": "é"})", 10},
      {R"({"k": null, "b": true})", 19},
      {R"({"q": "a\"b\n"})", 14},  // escapes count as written
      {R"({"n": {"x": [1e20, -0.0]}})", 23},
  };
  for (const auto& c : cases) {
    auto content = records::from_json<ArtifactContent>(J(c.content));
    ASSERT_TRUE(content.ok()) << c.content;
    EXPECT_EQ(content->size_bytes(), c.size) << c.content;
  }
  // A string holding JSON text is still text, not an object.
  EXPECT_TRUE(records::from_json<ArtifactContent>(J(R"("{}")"))->is_text());
}

// Expected form for an empty override: both maps empty, everything else null.
constexpr const char* kOverrideDefaults = R"({"file_artifacts":{},"preflight_script":null,"env_vars":{},"mutation_type":null,"created_at":null,"override_id":null,"source":null,"priority":null})";

TEST(DataRecordsArtifacts, BundleAndOverride) {
  // A bundle has no required fields. Artifacts inside may mix array and object forms, and one bad
  // artifact fails the whole bundle with its own message. total_size_bytes is an i64, so 1.0 is
  // refused.
  check_cases<ArtifactBundle>({
      {R"({})", R"({"artifacts":[],"total_size_bytes":null,"metadata":{}})"},
      {R"([])", R"({"artifacts":[],"total_size_bytes":null,"metadata":{}})"},
      {R"({"artifacts": [["a"], {"content": {}}], "total_size_bytes": 5})",
       R"({"artifacts":[{"content":"a","content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":null,"sha256":null,"storage":null,"created_at":null,"name":null,"description":null},{"content":{},"content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":null,"sha256":null,"storage":null,"created_at":null,"name":null,"description":null}],"total_size_bytes":5,"metadata":{}})"},
      {R"({"artifacts": [{"content": "a"}, {"name": "n"}]})", "missing field `content`"},
      {R"({"artifacts": null})", "invalid type: null, expected a sequence"},
      {R"({"metadata": null})", "invalid type: null, expected a map"},
      {R"({"total_size_bytes": 1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"([[], null, {}, 1])", "invalid length 4, expected fewer elements in array"},
  });
  // Reading does not apply the path or script rules: "../x" is kept, and a positional script
  // without a shebang is accepted. Those checks happen when overrides are applied. Variable values
  // must be strings, and priority must fit an i32.
  check_cases<ContextOverride>({
      {R"({})", kOverrideDefaults},
      {R"([])", kOverrideDefaults},
      {R"({"env_vars": {"A": "1"}, "file_artifacts": {"../x": "text"}, "priority": -2})",
       R"({"file_artifacts":{"../x":"text"},"preflight_script":null,"env_vars":{"A":"1"},"mutation_type":null,"created_at":null,"override_id":null,"source":null,"priority":-2})"},
      {R"([{"a.txt": "x"}, "echo hi"])",
       R"({"file_artifacts":{"a.txt":"x"},"preflight_script":"echo hi","env_vars":{},"mutation_type":null,"created_at":null,"override_id":null,"source":null,"priority":null})"},
      {R"({"env_vars": {"A": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"env_vars": {"A": null}})", "invalid type: null, expected a string"},
      {R"({"env_vars": null})", "invalid type: null, expected a map"},
      {R"({"file_artifacts": null})", "invalid type: null, expected a map"},
      {R"({"priority": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"priority": 1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"([{}, null, {}, null, null, null, null, null, null])", "invalid length 9, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct ContextOverride"},
  });
}

constexpr const char* kStatusApplied = R"({"override_id":null,"overall_status":"applied","error_type":null,"error_message":null,"files_applied":[],"files_failed":[],"env_vars_applied":[],"preflight_succeeded":null,"duration_ms":null})";

TEST(DataRecordsArtifacts, ContextOverrideStatus) {
  // "status" is read as another name for overall_status, and the status may be given as a
  // single-key map. overall_status is the only required field, so a record holding everything else
  // is refused. Both names together are a duplicate. error_type accepts only the eight listed
  // variants, and duration_ms accepts negatives.
  check_cases<ContextOverrideStatus>({
      {R"({"status": "applied"})", kStatusApplied},
      {R"({"overall_status": "applied", "error_type": null})", kStatusApplied},
      {R"([null, "applied"])", kStatusApplied},
      {R"({"override_id": "o1", "status": {"partial": null}, "error_type": "path_traversal", "error_message": "m",
           "files_applied": ["a"], "files_failed": ["b", "c"], "env_vars_applied": [], "preflight_succeeded": false,
           "duration_ms": -5})",
       R"({"override_id":"o1","overall_status":"partial","error_type":"path_traversal","error_message":"m","files_applied":["a"],"files_failed":["b","c"],"env_vars_applied":[],"preflight_succeeded":false,"duration_ms":-5})"},
      {R"({"override_id": "o", "files_applied": [], "files_failed": [], "env_vars_applied": [], "error_type": "timeout"})",
       "missing field `overall_status`"},
      {R"({"overall_status": "applied", "status": "applied"})", "duplicate field `overall_status`"},
      {R"({"overall_status": null})", "invalid type: null, expected string or map"},
      {R"({"status": "done"})", "unknown variant `done`, expected one of `applied`, `partial`, `failed`, `skipped`"},
      {R"({"status": "failed", "error_type": "oops"})",
       "unknown variant `oops`, expected one of `validation`, `path_traversal`, `permission`, `size_limit`, `timeout`, "
       "`runtime`, `not_found`, `unknown`"},
      {R"({"status": "failed", "files_applied": null})", "invalid type: null, expected a sequence"},
      {R"({"status": "failed", "files_failed": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"status": "failed", "preflight_succeeded": 0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"status": "failed", "duration_ms": 1.0})", "invalid type: floating point `1.0`, expected i64"},
      // the required field is second: short arrays are reported at position 1
      {R"([])", "invalid length 1, expected struct ContextOverrideStatus with 9 elements"},
      {R"(["o1"])", "invalid length 1, expected struct ContextOverrideStatus with 9 elements"},
      {R"([null, "failed", null, null, [], [], [], null, null, null])",
       "invalid length 10, expected fewer elements in array"},
  });
  // text reads see the keys in text order: the alias after the field is the duplicate
  auto dup = records::from_text<ContextOverrideStatus>(R"({"status":"failed","overall_status":"applied"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `overall_status`");
}

// A Python mapping read in place: its own order, its own messages, no
// positional form, and values under keys that are not fields never touched.
TEST(DataRecordsArtifacts, ContextOverrideFromMapping) {
  struct MappingCase {
    Py input;
    const char* expect;
  };
  // Unknown keys are skipped without their values being read, even values of an unsupported type,
  // and None reads like absence for an optional field. Keys must be str at every level. Lists are
  // refused outright because there is no positional form, and a bytes value under a field is
  // unsupported. "env_vars" sorts before "priority" by bytes, yet the string priority is reported:
  // the mapping's own order decides.
  const MappingCase cases[] = {
      {dict({}), kOverrideDefaults},
      {dict({{"env_vars", dict({{"A", val("1")}})}, {"priority", val(-2)}, {"source", none()},
             {"unknown", opaque("bytes")}}),
       R"({"file_artifacts":{},"preflight_script":null,"env_vars":{"A":"1"},"mutation_type":null,"created_at":null,"override_id":null,"source":null,"priority":-2})"},
      {dict({{1LL, val("x")}}), "dict keys must have type str"},
      {dict({{"env_vars", dict({{7LL, val("x")}})}}), "dict keys must have type str"},
      {list({dict({})}), "'list' object cannot be converted to 'Mapping'"},
      {list({}), "'list' object cannot be converted to 'Mapping'"},
      {val("x"), "'str' object cannot be converted to 'Mapping'"},
      {dict({{"env_vars", list({val("A")})}}), "'list' object cannot be converted to 'Mapping'"},
      {dict({{"env_vars", dict({{"A", val(1)}})}}), "invalid type: integer `1`, expected a string"},
      {dict({{"env_vars", dict({{"A", opaque("bytes")}})}}), "unsupported type bytes"},
      {dict({{"priority", val(2147483648LL)}}), "invalid value: integer `2147483648`, expected i32"},
      {dict({{"priority", val(1.5)}}), "invalid type: floating point `1.5`, expected i32"},
      // the first bad value in the mapping's own order
      {dict({{"priority", val("p")}, {"env_vars", val(3)}}), "invalid type: string \"p\", expected i32"},
      {dict({{"preflight_script", val(3)}, {"env_vars", val(3)}}), "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_outcome<ContextOverride>(c.input), c.expect) << c.expect;

  // The status alias also works from mappings, and giving both names is a duplicate.
  EXPECT_EQ(source_outcome<ContextOverrideStatus>(dict({{"status", val("applied")}})), kStatusApplied);
  EXPECT_EQ(source_outcome<ContextOverrideStatus>(dict({{"status", val("applied")}, {"overall_status", val("failed")}})),
            "duplicate field `overall_status`");
  EXPECT_EQ(source_outcome<ContextOverrideStatus>(dict({{"files_applied", list({})}})), "missing field `overall_status`");
  // nested records need mappings too; structured content comes through whole
  EXPECT_EQ(source_outcome<ArtifactBundle>(dict({{"artifacts", list({list({val("x")})})}})),
            "'list' object cannot be converted to 'Mapping'");
  // Nested artifacts must themselves be mappings, so the list form just above is refused. A dict
  // content is kept whole, and an integer content fails with the same message as in the JSON
  // reads.
  EXPECT_EQ(source_outcome<ArtifactBundle>(dict({{"artifacts", list({dict({{"content", dict({{"b", val(1)}})}})})},
                                                 {"total_size_bytes", val(3)}})),
            R"({"artifacts":[{"content":{"b":1},"content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":null,"sha256":null,"storage":null,"created_at":null,"name":null,"description":null}],"total_size_bytes":3,"metadata":{}})");
  EXPECT_EQ(source_outcome<Artifact>(dict({{"content", val(5)}})),
            "data did not match any variant of untagged enum ArtifactContent");
}

}  // namespace
