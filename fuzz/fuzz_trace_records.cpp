// The trace record readers over JSON text from anywhere (a stored trace, a
// caller's payload): what they accept must write out and read back as the
// same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "records.hpp"
#include "tracing/events.hpp"
#include "tracing/llm.hpp"
#include "tracing/rewards.hpp"
#include "tracing/session.hpp"

namespace {

template <class T>
void round_trip(const records::Json& v) {
  auto first = records::from_json<T>(v);
  if (!first) return;
  const std::string text = records::to_text(*first);
  auto parsed = json_text::parse(text);
  if (!parsed) __builtin_trap();
  auto second = records::from_json<T>(*parsed);
  if (!second || !(*second == *first)) __builtin_trap();
  if (records::to_json(*first) != *parsed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json_text::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  round_trip<tracing::TracingEvent>(*v);
  round_trip<tracing::SessionTrace>(*v);
  round_trip<tracing::LLMCallRecord>(*v);
  round_trip<tracing::MarkovBlanketMessage>(*v);
  (void)records::from_json<tracing::EventReward>(*v);
  (void)records::from_json<tracing::OutcomeReward>(*v);
  return 0;
}
