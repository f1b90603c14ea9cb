// A traced session and its time steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"
#include "tracing/events.hpp"
#include "tracing/json_map.hpp"
#include "tracing/messages.hpp"
#include "tracing/timestamp.hpp"

namespace tracing {

struct SessionTimeStep {
  std::string step_id;
  std::int32_t step_index = 0;
  // Absent from the input: the moment of reading.
  UtcTimestamp timestamp = UtcTimestamp::now();
  std::optional<std::int32_t> turn_number;
  std::vector<TracingEvent> events;
  std::vector<MarkovBlanketMessage> markov_blanket_messages;
  JsonMap step_metadata;
  std::optional<UtcTimestamp> completed_at;

  static SessionTimeStep make(std::string step_id, std::int32_t step_index);
  // Marks the step ended now.
  void complete() { completed_at = UtcTimestamp::now(); }

  bool operator==(const SessionTimeStep&) const = default;
};

struct SessionTrace {
  std::string session_id;
  // Absent from the input: the moment of reading.
  UtcTimestamp created_at = UtcTimestamp::now();
  std::vector<SessionTimeStep> session_time_steps;
  std::vector<TracingEvent> event_history;
  std::vector<MarkovBlanketMessage> markov_blanket_message_history;
  JsonMap metadata;

  static SessionTrace make(std::string session_id);

  bool operator==(const SessionTrace&) const = default;
};

const records::RecordDesc& record_desc(const SessionTimeStep*);
const records::RecordDesc& record_desc(const SessionTrace*);

}  // namespace tracing
