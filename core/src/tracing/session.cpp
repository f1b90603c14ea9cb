/*
 * Gives the two session records named constructors and builds their field descriptors. make sets
 * only the identifying members. Timestamps are left at the moment of construction, and every list
 * and map is left empty. Each descriptor is a static constexpr table of member pointers and names,
 * built once.
 */
#include "tracing/session.hpp"

namespace tracing {

using records::dflt;

// step_index is stored as given; nothing here checks it against the step's position in any list.
SessionTimeStep SessionTimeStep::make(std::string step_id, std::int32_t step_index) {
  SessionTimeStep s;
  s.step_id = std::move(step_id);
  s.step_index = step_index;
  return s;
}

// created_at is taken from its member default, the moment this runs.
SessionTrace SessionTrace::make(std::string session_id) {
  SessionTrace t;
  t.session_id = std::move(session_id);
  return t;
}

const records::RecordDesc& record_desc(const SessionTimeStep*) {
  using S = SessionTimeStep;
  static constexpr records::FieldDesc kFields[] = {
      dflt<&S::step_id>("step_id"),
      dflt<&S::step_index>("step_index"),
      dflt<&S::timestamp>("timestamp"),
      dflt<&S::turn_number>("turn_number"),
      dflt<&S::events>("events"),
      dflt<&S::markov_blanket_messages>("markov_blanket_messages"),
      dflt<&S::step_metadata>("step_metadata"),
      dflt<&S::completed_at>("completed_at"),
  };
  static constexpr records::RecordDesc kDesc{"SessionTimeStep", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const SessionTrace*) {
  using T = SessionTrace;
  static constexpr records::FieldDesc kFields[] = {
      dflt<&T::session_id>("session_id"),
      dflt<&T::created_at>("created_at"),
      dflt<&T::session_time_steps>("session_time_steps"),
      dflt<&T::event_history>("event_history"),
      dflt<&T::markov_blanket_message_history>("markov_blanket_message_history"),
      dflt<&T::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"SessionTrace", kFields};
  return kDesc;
}

}  // namespace tracing
