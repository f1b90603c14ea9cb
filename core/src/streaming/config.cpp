/*
 * Builds the streamer's presets and builder setters, and decides which events, metric points and
 * timeline entries pass. Stream selection is a bitmask indexed by StreamType's value. Each filter
 * reads a string member of the item and tests it against an optional set. Event sampling hashes
 * the event's compact JSON text with SipHash-1-3 and compares the hash to sample_rate scaled to
 * the 64-bit range.
 */
#include "streaming/config.hpp"

#include <cstring>

#include "json_members.hpp"
#include "json_text.hpp"

namespace streaming {

namespace {

// Indexed by StreamType::Value, so the order must match the enum.
constexpr std::string_view kStreamNames[] = {"status", "events", "metrics", "timeline"};

// Metrics (value 2) gives 0b0100.
constexpr std::uint8_t bit(StreamType t) noexcept { return static_cast<std::uint8_t>(1u << t.value()); }
// The four bits of the four stream types.
constexpr std::uint8_t kAllStreams = 0x0F;

// A member read as text: the member when it is a JSON string, else the
// empty text (not an object, missing, another type).
std::string_view text_member(const Json& item, std::string_view key) {
  const std::string* s = json_members::string_member(item, key);
  return s ? std::string_view(*s) : std::string_view();
}

// Builds a std::string per lookup because the set's comparator takes std::string.
bool in(const std::set<std::string>& set, std::string_view value) {
  return set.find(std::string(value)) != set.end();
}

StreamConfig preset(std::uint8_t streams, double interval) {
  StreamConfig c;
  c.enabled_streams = streams;
  c.poll_interval_secs = interval;
  return c;
}

// Only called with shifts between 13 and 32, so neither shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v2 += v3;
  v1 = rotl(v1, 13) ^ v0;
  v3 = rotl(v3, 16) ^ v2;
  v0 = rotl(v0, 32);
  v2 += v1;
  v0 += v3;
  v1 = rotl(v1, 17) ^ v2;
  v3 = rotl(v3, 21) ^ v0;
  v2 = rotl(v2, 32);
}

// Reads little-endian whatever the host byte order, so hashes match across machines.
std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::optional<StreamType> StreamType::from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kStreamNames); ++i) {
    if (text == kStreamNames[i]) return StreamType(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view StreamType::text() const noexcept { return kStreamNames[value_]; }

StreamConfig StreamConfig::with_default_filters() {
  StreamConfig c = preset(kAllStreams, 2.0);
  c.exclude_event_types =
      std::set<std::string>{"sft.progress", "sft.loss", "sft.upstream.status", "internal.heartbeat"};
  return c;
}

StreamConfig StreamConfig::defaults() { return with_default_filters(); }
StreamConfig StreamConfig::all() { return preset(kAllStreams, 2.0); }
StreamConfig StreamConfig::minimal() { return preset(bit(StreamType::Status), 5.0); }

StreamConfig StreamConfig::errors_only() {
  StreamConfig c = preset(bit(StreamType::Status) | bit(StreamType::Events), 2.0);
  c.event_levels = std::set<std::string>{"error", "warning"};
  return c;
}

StreamConfig StreamConfig::metrics_only() { return preset(bit(StreamType::Status) | bit(StreamType::Metrics), 1.0); }

StreamConfig& StreamConfig::enable_stream(StreamType t) noexcept {
  enabled_streams |= bit(t);
  return *this;
}

StreamConfig& StreamConfig::disable_stream(StreamType t) noexcept {
  // The cast keeps the complemented mask within 8 bits.
  enabled_streams &= static_cast<std::uint8_t>(~bit(t));
  return *this;
}

StreamConfig& StreamConfig::include_event_type(std::string type) {
  if (!include_event_types) include_event_types.emplace();
  include_event_types->insert(std::move(type));
  return *this;
}

StreamConfig& StreamConfig::exclude_event_type(std::string type) {
  if (!exclude_event_types) exclude_event_types.emplace();
  exclude_event_types->insert(std::move(type));
  return *this;
}

// Replaces any earlier level set. An empty vector gives a present empty set, which lets no event
// pass.
StreamConfig& StreamConfig::with_levels(const std::vector<std::string>& levels) {
  event_levels = std::set<std::string>(levels.begin(), levels.end());
  return *this;
}

bool StreamConfig::is_stream_enabled(StreamType t) const noexcept { return (enabled_streams & bit(t)) != 0; }

bool StreamConfig::should_include_event(const Json& event) const {
  const std::string_view type = text_member(event, "type");
  if (exclude_event_types && in(*exclude_event_types, type)) return false;
  if (include_event_types && !in(*include_event_types, type)) return false;
  // A missing or non-string member is tested as the empty text, so a present set admits it only if
  // it holds "".
  if (event_levels && !in(*event_levels, text_member(event, "level"))) return false;
  // Also true for NaN: no hash is computed.
  if (!(sample_rate < 1.0)) return true;
  // sample_rate is scaled by 2^64: 0.25 gives 2^62, so about a quarter of hash values pass. Zero
  // or negative rates give 0, which only a hash of exactly 0 passes.
  const std::uint64_t threshold =
      sample_rate > 0.0 ? static_cast<std::uint64_t>(sample_rate * 18446744073709551616.0) : 0;
  return event_sample_hash(event) <= threshold;
}

bool StreamConfig::should_include_metric(const Json& point) const {
  if (metric_names && !in(*metric_names, text_member(point, "name"))) return false;
  if (metric_phases && !in(*metric_phases, text_member(point, "phase"))) return false;
  return true;
}

bool StreamConfig::should_include_timeline(const Json& entry) const {
  return !timeline_phases || in(*timeline_phases, text_member(entry, "phase"));
}

std::uint64_t siphash13(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // The length modulo 256 fills the top byte of the final block.
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint64_t m = load_le64(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t tail = 0;
  // The remaining 0 to 7 bytes fill the low bytes of the final block.
  for (std::size_t i = 0; i < n; ++i) tail |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  b |= tail;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  // Marks the start of the three finalization rounds that follow the single compression round per
  // block.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t event_sample_hash(const Json& event) {
  std::string bytes = json_text::dump_compact(event);
  // The trailing byte is part of the hashed input, so the hash differs from that of the bare JSON
  // text.
  bytes.push_back('\xFF');
  return siphash13(bytes);
}

}  // namespace streaming
