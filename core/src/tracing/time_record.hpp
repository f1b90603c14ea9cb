// The timing pair carried by every tracing event and boundary message.
#pragma once

#include <cstdint>
#include <optional>

#include "records.hpp"

namespace tracing {

struct TimeRecord {
  // Seconds since the Unix epoch.
  double event_time = 0.0;
  // A caller's own integer time stamp of a message.
  std::optional<std::int64_t> message_time;

  // The current time in whole milliseconds (the rest truncated), as seconds.
  static TimeRecord now() noexcept;

  bool operator==(const TimeRecord&) const = default;
};

const records::RecordDesc& record_desc(const TimeRecord*);

}  // namespace tracing
