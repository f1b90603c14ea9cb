// The event parser: one raw job event (any JSON value) becomes a
// ParsedEvent with a normalised type, a category, its payload object, its
// sequence number and its time; the type tells whether the event ends the
// job. Per category a tolerant reader turns the payload into a typed record.
// Nothing here fails: what cannot be read is absent or takes its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/progress.hpp"
#include "records.hpp"

namespace orchestration {

enum class EventCategory : std::uint8_t {
  Baseline,
  Candidate,
  Frontier,
  Progress,
  Generation,
  Throughput,
  Termination,
  Complete,
  Validation,
  Usage,
  Unknown,
};
// Wire names: the lower-case words.
const records::EnumDesc& enum_desc(EventCategory);
std::string_view wire_name(EventCategory c) noexcept;
// The variant's name ("Candidate"), as progress lines show it.
std::string_view display_name(EventCategory c) noexcept;

enum class TerminalStatus : std::uint8_t { Completed, Failed, Cancelled, Paused };

struct ParsedEvent {
  std::string event_type;
  EventCategory category = EventCategory::Unknown;
  // Always an object.
  Json data = Json::object();
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> timestamp_ms;
};
const records::RecordDesc& record_desc(const ParsedEvent*);

// The category records. Written as JSON objects with every field;
// non-finite numbers as null.

struct BaselineEvent {
  std::optional<double> reward;
  std::optional<RewardMap> objectives;
  std::optional<std::vector<double>> instance_rewards;
  std::optional<std::vector<RewardMap>> instance_objectives;
  std::optional<Json> prompt;
};
const records::RecordDesc& record_desc(const BaselineEvent*);

namespace events {

// The candidate payload of an event (not the job-event record of the same
// short name).
struct CandidateEvent {
  std::string candidate_id;
  std::optional<double> reward;
  std::optional<RewardMap> objectives;
  bool accepted = false;
  std::optional<std::int32_t> generation;
  std::optional<std::string> parent_id;
  bool is_pareto = false;
  std::optional<std::string> mutation_type;
  std::optional<std::vector<double>> instance_rewards;
  std::optional<std::vector<RewardMap>> instance_objectives;
};
const records::RecordDesc& record_desc(const CandidateEvent*);

}  // namespace events

struct FrontierEvent {
  std::vector<std::string> frontier;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::int32_t frontier_size = 0;
  std::optional<double> best_reward;
  std::optional<RewardMap> frontier_rewards;
  std::optional<std::vector<RewardMap>> frontier_objectives;
};
const records::RecordDesc& record_desc(const FrontierEvent*);

struct ProgressEvent {
  std::int32_t rollouts_completed = 0;
  std::optional<std::int32_t> rollouts_total;
  std::int32_t trials_completed = 0;
  std::optional<double> best_reward;
  std::optional<double> baseline_reward;
};
const records::RecordDesc& record_desc(const ProgressEvent*);

struct GenerationEvent {
  std::int32_t generation = 0;
  double best_reward = 0.0;
  std::int32_t candidates_proposed = 0;
  std::int32_t candidates_accepted = 0;
};
const records::RecordDesc& record_desc(const GenerationEvent*);

struct CompleteEvent {
  std::optional<double> best_reward;
  std::optional<double> baseline_reward;
  std::optional<std::string> finish_reason;
  std::int32_t total_candidates = 0;
};
const records::RecordDesc& record_desc(const CompleteEvent*);

struct TerminationEvent {
  std::string reason;
};
const records::RecordDesc& record_desc(const TerminationEvent*);

struct UsageEvent {
  double total_usd = 0.0;
  double tokens_usd = 0.0;
  double sandbox_usd = 0.0;
};
const records::RecordDesc& record_desc(const UsageEvent*);

// All functions are stateless and never fail.
struct EventParser {
  static ParsedEvent parse(const Json& event);
  // The same, taking the payload over instead of copying it.
  static ParsedEvent parse(Json&& event);

  // Every "[MASKED]" (exact case) becomes "gepa".
  static std::string normalize_type(std::string_view type);
  // The first fragment group (in a fixed order) with a fragment anywhere in
  // the normalised, lower-cased type; Unknown when none.
  static EventCategory get_category(std::string_view type);
  static std::optional<TerminalStatus> terminal_status(std::string_view type);
  static bool is_terminal_event_type(std::string_view type) { return terminal_status(type).has_value(); }

  // A member that may be missing (nullptr).
  static std::optional<std::int32_t> coerce_i32(const Json* value);
  static std::optional<std::string> coerce_string(const Json* value);

  static BaselineEvent parse_baseline(const ParsedEvent& e);
  static events::CandidateEvent parse_candidate(const ParsedEvent& e) { return parse_candidate(e.data); }
  // The same reader over the payload alone.
  static events::CandidateEvent parse_candidate(const Json& data);
  static FrontierEvent parse_frontier(const ParsedEvent& e);
  static ProgressEvent parse_progress(const ParsedEvent& e);
  static GenerationEvent parse_generation(const ParsedEvent& e);
  static CompleteEvent parse_complete(const ParsedEvent& e);
  static TerminationEvent parse_termination(const ParsedEvent& e);
  static UsageEvent parse_usage(const ParsedEvent& e);

  // All-or-nothing collectors: one unreadable entry makes the whole value
  // absent, and so does an empty container.
  static std::optional<RewardMap> parse_f64_map(const Json* value);
  static std::optional<std::vector<std::string>> parse_vec_string(const Json* value);
  static std::optional<std::vector<RewardMap>> parse_vec_f64_map(const Json* value);
  static std::optional<std::vector<double>> extract_instance_rewards(const Json& object);
  static std::optional<double> extract_reward_from_value(const Json& value);
};

}  // namespace orchestration
