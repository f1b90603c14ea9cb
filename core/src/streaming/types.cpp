/*
 * Builds the messages the streamer dispatches and stamps each with the current UTC time in RFC
 * 3339. It also derives the de-duplication key for each kind and writes a message as a nine-key
 * record. event and timeline start from plain and then fill in their own members.
 */
#include "streaming/types.hpp"

#include <fmt/format.h>

#include "civil_date.hpp"
#include "json_members.hpp"

namespace streaming {

namespace {

using json_members::string_member;

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so a time before the epoch borrows a second to keep
  // the fraction non-negative: -1.5 s gives secs -2 and ns 500000000.
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  // The same borrow applies to the day: secs -2 gives days -1 and sod 86398, printed as 23:59:58.
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const civil_date::Date date = civil_date::civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, sod / 3600, (sod / 60) % 60, sod % 60);
  // The fraction uses the fewest of 3, 6 or 9 digits: 500000000 ns prints ".500", 2000 ns prints
  // ".000002" and 123 ns prints ".000000123".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

StreamMessage StreamMessage::plain(StreamType type, std::string job_id, Json data) {
  StreamMessage m;
  m.stream_type = type;
  m.timestamp = now_rfc3339();
  m.job_id = std::move(job_id);
  m.data = std::move(data);
  return m;
}

StreamMessage StreamMessage::event(std::string job_id, Json event, std::int64_t seq) {
  // data is set last because event is moved into it only after its "type" and "level" have been
  // read.
  StreamMessage m = plain(StreamType::Events, std::move(job_id), Json());
  m.seq = seq;
  if (const std::string* type = string_member(event, "type")) m.event_type = *type;
  if (const std::string* level = string_member(event, "level")) m.level = *level;
  m.data = std::move(event);
  return m;
}

StreamMessage StreamMessage::timeline(std::string job_id, std::string phase, Json entry) {
  StreamMessage m = plain(StreamType::Timeline, std::move(job_id), std::move(entry));
  m.phase = std::move(phase);
  return m;
}

std::string StreamMessage::key() const {
  switch (stream_type.value()) {
    // Status and timeline keys include the creation time stamp, so two polls with the same status
    // differ unless they were made at the same printed instant. Event keys depend on seq alone and
    // metric keys on name and step, so a point seen again at the same step is dropped.
    case StreamType::Status: {
      const std::string* status = string_member(data, "status");
      return fmt::format("status:{}:{}", status ? std::string_view(*status) : "unknown", timestamp);
    }
    case StreamType::Events:
      return fmt::format("event:{}", seq.value_or(0));
    case StreamType::Metrics: {
      const std::string* name = string_member(data, "name");
      return fmt::format("metric:{}:{}", name ? std::string_view(*name) : "unknown", step.value_or(0));
    }
    case StreamType::Timeline:
      return fmt::format("timeline:{}:{}", phase ? std::string_view(*phase) : "", timestamp);
  }
  return {};
}

}  // namespace streaming

namespace records {

void Codec<streaming::StreamMessage>::write(Sink& s, const streaming::StreamMessage& m) {
  auto opt_int = [&](const std::optional<std::int64_t>& v) { v ? s.write_i64(*v) : s.write_null(); };
  auto opt_text = [&](const std::optional<std::string>& v) { v ? s.write_string(*v) : s.write_null(); };
  s.begin_object(9);
  s.write_key("stream_type");
  s.write_string(m.stream_type.text());
  s.write_key("timestamp");
  s.write_string(m.timestamp);
  s.write_key("job_id");
  s.write_string(m.job_id);
  s.write_key("data");
  s.write_json(m.data);
  s.write_key("seq");
  opt_int(m.seq);
  s.write_key("step");
  opt_int(m.step);
  s.write_key("phase");
  opt_text(m.phase);
  s.write_key("event_type");
  opt_text(m.event_type);
  s.write_key("level");
  opt_text(m.level);
  s.end_object();
}

}  // namespace records
