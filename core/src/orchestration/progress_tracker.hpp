// The live progress of one GEPA run as seen from its event stream: parsed
// events folded one at a time into the phase, rollout counts with an ETA,
// best and baseline rewards, the candidates, the Pareto frontier and the
// histories of frontier changes and generations. It never fails and never
// rejects an event; what an event lacks leaves the state as it was.
//
// No lock of its own: its owner serialises access.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orchestration/events.hpp"
#include "orchestration/progress.hpp"

namespace orchestration {

class ProgressTracker {
 public:
  ProgressTracker() = default;

  void update(const ParsedEvent& event);
  // The same, taking the event's payload over where it is kept whole.
  void update(ParsedEvent&& event);
  // Records one candidate event (called by update for the Candidate
  // category).
  void handle_candidate(const ParsedEvent& event);

  // baseline_reward, best_reward, candidates_evaluated, elapsed_seconds,
  // frontier_size, generations_completed, lift, phase, rollouts_completed,
  // rollouts_total; non-finite numbers null.
  Json to_summary() const;

  // The state object: baseline, candidates, frontier, frontier_history,
  // generation_history, last_seq and progress (keys in byte order).
  Json state() const;

  // The state in parts, for a caller that converts it elsewhere (after
  // letting go of the tracker): the growing lists as the JSON forms the
  // tracker keeps of each element (made once, shared, never changed), the
  // rest as JSON values.
  struct StateParts {
    Json baseline;
    std::vector<std::shared_ptr<const Json>> candidates;
    Json frontier;
    std::vector<std::shared_ptr<const Json>> frontier_history;
    std::vector<std::shared_ptr<const Json>> generation_history;
    std::int64_t last_seq = -1;
    Json progress;
  };
  StateParts state_parts() const;

  const GEPAProgress& progress() const noexcept { return progress_; }
  const std::optional<BaselineInfo>& baseline() const noexcept { return baseline_; }
  const std::vector<CandidateInfo>& candidates() const noexcept { return candidates_; }
  const std::vector<std::string>& frontier() const noexcept { return frontier_; }
  const std::vector<FrontierUpdate>& frontier_history() const noexcept { return frontier_history_; }
  const std::vector<GenerationInfo>& generation_history() const noexcept { return generation_history_; }
  std::int64_t last_seq() const noexcept { return last_seq_; }

 private:
  void fold(const ParsedEvent& e, Json* movable_data);
  // `data` is the event's payload, a copy or taken over.
  void record_candidate(const ParsedEvent& e, Json data);
  void on_baseline(const ParsedEvent& e);
  void on_frontier(const ParsedEvent& e);
  void on_progress(const ParsedEvent& e);
  void on_generation(const ParsedEvent& e);
  void on_validation(const ParsedEvent& e);

  GEPAProgress progress_;
  std::optional<BaselineInfo> baseline_;
  std::vector<CandidateInfo> candidates_;
  std::vector<std::string> frontier_;
  std::vector<FrontierUpdate> frontier_history_;
  std::vector<GenerationInfo> generation_history_;
  std::optional<std::chrono::steady_clock::time_point> start_time_;
  std::unordered_map<std::string, std::size_t> candidate_index_;
  std::int64_t last_seq_ = -1;
  // The JSON form of each element of the growing lists, made when a state
  // is first taken after the element was added or changed (nullptr until
  // then): a state costs a pointer per element, and no record is written
  // twice. Folding events alone never makes them.
  mutable std::vector<std::shared_ptr<const Json>> candidate_forms_;
  mutable std::vector<std::shared_ptr<const Json>> frontier_forms_;
  mutable std::vector<std::shared_ptr<const Json>> generation_forms_;
};

}  // namespace orchestration
