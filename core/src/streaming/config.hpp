// The settings of the job streamer: which streams it polls, which events,
// metric points and timeline entries it keeps, what share of events it
// samples, how long it waits between rounds, whether it drops repeated
// messages and how many events one poll may return. Pure; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace streaming {

using Json = nlohmann::json;

class StreamType {
 public:
  enum Value : std::uint8_t { Status, Events, Metrics, Timeline };

  constexpr StreamType(Value v) noexcept : value_(v) {}  // NOLINT: implicit on purpose

  // Exactly "status", "events", "metrics" or "timeline".
  static std::optional<StreamType> from_text(std::string_view text) noexcept;
  std::string_view text() const noexcept;
  constexpr Value value() const noexcept { return value_; }

  friend constexpr bool operator==(StreamType a, StreamType b) noexcept { return a.value_ == b.value_; }

 private:
  Value value_;
};

struct StreamConfig {
  // Bit i set: StreamType i is polled (the status stream is polled anyway).
  std::uint8_t enabled_streams = 0;
  // An absent set filters nothing; a present empty include/level/name/phase
  // set lets nothing pass; a present empty exclude set excludes nothing.
  std::optional<std::set<std::string>> include_event_types;
  std::optional<std::set<std::string>> exclude_event_types;
  std::optional<std::set<std::string>> event_levels;
  std::optional<std::set<std::string>> metric_names;
  std::optional<std::set<std::string>> metric_phases;
  std::optional<std::set<std::string>> timeline_phases;
  double sample_rate = 1.0;
  double poll_interval_secs = 2.0;
  bool deduplicate = true;
  std::optional<std::size_t> max_events_per_poll;

  // The presets.
  static StreamConfig with_default_filters();
  static StreamConfig defaults();  // StreamConfig::default
  static StreamConfig all();
  static StreamConfig minimal();
  static StreamConfig errors_only();
  static StreamConfig metrics_only();

  // Builder-style setters.
  StreamConfig& enable_stream(StreamType t) noexcept;
  StreamConfig& disable_stream(StreamType t) noexcept;
  StreamConfig& include_event_type(std::string type);
  StreamConfig& exclude_event_type(std::string type);
  StreamConfig& with_levels(const std::vector<std::string>& levels);

  bool is_stream_enabled(StreamType t) const noexcept;
  // Exclusions, inclusions, levels, then sampling by a hash of the event's
  // content (the same decision for the same event everywhere).
  bool should_include_event(const Json& event) const;
  bool should_include_metric(const Json& point) const;
  bool should_include_timeline(const Json& entry) const;
};

// SipHash-1-3 with both 64-bit key halves zero: the sampling hash (the
// same function CPython uses for bytes with PYTHONHASHSEED=0).
std::uint64_t siphash13(std::string_view bytes) noexcept;

// The sampling hash of an event: SipHash-1-3 of its compact JSON text (keys
// in byte order) followed by one 0xFF byte.
std::uint64_t event_sample_hash(const Json& event);

}  // namespace streaming
