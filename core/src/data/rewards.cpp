/*
 * Defines the default objective key and the codec field tables for the reward records. Each
 * record_desc returns a constant-initialized table of wire keys in array order. In it, req marks
 * the keys that must be present and dflt the keys that may be left out. The reward enumerations
 * travel as their wire strings. default_objective_key builds a new std::string on each call, and
 * the records' member initializers use it.
 */
#include "data/rewards.hpp"

namespace data {

using records::dflt;
using records::req;

// Changing this text changes the default of both EventRewardRecord and OutcomeRewardRecord at
// once.
std::string default_objective_key() { return "reward"; }

const records::RecordDesc& record_desc(const EventRewardRecord*) {
  // Three keys are required. reward_type and source are optional enumerations, so an absent key
  // leaves them empty rather than set to a member such as SHAPED.
  static constexpr records::FieldDesc kFields[] = {
      req<&EventRewardRecord::event_id>("event_id"),
      req<&EventRewardRecord::session_id>("session_id"),
      req<&EventRewardRecord::reward_value>("reward_value"),
      dflt<&EventRewardRecord::objective_key>("objective_key"),
      dflt<&EventRewardRecord::reward_type>("reward_type"),
      dflt<&EventRewardRecord::key>("key"),
      dflt<&EventRewardRecord::turn_number>("turn_number"),
      dflt<&EventRewardRecord::source>("source"),
      dflt<&EventRewardRecord::annotation>("annotation"),
      dflt<&EventRewardRecord::created_at>("created_at"),
  };
  static constexpr records::RecordDesc kDesc{"EventRewardRecord", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const OutcomeRewardRecord*) {
  // Only the session and its total are required; the counts default to zero.
  static constexpr records::FieldDesc kFields[] = {
      req<&OutcomeRewardRecord::session_id>("session_id"),
      req<&OutcomeRewardRecord::total_reward>("total_reward"),
      dflt<&OutcomeRewardRecord::objective_key>("objective_key"),
      dflt<&OutcomeRewardRecord::achievements_count>("achievements_count"),
      dflt<&OutcomeRewardRecord::total_steps>("total_steps"),
      dflt<&OutcomeRewardRecord::metadata>("metadata"),
      dflt<&OutcomeRewardRecord::annotation>("annotation"),
      dflt<&OutcomeRewardRecord::created_at>("created_at"),
  };
  static constexpr records::RecordDesc kDesc{"OutcomeRewardRecord", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const RewardAggregates*) {
  // mean alone is required, so {"mean": 0.7} reads with n at 0 and no bounds.
  static constexpr records::FieldDesc kFields[] = {
      req<&RewardAggregates::mean>("mean"),
      dflt<&RewardAggregates::median>("median"),
      dflt<&RewardAggregates::std>("std"),
      dflt<&RewardAggregates::n>("n"),
      dflt<&RewardAggregates::min_value>("min_value"),
      dflt<&RewardAggregates::max_value>("max_value"),
  };
  static constexpr records::RecordDesc kDesc{"RewardAggregates", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const CalibrationExample*) {
  // Three keys are required, so the array form needs session_trace, event_rewards and
  // outcome_reward, in that order.
  static constexpr records::FieldDesc kFields[] = {
      req<&CalibrationExample::session_trace>("session_trace"),
      req<&CalibrationExample::event_rewards>("event_rewards"),
      req<&CalibrationExample::outcome_reward>("outcome_reward"),
      dflt<&CalibrationExample::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"CalibrationExample", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const GoldExample*) {
  // session_trace is optional here, unlike in CalibrationExample, so a gold example can stand on
  // its summary, score and reasoning alone.
  static constexpr records::FieldDesc kFields[] = {
      req<&GoldExample::summary>("summary"),
      req<&GoldExample::gold_score>("gold_score"),
      req<&GoldExample::gold_reasoning>("gold_reasoning"),
      dflt<&GoldExample::session_trace>("session_trace"),
      dflt<&GoldExample::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"GoldExample", kFields};
  return kDesc;
}

}  // namespace data
