/*
 * Classifies raw job-event JSON and decodes it into typed records. EventParser::parse reads an
 * envelope's type, sequence number, timestamp and "data" object. It normalizes and categorizes the
 * type through the fragment table. terminal_status checks the same normalized, lower-cased type
 * against exact names and suffixes. The parse_* readers then build one record from a ParsedEvent's
 * data, trying alternative keys in a fixed order and using the coerce and collector helpers for
 * numbers, numeric text, lists and maps. The record_desc overloads and enum_desc describe those
 * records and EventCategory to the records library by field name.
 */
#include "orchestration/events.hpp"

#include <limits>

#include "json_members.hpp"
#include "json_text.hpp"
#include "orchestration/numbers.hpp"
#include "text.hpp"
#include "tracing/timestamp.hpp"

namespace orchestration {

using json_members::member;
using numbers::float_or_text;
using records::dflt;

namespace {

// Indexed by EventCategory's underlying value, with 11 entries. The order must match the
// enumerator order, because wire_name indexes it without a bounds check.
constexpr std::string_view kCategoryWire[] = {
    "baseline", "candidate", "frontier",   "progress", "generation", "throughput",
    "termination", "complete", "validation", "usage",  "unknown",
};
// Same order and length as kCategoryWire. display_name indexes it the same way.
constexpr std::string_view kCategoryDisplay[] = {
    "Baseline", "Candidate", "Frontier",   "Progress", "Generation", "Throughput",
    "Termination", "Complete", "Validation", "Usage",  "Unknown",
};
constexpr records::EnumDesc kCategoryDesc{"EventCategory", kCategoryWire};

// One category together with the substrings that select it. Matching is by substring anywhere in
// the type, so ".progress" matches "learning.policy.gepa.job.progress".
struct CategoryGroup {
  EventCategory category;
  // Example: "learning.policy.mipro.trial.completed" misses the Generation, Baseline, Candidate
  // and Frontier groups and is taken by Progress through ".trial.completed".
  // "learning.policy.gepa.job.completed" reaches Complete only after missing every earlier group.
  std::initializer_list<std::string_view> fragments;
};

// Tested in this order, fragments of a group in theirs; the first fragment
// found anywhere in the type decides.
const CategoryGroup kGroups[] = {
    {EventCategory::Generation, {".generation.complete", ".generation.completed", ".generation.started"}},
    {EventCategory::Baseline, {".baseline"}},
    {EventCategory::Candidate,
     {".candidate.evaluated", ".candidate.new_best", ".proposal.scored", ".optimized.scored", ".candidate_scored"}},
    {EventCategory::Frontier, {".frontier_updated", ".frontier.updated"}},
    {EventCategory::Progress,
     {".progress", ".rollouts_limit_progress", ".rollouts.progress", ".rollout.failures", ".proposer.invoked",
      ".job.started", ".bootstrap.started", ".bootstrap.complete", ".bootstrap.completed", ".trial.started",
      ".trial.completed", ".iteration.started", ".iteration.completed"}},
    {EventCategory::Throughput, {".throughput", ".rollout.concurrency", ".rollout_concurrency"}},
    {EventCategory::Termination,
     {".termination.triggered", ".termination", ".job.failed", ".job.cancelled", ".job.canceled", ".job.paused"}},
    {EventCategory::Validation, {".validation.scored", ".validation.completed"}},
    {EventCategory::Complete, {".job.completed"}},
    {EventCategory::Usage, {".usage.recorded", ".billing.sandboxes", ".billing.updated"}},
};

// "whole" entries must equal the lower-cased type exactly; "suffixes" entries only need to end it.
struct TerminalRow {
  TerminalStatus status;
  std::initializer_list<std::string_view> whole;
  std::initializer_list<std::string_view> suffixes;
};

// Rows are tried in this order, and within a row the whole names come before the suffixes. For
// example "JOB_FAILED" lower-cases to "job_failed" and gives Failed, and
// "learning.policy.mipro.job.canceled" ends with ".job.canceled" and gives Cancelled.
const TerminalRow kTerminal[] = {
    {TerminalStatus::Completed, {"job.completed", "job_completed"}, {".job.completed"}},
    {TerminalStatus::Failed, {"job.failed", "job_failed"}, {".job.failed"}},
    {TerminalStatus::Cancelled, {"job.cancelled", "job.canceled", "job_cancelled"}, {".job.cancelled", ".job.canceled"}},
    {TerminalStatus::Paused, {"job.paused"}, {".job.paused"}},
};

// The marker is replaced before lower-casing, so only the exact upper-case marker is rewritten; a
// lower-case "[masked]" stays as it is.
std::string normalized_lower(std::string_view type) { return text::to_lower(EventParser::normalize_type(type)); }

// Nanoseconds are truncated, not rounded. For example, seconds 1 and nanos 999'900'000 give 1999
// ms. The overflow builtins turn an out-of-range product or sum into nullopt instead of a wrapped
// value.
std::optional<std::int64_t> epoch_ms(std::string_view ts) {
  auto t = tracing::parse_rfc3339(ts);
  if (!t) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(t->seconds, std::int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(t->nanos / 1'000'000), &ms)) return std::nullopt;
  return ms;
}

// A missing key gives nullopt; any present value is handed to numbers::float_or_text.
std::optional<double> member_float(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? float_or_text(*v) : std::nullopt;
}

// coerce_i32 handles the null pointer from a missing key.
std::optional<std::int32_t> member_i32(const Json& obj, std::string_view key) {
  return EventParser::coerce_i32(member(obj, key));
}

// coerce_string handles the null pointer from a missing key.
std::optional<std::string> member_string(const Json& obj, std::string_view key) {
  return EventParser::coerce_string(member(obj, key));
}

// A JSON true or the exact text "true".
bool truthy(const Json& obj, std::string_view key) {
  // Any other value is false, including 1, "True" and "yes".
  const Json* v = member(obj, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get_ref<const std::string&>() == "true";
}

// Returns the first engaged argument, converted to double, in argument order. The fold sets out
// only while it is still empty, so first_of(nullopt, 0.5, 0.7) gives 0.5, and an engaged 0.0 wins
// too. Every argument has already been computed at the call site, so none of them is skipped.
template <class... T>
std::optional<double> first_of(std::optional<T>... sources) {
  std::optional<double> out;
  ((out ? void() : void(out = sources)), ...);
  return out;
}

}  // namespace

// Every category shares one descriptor; the unnamed parameter only selects the overload.
const records::EnumDesc& enum_desc(EventCategory) { return kCategoryDesc; }
// The value must be a valid enumerator, because no bounds check is made.
std::string_view wire_name(EventCategory c) noexcept { return kCategoryWire[static_cast<std::size_t>(c)]; }
std::string_view display_name(EventCategory c) noexcept { return kCategoryDisplay[static_cast<std::size_t>(c)]; }

// The null-pointer parameter only selects the overload. Each entry binds a member pointer to its
// field name, and the static constexpr array lives for the whole program.
const records::RecordDesc& record_desc(const ParsedEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ParsedEvent::event_type>("event_type"), dflt<&ParsedEvent::category>("category"),
      dflt<&ParsedEvent::data>("data"),             dflt<&ParsedEvent::seq>("seq"),
      dflt<&ParsedEvent::timestamp_ms>("timestamp_ms"),
  };
  static constexpr records::RecordDesc kDesc{"ParsedEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const BaselineEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&BaselineEvent::reward>("reward"),
      dflt<&BaselineEvent::objectives>("objectives"),
      dflt<&BaselineEvent::instance_rewards>("instance_rewards"),
      dflt<&BaselineEvent::instance_objectives>("instance_objectives"),
      dflt<&BaselineEvent::prompt>("prompt"),
  };
  static constexpr records::RecordDesc kDesc{"BaselineEvent", kFields};
  return kDesc;
}

// Qualified with events:: because CandidateEvent and its record_desc overload live in that nested
// namespace.
const records::RecordDesc& events::record_desc(const events::CandidateEvent*) {
  using C = events::CandidateEvent;
  static constexpr records::FieldDesc kFields[] = {
      dflt<&C::candidate_id>("candidate_id"),
      dflt<&C::reward>("reward"),
      dflt<&C::objectives>("objectives"),
      dflt<&C::accepted>("accepted"),
      dflt<&C::generation>("generation"),
      dflt<&C::parent_id>("parent_id"),
      dflt<&C::is_pareto>("is_pareto"),
      dflt<&C::mutation_type>("mutation_type"),
      dflt<&C::instance_rewards>("instance_rewards"),
      dflt<&C::instance_objectives>("instance_objectives"),
  };
  static constexpr records::RecordDesc kDesc{"CandidateEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const FrontierEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&FrontierEvent::frontier>("frontier"),
      dflt<&FrontierEvent::added>("added"),
      dflt<&FrontierEvent::removed>("removed"),
      dflt<&FrontierEvent::frontier_size>("frontier_size"),
      dflt<&FrontierEvent::best_reward>("best_reward"),
      dflt<&FrontierEvent::frontier_rewards>("frontier_rewards"),
      dflt<&FrontierEvent::frontier_objectives>("frontier_objectives"),
  };
  static constexpr records::RecordDesc kDesc{"FrontierEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ProgressEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ProgressEvent::rollouts_completed>("rollouts_completed"),
      dflt<&ProgressEvent::rollouts_total>("rollouts_total"),
      dflt<&ProgressEvent::trials_completed>("trials_completed"),
      dflt<&ProgressEvent::best_reward>("best_reward"),
      dflt<&ProgressEvent::baseline_reward>("baseline_reward"),
  };
  static constexpr records::RecordDesc kDesc{"ProgressEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const GenerationEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&GenerationEvent::generation>("generation"),
      dflt<&GenerationEvent::best_reward>("best_reward"),
      dflt<&GenerationEvent::candidates_proposed>("candidates_proposed"),
      dflt<&GenerationEvent::candidates_accepted>("candidates_accepted"),
  };
  static constexpr records::RecordDesc kDesc{"GenerationEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const CompleteEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&CompleteEvent::best_reward>("best_reward"),
      dflt<&CompleteEvent::baseline_reward>("baseline_reward"),
      dflt<&CompleteEvent::finish_reason>("finish_reason"),
      dflt<&CompleteEvent::total_candidates>("total_candidates"),
  };
  static constexpr records::RecordDesc kDesc{"CompleteEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const TerminationEvent*) {
  static constexpr records::FieldDesc kFields[] = {dflt<&TerminationEvent::reason>("reason")};
  static constexpr records::RecordDesc kDesc{"TerminationEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const UsageEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&UsageEvent::total_usd>("total_usd"),
      dflt<&UsageEvent::tokens_usd>("tokens_usd"),
      dflt<&UsageEvent::sandbox_usd>("sandbox_usd"),
  };
  static constexpr records::RecordDesc kDesc{"UsageEvent", kFields};
  return kDesc;
}

// ------------------------------------------------------------ the parser

ParsedEvent EventParser::parse(Json&& event) {
  // Moves "data" out first. The moved-from json becomes null, so the const overload's is_object
  // check fails and it skips its deep copy. The moved value is then put in afterwards.
  Json data;
  if (event.is_object()) {
    if (auto it = event.find("data"); it != event.end() && it->is_object()) data = std::move(*it);
  }
  // The cast selects the const overload, not this one, so the call does not recurse.
  ParsedEvent out = parse(static_cast<const Json&>(event));
  if (data.is_object()) out.data = std::move(data);
  return out;
}

ParsedEvent EventParser::parse(const Json& event) {
  ParsedEvent out;
  // A missing or non-string "type" becomes the empty string. No fragment occurs in an empty
  // string, so the category is Unknown.
  const std::string* type = json_members::string_member(event, "type");
  out.event_type = normalize_type(type ? std::string_view(*type) : std::string_view());
  out.category = get_category(out.event_type);
  out.seq = json_members::i64_member(event, "seq");
  out.timestamp_ms = json_members::i64_member(event, "timestamp_ms");
  // "timestamp_ms" takes precedence. "ts" is parsed as RFC 3339 only when the first is absent, and
  // a ts that fails to parse or overflows leaves the field empty.
  if (!out.timestamp_ms) {
    if (const std::string* ts = json_members::string_member(event, "ts")) out.timestamp_ms = epoch_ms(*ts);
  }
  // A "data" value that is not an object leaves out.data at its default.
  if (const Json* data = member(event, "data"); data && data->is_object()) out.data = *data;
  return out;
}

// Replaces every occurrence of the exact text "[MASKED]" with "gepa", left to right and without
// overlap. For example "learning.policy.[MASKED].job.started" becomes
// "learning.policy.gepa.job.started".
std::string EventParser::normalize_type(std::string_view type) {
  constexpr std::string_view kMarker = "[MASKED]";
  std::string out;
  out.reserve(type.size());
  std::size_t from = 0;
  // The search resumes just past each marker, and it runs over the input, not the output, so
  // inserted text is never rescanned.
  for (std::size_t at; (at = type.find(kMarker, from)) != std::string_view::npos; from = at + kMarker.size()) {
    out.append(type.substr(from, at - from));
    out += "gepa";
  }
  out.append(type.substr(from));
  return out;
}

// Lower-cases first, so "Learning.Policy.GEPA.Job.Failed" is caught by ".job.failed" and falls
// into Termination.
EventCategory EventParser::get_category(std::string_view type) {
  const std::string t = normalized_lower(type);
  for (const auto& group : kGroups) {
    for (std::string_view fragment : group.fragments)
      if (t.find(fragment) != std::string::npos) return group.category;
  }
  return EventCategory::Unknown;
}

// Returns nullopt for types that mark no end state, such as "job.started".
std::optional<TerminalStatus> EventParser::terminal_status(std::string_view type) {
  const std::string t = normalized_lower(type);
  const std::string_view v(t);
  for (const auto& row : kTerminal) {
    for (std::string_view w : row.whole)
      if (v == w) return row.status;
    for (std::string_view s : row.suffixes)
      if (v.ends_with(s)) return row.status;
  }
  return std::nullopt;
}

std::optional<std::int32_t> EventParser::coerce_i32(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Text goes to numbers::parse_i32_text, so numeric strings are accepted.
  if (value->is_string()) return numbers::parse_i32_text(value->get_ref<const std::string&>());
  const auto i = numbers::integer(*value);
  // Values outside the int32 range are rejected rather than truncated; for example 3000000000
  // gives nullopt.
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*i);
}

std::optional<std::string> EventParser::coerce_string(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Numbers are rendered as compact JSON text, so 42 becomes "42". Booleans, null, arrays and
  // objects give nullopt.
  if (value->is_number()) return json_text::dump_compact(*value);
  return std::nullopt;
}

// ------------------------------------------------------------ collectors

std::optional<RewardMap> EventParser::parse_f64_map(const Json* value) {
  // All or nothing: a single value that cannot be converted discards the whole map. An empty
  // object gives nullopt, not an empty map.
  if (value == nullptr || !value->is_object() || value->empty()) return std::nullopt;
  RewardMap out;
  for (const auto& [k, v] : value->get_ref<const Json::object_t&>()) {
    const auto f = float_or_text(v);
    if (!f) return std::nullopt;
    // Hinting at the end matches the sorted key order in which nlohmann::json's default object_t
    // is iterated.
    out.emplace_hint(out.end(), k, *f);
  }
  return out;
}

std::optional<std::vector<std::string>> EventParser::parse_vec_string(const Json* value) {
  // All or nothing, like parse_f64_map. [1,"a"] gives {"1","a"}, while [null] or [] gives nullopt.
  if (value == nullptr || !value->is_array() || value->empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    auto s = coerce_string(&item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<RewardMap>> EventParser::parse_vec_f64_map(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return std::nullopt;
  std::vector<RewardMap> out;
  out.reserve(value->size());
  // Each element must itself be a non-empty object of convertible values, or the whole result is
  // nullopt.
  for (const Json& item : *value) {
    auto m = parse_f64_map(&item);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

// Each item's reward comes from its nested "objectives" object when that key holds an object, and
// from the item's own "reward" otherwise. For example
// [{"objectives":{"reward":0.5}},{"reward":0.25}] gives {0.5, 0.25}. Any failing item discards the
// whole list.
std::optional<std::vector<double>> EventParser::extract_instance_rewards(const Json& object) {
  const Json* items = member(object, "instance_objectives");
  if (items == nullptr || !items->is_array() || items->empty()) return std::nullopt;
  std::vector<double> out;
  out.reserve(items->size());
  for (const Json& item : *items) {
    if (!item.is_object() || item.empty()) return std::nullopt;
    const Json* objectives = member(item, "objectives");
    std::optional<double> reward;
    if (objectives && objectives->is_object()) {
      // An empty "objectives" object fails the item even when the item has its own "reward".
      if (objectives->empty()) return std::nullopt;
      reward = member_float(*objectives, "reward");
    } else {
      reward = member_float(item, "reward");
    }
    if (!reward) return std::nullopt;
    out.push_back(*reward);
  }
  return out;
}

std::optional<double> EventParser::extract_reward_from_value(const Json& value) {
  // Scalars are converted directly; arrays and null fall through to nullopt.
  if (value.is_number() || value.is_string()) return float_or_text(value);
  if (!value.is_object()) return std::nullopt;
  // Keys are tried in this order and the first convertible one wins, so {"score":1,"reward":0.3}
  // gives 0.3.
  for (std::string_view key : {"reward", "mean_reward", "outcome_reward", "accuracy", "score"}) {
    if (auto r = member_float(value, key)) return r;
  }
  return std::nullopt;
}

namespace {

std::optional<double> reward_from_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? EventParser::extract_reward_from_value(*v) : std::nullopt;
}

std::optional<double> objectives_reward(const std::optional<RewardMap>& objectives) {
  if (!objectives) return std::nullopt;
  const auto it = objectives->find("reward");
  return it == objectives->end() ? std::nullopt : std::optional<double>(it->second);
}

}  // namespace

// ------------------------------------------------------------ readers

BaselineEvent EventParser::parse_baseline(const ParsedEvent& e) {
  const Json& d = e.data;
  BaselineEvent out;
  out.objectives = parse_f64_map(member(d, "objectives"));
  // The precedence runs from objectives.reward down to outcome_reward. For example, data
  // {"accuracy":0.6,"baseline_reward":0.7} with no objectives gives 0.6.
  out.reward = first_of(objectives_reward(out.objectives), member_float(d, "accuracy"),
                        member_float(d, "baseline_reward"), member_float(d, "baseline_accuracy"),
                        reward_from_member(d, "outcome_objectives"), member_float(d, "outcome_reward"));
  out.instance_rewards = extract_instance_rewards(d);
  out.instance_objectives = parse_vec_f64_map(member(d, "instance_objectives"));
  // The prompt is copied whatever its JSON type, including null.
  if (const Json* prompt = member(d, "prompt")) out.prompt = *prompt;
  return out;
}

events::CandidateEvent EventParser::parse_candidate(const Json& d) {
  const Json* nested = member(d, "program_candidate");
  // Score fields are read from "program_candidate" when it is an object. The id, flags,
  // generation, parent and mutation type still come from the outer data.
  const Json& c = nested && nested->is_object() ? *nested : d;
  events::CandidateEvent out;
  auto id = member_string(d, "version_id");
  // "version_id" is preferred; when both ids are missing, the id is the empty string.
  if (!id) id = member_string(d, "candidate_id");
  out.candidate_id = id ? std::move(*id) : std::string();
  out.objectives = parse_f64_map(member(c, "objectives"));
  out.reward = first_of(objectives_reward(out.objectives), member_float(c, "reward"), member_float(c, "accuracy"),
                        reward_from_member(c, "outcome_objectives"), member_float(c, "outcome_reward"));
  // Makes up {"reward": r} so that objectives are present whenever a reward was found.
  if (!out.objectives && out.reward) out.objectives = RewardMap{{"reward", *out.reward}};
  out.accepted = truthy(d, "accepted");
  out.generation = member_i32(d, "generation");
  out.parent_id = member_string(d, "parent_id");
  out.is_pareto = truthy(d, "is_pareto");
  out.mutation_type = member_string(d, "mutation_type");
  // "mutation_type" is preferred, and "operator" is read only when it is absent or not a string or
  // number.
  if (!out.mutation_type) out.mutation_type = member_string(d, "operator");
  out.instance_rewards = extract_instance_rewards(c);
  out.instance_objectives = parse_vec_f64_map(member(c, "instance_objectives"));
  return out;
}

FrontierEvent EventParser::parse_frontier(const ParsedEvent& e) {
  const Json& d = e.data;
  FrontierEvent out;
  // Lists that are missing or fail conversion keep their default value.
  if (auto v = parse_vec_string(member(d, "frontier"))) out.frontier = std::move(*v);
  if (auto v = parse_vec_string(member(d, "added"))) out.added = std::move(*v);
  if (auto v = parse_vec_string(member(d, "removed"))) out.removed = std::move(*v);
  const auto size = member_i32(d, "frontier_size");
  // Without a usable "frontier_size", the size is the frontier list's length; for example
  // ["a","b"] gives 2.
  out.frontier_size = size ? *size : static_cast<std::int32_t>(out.frontier.size());
  out.best_reward = member_float(d, "best_reward");
  out.frontier_rewards = parse_f64_map(member(d, "frontier_rewards"));
  out.frontier_objectives = parse_vec_f64_map(member(d, "frontier_objectives"));
  return out;
}

ProgressEvent EventParser::parse_progress(const ParsedEvent& e) {
  const Json& d = e.data;
  ProgressEvent out;
  auto done = member_i32(d, "rollouts_completed");
  // "rollouts_executed" is read only when "rollouts_completed" is missing or unusable; if both
  // are, the count is 0. rollouts_total stays optional.
  if (!done) done = member_i32(d, "rollouts_executed");
  out.rollouts_completed = done.value_or(0);
  out.rollouts_total = member_i32(d, "rollouts_total");
  if (!out.rollouts_total) out.rollouts_total = member_i32(d, "total_rollouts");
  out.trials_completed = member_i32(d, "trials_completed").value_or(0);
  out.best_reward = member_float(d, "best_reward");
  out.baseline_reward = member_float(d, "baseline_reward");
  return out;
}

GenerationEvent EventParser::parse_generation(const ParsedEvent& e) {
  const Json& d = e.data;
  GenerationEvent out;
  out.generation = member_i32(d, "generation").value_or(0);
  // best_reward is read from the "best_accuracy" key, with 0.0 when it is missing.
  out.best_reward = member_float(d, "best_accuracy").value_or(0.0);
  out.candidates_proposed = member_i32(d, "candidates_proposed").value_or(0);
  out.candidates_accepted = member_i32(d, "candidates_accepted").value_or(0);
  return out;
}

CompleteEvent EventParser::parse_complete(const ParsedEvent& e) {
  const Json& d = e.data;
  CompleteEvent out;
  out.best_reward = member_float(d, "best_reward");
  out.baseline_reward = member_float(d, "baseline_reward");
  out.finish_reason = member_string(d, "finish_reason");
  // "reason_terminated" is read only when "finish_reason" gives nothing.
  if (!out.finish_reason) out.finish_reason = member_string(d, "reason_terminated");
  out.total_candidates = member_i32(d, "total_candidates").value_or(0);
  return out;
}

TerminationEvent EventParser::parse_termination(const ParsedEvent& e) {
  auto reason = member_string(e.data, "reason");
  // The reason is "unknown" when it is missing or neither a string nor a number.
  return TerminationEvent{reason ? std::move(*reason) : std::string("unknown")};
}

UsageEvent EventParser::parse_usage(const ParsedEvent& e) {
  const Json& d = e.data;
  // tokens_usd is read from the "usd_tokens" key. Each missing amount becomes 0.0.
  return UsageEvent{member_float(d, "total_usd").value_or(0.0), member_float(d, "usd_tokens").value_or(0.0),
                    member_float(d, "sandbox_usd").value_or(0.0)};
}

}  // namespace orchestration
