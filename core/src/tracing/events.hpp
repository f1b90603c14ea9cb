// Tracing events: an LLM call, a step of an environment or a step of the
// runtime acting on it. `TracingEvent` is their union, internally tagged by
// "event_type"; every kind carries the base fields flat in its own object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records.hpp"
#include "tracing/json_map.hpp"
#include "tracing/llm.hpp"
#include "tracing/time_record.hpp"

namespace tracing {

// The fields every kind carries. `event_metadata` is optional, so an absent value and an empty
// list stay distinct and compare unequal.
struct BaseEventFields {
  std::string system_instance_id;
  TimeRecord time_record;
  JsonMap metadata;
  std::optional<JsonList> event_metadata;

  bool operator==(const BaseEventFields&) const = default;
};

// Only `model_name` is a plain value; every other field may be absent. Token counts and latency
// are 32-bit, and the cost is in US dollars.
struct LMCAISEvent {
  BaseEventFields base;
  std::string model_name;
  std::optional<std::string> provider;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> total_tokens;
  std::optional<double> cost_usd;
  std::optional<std::int32_t> latency_ms;
  std::optional<std::string> span_id;
  std::optional<std::string> trace_id;
  std::optional<std::vector<LLMCallRecord>> call_records;
  std::optional<Json> system_state_before;
  std::optional<Json> system_state_after;

  bool operator==(const LMCAISEvent&) const = default;
};

// `reward`, `terminated` and `truncated` have defaults, so a default-constructed event, as the
// tagged reader makes before filling it, is fully defined.
struct EnvironmentEvent {
  BaseEventFields base;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::optional<Json> system_state_before;
  std::optional<Json> system_state_after;

  bool operator==(const EnvironmentEvent&) const = default;
};

// `actions` is a plain vector, so an event with no actions holds an empty list rather than an
// absent one.
struct RuntimeEvent {
  BaseEventFields base;
  std::vector<std::int32_t> actions;

  bool operator==(const RuntimeEvent&) const = default;
};

// The alternative order fixes the tag: 0 is "cais", 1 is "environment", 2 is "runtime". It has to
// match `kTags` in events.cpp.
struct TracingEvent {
  std::variant<LMCAISEvent, EnvironmentEvent, RuntimeEvent> value;

  // "cais", "environment" or "runtime".
  std::string_view tag() const noexcept;
  // Returns the `base` of whichever alternative is active. The reference lives only as long as
  // this event holds that alternative.
  const BaseEventFields& base() const noexcept;

  bool operator==(const TracingEvent&) const = default;
};

// These overloads are told apart by pointer type alone, and no object is needed to call them.
const records::RecordDesc& record_desc(const BaseEventFields*);
const records::RecordDesc& record_desc(const LMCAISEvent*);
const records::RecordDesc& record_desc(const EnvironmentEvent*);
const records::RecordDesc& record_desc(const RuntimeEvent*);

// The tagged reader and writer.
bool read_tracing_event(const Json& v, TracingEvent& out, std::string& error);
void write_tracing_event(records::Sink& s, const TracingEvent& e);

}  // namespace tracing

namespace records {

// Value reads and writes go through the tagged functions. The text and source readers are handed
// to `records::detail` helpers.
template <>
struct Codec<tracing::TracingEvent> {
  static bool read(const Json& v, tracing::TracingEvent& out, std::string& e) {
    return tracing::read_tracing_event(v, out, e);
  }
  static bool read_text(json_text::Cursor& c, tracing::TracingEvent& out) {
    return detail::read_text_via_value(c, out);
  }
  static bool read_source(Source& src, tracing::TracingEvent& out, std::string& e) {
    return detail::read_source_via_json(src, out, e);
  }
  static void write(Sink& s, const tracing::TracingEvent& v) { tracing::write_tracing_event(s, v); }
};

}  // namespace records
