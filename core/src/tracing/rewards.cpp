/*
 * Builds the field descriptors of the two reward records. Each is a static constexpr table, built
 * once, whose reference stays valid for the program's life. In each table exactly one member, the
 * reward amount, is marked with req, and every other member with dflt.
 */
#include "tracing/rewards.hpp"

namespace tracing {

using records::dflt;
using records::req;

const records::RecordDesc& record_desc(const EventReward*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&EventReward::objective_key>("objective_key"),
      req<&EventReward::reward_value>("reward_value"),
      dflt<&EventReward::reward_type>("reward_type"),
      dflt<&EventReward::key>("key"),
      dflt<&EventReward::annotation>("annotation"),
      dflt<&EventReward::source>("source"),
  };
  static constexpr records::RecordDesc kDesc{"EventReward", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const OutcomeReward*) {
  // total_reward is the only req entry here, and its schema column is NOT NULL with no default.
  // achievements_count and total_steps are also NOT NULL columns but are listed with dflt.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&OutcomeReward::objective_key>("objective_key"),
      req<&OutcomeReward::total_reward>("total_reward"),
      dflt<&OutcomeReward::achievements_count>("achievements_count"),
      dflt<&OutcomeReward::total_steps>("total_steps"),
      dflt<&OutcomeReward::reward_metadata>("reward_metadata"),
      dflt<&OutcomeReward::annotation>("annotation"),
  };
  static constexpr records::RecordDesc kDesc{"OutcomeReward", kFields};
  return kDesc;
}

}  // namespace tracing
