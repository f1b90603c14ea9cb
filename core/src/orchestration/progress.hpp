// The records of an optimization run's progress: four small records read
// from event payloads (one seed's evaluation, one prompt stage, token
// counts, one sampled rollout) and the five records the progress tracker
// keeps and hands out (phase and counters, the baseline, one candidate, one
// frontier change, one generation).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace orchestration {

using Json = nlohmann::json;
using JsonMap = std::map<std::string, Json>;
using RewardMap = std::map<std::string, double>;

// One seed's evaluation; the defaulted == compares every field, optional states included.
struct SeedInfo {
  std::int64_t seed = 0;
  std::string query;
  std::string expected;
  std::optional<std::string> predicted;
  std::optional<bool> correct;
  // Also read from "score".
  std::optional<double> reward;
  bool operator==(const SeedInfo&) const = default;
};
// Chosen by the pointer's type; the description lists the record's JSON fields for records::Codec.
const records::RecordDesc& record_desc(const SeedInfo*);

struct StageInfo {
  std::string instruction;
  JsonMap rules;
  std::optional<double> temperature;
  // Absent and an empty list are kept apart.
  std::optional<std::vector<std::string>> prompts;
  bool operator==(const StageInfo&) const = default;
};
const records::RecordDesc& record_desc(const StageInfo*);

struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t cached_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};
const records::RecordDesc& record_desc(const TokenUsage*);

// Unlike SeedInfo, predicted and correct always hold a value, defaulting to empty and false.
struct RolloutSample {
  std::int64_t seed = 0;
  std::string query;
  std::string expected;
  std::string predicted;
  bool correct = false;
  bool operator==(const RolloutSample&) const = default;
};
const records::RecordDesc& record_desc(const RolloutSample*);

// The tracker's phase and counters.
struct GEPAProgress {
  // The tracker moves this from "init" to "optimization" on a baseline event, to "validation" on a
  // validation event and to "complete" on a termination or completion event.
  std::string phase = "init";
  std::int32_t rollouts_completed = 0;
  std::int32_t rollouts_total = 0;
  std::int32_t generations_completed = 0;
  std::int32_t candidates_evaluated = 0;
  // 0.0 also serves as "not yet set": a baseline event replaces it only while it is exactly 0.0.
  double best_reward = 0.0;
  std::optional<double> baseline_reward;
  double elapsed_seconds = 0.0;
  // Absent until a progress event reports at least one completed rollout while the total is
  // positive.
  std::optional<double> eta_seconds;
  std::optional<std::string> finish_reason;
};
const records::RecordDesc& record_desc(const GEPAProgress*);

struct BaselineInfo {
  std::optional<double> reward;
  std::optional<RewardMap> objectives;
  std::optional<double> val_reward;
  // Empty when nothing readable was found; instance_objectives stays optional so that absence can
  // be told from an empty list.
  std::vector<double> instance_rewards;
  std::optional<std::vector<RewardMap>> instance_objectives;
  std::vector<std::int64_t> seeds_evaluated;
  std::optional<Json> prompt;
  std::vector<RolloutSample> rollout_sample;
};
const records::RecordDesc& record_desc(const BaselineInfo*);

struct CandidateInfo {
  std::string candidate_id;
  std::optional<double> reward;
  std::optional<RewardMap> objectives;
  std::optional<double> val_reward;
  std::optional<double> train_reward;
  std::optional<std::int32_t> generation;
  std::optional<std::string> parent_id;
  bool is_pareto = false;
  bool accepted = false;
  std::optional<std::string> mutation_type;
  std::optional<TokenUsage> token_usage;
  std::optional<double> cost_usd;
  // Seconds since the tracker's first event, while timestamp_ms is copied from the event itself.
  double timestamp = 0.0;
  std::optional<std::int64_t> timestamp_ms;
  std::map<std::string, StageInfo> stages;
  std::optional<std::string> prompt_summary;
  std::optional<JsonMap> mutation_params;
  std::optional<JsonMap> transformation;
  // Kept as the raw JSON elements of the payload's array.
  std::vector<Json> seed_rewards;
  std::vector<std::int64_t> seeds_evaluated;
  std::vector<SeedInfo> seed_info;
  std::vector<RolloutSample> rollout_sample;
  std::optional<std::int64_t> evaluation_duration_ms;
  std::vector<double> minibatch_rewards;
  std::optional<std::string> skip_reason;
  // The whole merged payload, including keys lifted out of a nested program_candidate object.
  JsonMap raw_data;
};
const records::RecordDesc& record_desc(const CandidateInfo*);

struct FrontierUpdate {
  double timestamp = 0.0;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> frontier;
  RewardMap frontier_rewards;
  std::optional<std::vector<RewardMap>> frontier_objectives;
  std::int32_t frontier_size = 0;
  // Holds the frontier event's best_reward as reported.
  std::optional<double> optimistic_reward;
  std::optional<std::int32_t> generation;
  std::optional<double> baseline_reward;
  std::optional<std::int64_t> timestamp_ms;
};
const records::RecordDesc& record_desc(const FrontierUpdate*);

struct GenerationInfo {
  std::int32_t generation = 0;
  double best_reward = 0.0;
  std::int32_t candidates_proposed = 0;
  std::int32_t candidates_accepted = 0;
  std::int32_t frontier_size = 0;
  std::vector<Json> children;
  std::optional<double> duration_ms;
  // The payload's own "timestamp" when it reads as a number, else the tracker's elapsed seconds.
  double timestamp = 0.0;
};
const records::RecordDesc& record_desc(const GenerationInfo*);

}  // namespace orchestration
