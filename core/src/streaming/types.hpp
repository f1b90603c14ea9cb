// One item the job streamer read (a status answer, an event, a metric point
// or a timeline entry), with the time it was made, a few members lifted out
// of the item, and the key that recognises a repeat of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records.hpp"
#include "streaming/config.hpp"

namespace streaming {

struct StreamMessage {
  StreamType stream_type = StreamType::Status;
  std::string timestamp;
  std::string job_id;
  Json data;
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> step;
  std::optional<std::string> phase;
  std::optional<std::string> event_type;
  std::optional<std::string> level;

  // An events message: `seq` as given, event type and level from the
  // event's "type" and "level" texts.
  static StreamMessage event(std::string job_id, Json event, std::int64_t seq);
  static StreamMessage timeline(std::string job_id, std::string phase, Json entry);
  // A message of `type` made now, with only the data set.
  static StreamMessage plain(StreamType type, std::string job_id, Json data);

  // "status:{status}:{timestamp}", "event:{seq}", "metric:{name}:{step}" or
  // "timeline:{phase}:{timestamp}".
  std::string key() const;
};

// `t` in UTC as RFC 3339: seconds, a fraction only when it is not zero (3,
// 6 or 9 digits, the fewest that show it exactly) and "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

}  // namespace streaming

namespace records {
// The dictionary form: nine keys in declaration order, absent values null.
template <>
struct Codec<streaming::StreamMessage> {
  static void write(Sink& s, const streaming::StreamMessage& m);
};
}  // namespace records
