// The records of an optimization run's outcome: one candidate program with
// its stages, rewards, seeds, usage and context-override outcome, and the
// summaries of a run (phases, seeds, mutation statistics). Nothing here
// computes them: they are read and written as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/progress.hpp"
#include "records.hpp"

namespace orchestration {

// The longest stage instruction, in bytes, that a prompt summary keeps.
inline constexpr std::size_t MAX_INSTRUCTION_LENGTH = 4000;
// How many rollout samples and seed entries a candidate report carries.
inline constexpr std::size_t MAX_ROLLOUT_SAMPLES = 5;
inline constexpr std::size_t MAX_SEED_INFO_COUNT = 50;

std::string default_status();         // "evaluated"
std::string default_mutation_type();  // "unknown"

struct ProgramCandidate {
  std::string candidate_id;
  std::int64_t generation = 0;
  std::map<std::string, StageInfo> stages;
  std::optional<std::string> parent_id;
  std::string mutation_type = default_mutation_type();
  std::optional<Json> mutation_params;
  // Also read from "accuracy".
  double reward = 0.0;
  // Also read from "val_accuracy".
  std::optional<double> val_reward;
  std::optional<double> minibatch_reward;
  std::optional<std::vector<Json>> seed_rewards;
  std::optional<std::vector<SeedInfo>> seed_info;
  std::optional<std::vector<Json>> instance_rewards;
  std::optional<Json> objectives;
  std::optional<Json> instance_objectives;
  std::optional<std::vector<std::int64_t>> newly_solved_seeds;
  std::optional<std::vector<Json>> artifact_refs;
  std::optional<std::vector<Json>> success_statuses;
  std::optional<TokenUsage> token_usage;
  std::optional<double> cost_usd;
  std::optional<std::int64_t> timestamp_ms;
  std::optional<std::int64_t> evaluation_duration_ms;
  std::optional<Json> transformation;
  std::optional<std::int64_t> prompt_length;
  std::string status = default_status();
  std::optional<std::string> context_override_bundle_id;
  std::optional<std::vector<Json>> context_overrides;
  std::optional<std::string> override_application_status;
  std::optional<std::vector<Json>> override_application_errors;
  std::optional<std::string> context_snapshot_ref;

  // Every stage with a non-empty instruction as "[{ID}]: {instruction}",
  // stage ids ascending by bytes and upper-cased by the full Unicode
  // mapping, an instruction over MAX_INSTRUCTION_LENGTH bytes cut there
  // with "..." appended, the entries joined by "\n\n"; the whole cut to
  // `max_length` bytes with "..." appended when longer. Cuts fall on
  // character boundaries.
  std::string prompt_summary(std::size_t max_length) const;
};
const records::RecordDesc& record_desc(const ProgramCandidate*);

struct SeedAnalysis {
  std::vector<std::int64_t> hard_seeds;
  std::vector<std::int64_t> easy_seeds;
  std::vector<std::int64_t> baseline_failures;
  std::int64_t total_seeds_evaluated = 0;
  std::int64_t total_candidates = 0;
};
const records::RecordDesc& record_desc(const SeedAnalysis*);

struct PhaseSummary {
  std::string phase;
  std::optional<double> duration_seconds;
  std::optional<std::int64_t> rollouts_completed;
  std::optional<std::int64_t> candidates_evaluated;
  std::optional<double> best_reward;
  JsonMap extra;
};
const records::RecordDesc& record_desc(const PhaseSummary*);

struct MutationTypeStats {
  std::int64_t attempts = 0;
  std::int64_t acceptances = 0;
  double acceptance_rate = 0.0;
};
const records::RecordDesc& record_desc(const MutationTypeStats*);

struct MutationSummary {
  std::map<std::string, MutationTypeStats> by_mutation_type;
  std::int64_t total_attempts = 0;
  std::int64_t total_acceptances = 0;
};
const records::RecordDesc& record_desc(const MutationSummary*);

}  // namespace orchestration
