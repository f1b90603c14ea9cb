/*
 * Builds the current TimeRecord from the system clock, truncated to whole milliseconds, and
 * supplies the record description that lists its two fields by name.
 */
#include "tracing/time_record.hpp"

#include "tracing/timestamp.hpp"

namespace tracing {

TimeRecord TimeRecord::now() noexcept {
  const UtcTimestamp t = UtcTimestamp::now();
  // A leap second's extra second is not a new millisecond.
  const std::uint32_t nanos = t.nanos >= 1'000'000'000 ? 999'999'999 : t.nanos;
  // For example, 5 s and 123'456'789 ns give 5123 ms, so event_time is 5.123.
  const std::int64_t millis = t.seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
  return TimeRecord{static_cast<double>(millis) / 1000.0, std::nullopt};
}

const records::RecordDesc& record_desc(const TimeRecord*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&TimeRecord::event_time>("event_time"),
      records::dflt<&TimeRecord::message_time>("message_time"),
  };
  static constexpr records::RecordDesc kDesc{"TimeRecord", kFields};
  return kDesc;
}

}  // namespace tracing
