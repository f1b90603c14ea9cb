/*
 * Module-level Python functions over the orchestration core: each reads its arguments by position,
 * calls one core function and turns the result back into Python. JSON arguments go through the
 * bridge's direct conversion. Typed records become dicts in declaration order through
 * py_dict_sink, and plain JSON values go through value_to_pyobject. Core errors surface as Python
 * exceptions through unwrap or raise_value_error. Optional JSON arguments given as None reach the
 * core as null pointers or empty optionals, not as JSON null.
 */
#include "py_orchestration.hpp"

#include <optional>
#include <string>
#include <utility>

#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"
#include "orchestration/builders.hpp"
#include "orchestration/event_extraction.hpp"
#include "orchestration/event_schemas.hpp"
#include "orchestration/event_types.hpp"
#include "orchestration/events.hpp"
#include "orchestration/job_events.hpp"
#include "orchestration/schemas.hpp"
#include "orchestration/validation.hpp"

namespace py_orchestration {
namespace {

using frame::PyErrSet;
using Json = nlohmann::json;
using namespace orchestration;

// A JSON argument by the direct conversion (no normalising retry). It is the
// one conversion of every module function that takes JSON, so sets, tuples
// and other sequences and mappings are taken as arrays and objects here too,
// not refused.
json_bridge::Owned json_arg(const frame::Args& a, std::size_t i) {
  json_bridge::Owned v;
  // from_python_direct leaves a Python exception set on failure; PyErrSet carries that exception
  // out instead of raising a new one.
  if (!json_bridge::from_python_direct(a[i], *v)) throw PyErrSet{};
  return v;
}

// None stands for no value.
std::optional<json_bridge::Owned> opt_json_arg(const frame::Args& a, std::size_t i) {
  // A Python None therefore never reaches the core as a JSON null through this helper; it always
  // means the argument is absent.
  if (a[i] == Py_None) return std::nullopt;
  return json_arg(a, i);
}

std::optional<std::string> opt_string(const frame::Args& a, std::size_t i) {
  auto v = frame::opt_str_arg(a, i);
  // Converts the text into an owned std::string for core calls that take
  // std::optional<std::string>.
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

PyObject* to_python(const Json& v) { return frame::check(json_bridge::value_to_pyobject(v)); }

template <class T>
PyObject* declaration_order(const T& record) {
  // Dict keys follow the record's field declaration order, not sorted order.
  return frame::check(py_dict_sink::to_python(record, py_dict_sink::KeyOrder::Declaration));
}

ParsedEvent parsed_arg(const frame::Args& a, std::size_t i) { return EventParser::parse(*json_arg(a, i)); }

// The typed record of the event's category as a JSON object, when it has
// one.
std::optional<Json> category_record(const ParsedEvent& e) {
  // Throughput, Validation and Unknown have no typed record here, so their events carry only the
  // generic fields.
  switch (e.category) {
    case EventCategory::Baseline: return records::to_json(EventParser::parse_baseline(e));
    case EventCategory::Candidate: return records::to_json(EventParser::parse_candidate(e));
    case EventCategory::Frontier: return records::to_json(EventParser::parse_frontier(e));
    case EventCategory::Progress: return records::to_json(EventParser::parse_progress(e));
    case EventCategory::Generation: return records::to_json(EventParser::parse_generation(e));
    case EventCategory::Termination: return records::to_json(EventParser::parse_termination(e));
    case EventCategory::Complete: return records::to_json(EventParser::parse_complete(e));
    case EventCategory::Usage: return records::to_json(EventParser::parse_usage(e));
    case EventCategory::Throughput:
    case EventCategory::Validation:
    case EventCategory::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- events

PyObject* parse_orchestration_event(frame::Args& a) { return declaration_order(parsed_arg(a, 0)); }

PyObject* parse_optimization_event(frame::Args& a) {
  // The result is one flat object: event_type, category (as its wire name) and data always, seq
  // and timestamp_ms only when present, then the typed record's fields merged in. For example, a
  // Progress event without seq yields four base keys plus the progress record's fields.
  ParsedEvent e = parsed_arg(a, 0);
  json_bridge::JsonMap out;
  out.emplace("event_type", e.event_type);
  out.emplace("category", std::string(wire_name(e.category)));
  out.emplace("data", e.data);
  if (e.seq) out.emplace("seq", *e.seq);
  if (e.timestamp_ms) out.emplace("timestamp_ms", *e.timestamp_ms);
  if (auto typed = category_record(e)) json_bridge::merge_json_map(out, std::move(*typed));
  return to_python(Json(std::move(out)));
}

PyObject* parse_job_event(frame::Args& a) {
  // Argument 1 is the optional job id and is read before argument 0 is converted; an empty result
  // from the core parser becomes Python None rather than an error.
  const auto job_id = frame::opt_str_arg(a, 1);
  const auto event = json_arg(a, 0);
  auto parsed = job_events::parse_job_event(*event, job_id);
  return parsed ? declaration_order(*parsed) : frame::none();
}

PyObject* validate_base_event(frame::Args& a) { return declaration_order(job_events::validate_base_event(*json_arg(a, 0))); }

PyObject* event_enum_values(frame::Args&) { return to_python(event_types::event_enum_values()); }

PyObject* is_valid_event_type(frame::Args& a) {
  return frame::to_py(event_types::is_valid_event_type(frame::str_arg(a, 0)));
}

PyObject* validate_event_type(frame::Args& a) {
  // unwrap turns a rejected type into a Python exception, so only an accepted type returns a
  // value.
  return frame::to_py(frame::unwrap(event_types::validate_event_type(frame::str_arg(a, 0))));
}

PyObject* base_event_schemas(frame::Args&) { return to_python(event_schemas::base_event_schemas()); }

PyObject* base_job_event_schema(frame::Args&) { return to_python(event_schemas::base_job_event_schema()); }

PyObject* get_base_schema(frame::Args& a) {
  // When the core has no schema for the name, Python gets None.
  auto schema = event_schemas::get_base_schema(frame::str_arg(a, 0));
  return schema ? to_python(*schema) : frame::none();
}

PyObject* merge_event_schema(frame::Args& a) {
  // The Python order is base, extension, algorithm, event_type; the two strings are read first,
  // then both JSON values.
  const auto algorithm = frame::str_arg(a, 2);
  const auto event_type = frame::str_arg(a, 3);
  const auto base = json_arg(a, 0);
  const auto extension = json_arg(a, 1);
  return to_python(event_schemas::merge_event_schema(*base, *extension, algorithm, event_type));
}

// ---------------------------------------------------------------- candidates

PyObject* seed_reward_entry(frame::Args& a) {
  const std::int64_t seed = frame::i64_arg(a, 0);
  const auto score = opt_json_arg(a, 1);
  // score is optional: None is passed as a null pointer, which tells the core there is no score.
  return to_python(event_extraction::seed_reward_entry(seed, score ? &**score : nullptr));
}

PyObject* extract_stages_from_candidate(frame::Args& a) {
  const bool require = frame::bool_arg(a, 1);
  auto id = opt_string(a, 2);
  const auto candidate = json_arg(a, 0);
  auto stages = event_extraction::extract_stages_from_candidate(*candidate, require, id);
  // There are three outcomes: a core error raises ValueError, an empty optional returns None, and
  // otherwise the stages record comes back as JSON.
  if (!stages) frame::raise_value_error(stages.error());
  if (!*stages) return frame::none();
  return to_python(records::to_json(**stages));
}

PyObject* extract_program_candidate_content(frame::Args& a) {
  return frame::to_py(event_extraction::extract_program_candidate_content(*json_arg(a, 0)));
}

// A list is normalised as the builder does it, {"text_replacements": [...]},
// rather than refused with None as for a text: Python sees exactly what a
// candidate's transformation becomes, and a list of replacements is the
// shape optimizers send.
PyObject* normalize_transformation(frame::Args& a) {
  auto out = event_extraction::normalize_transformation(*json_arg(a, 0));
  // An input the core does not normalise returns None.
  return out ? to_python(*out) : frame::none();
}

PyObject* build_program_candidate(frame::Args& a) {
  // Positions are 0 candidate, 1 id, 2 seed_info, 3 token_usage, 4 cost and 5 timestamp; absent
  // JSON arguments become null pointers and absent numbers empty optionals.
  auto id = opt_string(a, 1);
  const auto cost = frame::opt_f64_arg(a, 4);
  const auto timestamp = frame::opt_int_arg<std::int64_t>(a, 5);
  const auto candidate = json_arg(a, 0);
  const auto seed_info = opt_json_arg(a, 2);
  const auto token_usage = opt_json_arg(a, 3);
  return to_python(event_extraction::build_program_candidate(*candidate, id, seed_info ? &**seed_info : nullptr,
                                                             token_usage ? &**token_usage : nullptr, cost,
                                                             timestamp));
}

PyObject* max_instruction_length(frame::Args&) {
  return frame::to_py(static_cast<std::uint64_t>(MAX_INSTRUCTION_LENGTH));
}
PyObject* max_rollout_samples(frame::Args&) { return frame::to_py(static_cast<std::uint64_t>(MAX_ROLLOUT_SAMPLES)); }
PyObject* max_seed_info_count(frame::Args&) { return frame::to_py(static_cast<std::uint64_t>(MAX_SEED_INFO_COUNT)); }

// ---------------------------------------------------------------- configuration

PyObject* build_prompt_learning_payload(frame::Args& a) {
  const auto task_url = frame::opt_str_arg(a, 1);
  const auto config = json_arg(a, 0);
  const auto overrides = opt_json_arg(a, 2);
  // Without overrides the builder still gets a valid pointer, to this empty object, which lives
  // until the call returns.
  const Json empty = Json::object();
  auto [payload, url] = frame::unwrap(builders::build_prompt_learning_payload(*config, task_url,
                                                                             overrides ? &**overrides : &empty));
  json_bridge::Owned owned(std::move(payload));
  frame::Ref dict = frame::check_ref(json_bridge::value_to_pyobject(*owned));
  frame::Ref text = frame::check_ref(frame::to_py(url));
  // Returns a (payload_dict, url) tuple; PyTuple_Pack adds its own references, so the tuple stays
  // valid after both Refs drop theirs.
  return frame::check(PyTuple_Pack(2, dict.get(), text.get()));
}

PyObject* validate_prompt_learning_config(frame::Args& a) {
  const auto path = frame::opt_str_arg(a, 1);
  const auto config = json_arg(a, 0);
  const auto result = validation::validate_prompt_learning_config(*config, path);
  Json out = Json::object();
  out["errors"] = result.errors;
  out["info"] = result.info;
  // is_valid depends on errors alone: one warning and no errors gives True, and a single error
  // gives False however many warnings there are.
  out["is_valid"] = result.errors.empty();
  out["warnings"] = result.warnings;
  return to_python(out);
}

PyObject* validate_prompt_learning_config_strict(frame::Args& a) {
  return to_python(Json(validation::validate_prompt_learning_config_strict(*json_arg(a, 0))));
}

}  // namespace py_orchestration
