// libFuzzer target for the readers of streamed job events: the event parser,
// every per-category reader, the progress tracker and the candidate
// extraction over JSON text from the backend. Nothing may crash, and what
// comes out must be JSON again; the tracker's candidate count must match
// its list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_text.hpp"
#include "orchestration/event_extraction.hpp"
#include "orchestration/events.hpp"
#include "orchestration/progress_tracker.hpp"
#include "orchestration/schemas.hpp"
#include "records.hpp"

namespace {

using orchestration::EventParser;

void must_be_json(const records::Json& v) {
  if (!json_text::parse(json_text::dump_compact(v))) __builtin_trap();
}

template <class T>
void must_write(const T& record) {
  if (!json_text::parse(records::to_text(record))) __builtin_trap();
}

void read_categories(const orchestration::ParsedEvent& e) {
  must_write(EventParser::parse_baseline(e));
  must_write(EventParser::parse_candidate(e));
  must_write(EventParser::parse_frontier(e));
  must_write(EventParser::parse_progress(e));
  must_write(EventParser::parse_generation(e));
  must_write(EventParser::parse_complete(e));
  must_write(EventParser::parse_termination(e));
  must_write(EventParser::parse_usage(e));
  if (EventParser::is_terminal_event_type(e.event_type) != EventParser::terminal_status(e.event_type).has_value())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json_text::parse(text);
  if (!value) return 0;

  orchestration::ProgressTracker tracker;
  auto feed = [&](const records::Json& raw) {
    const auto e = EventParser::parse(raw);
    if (!e.data.is_object()) __builtin_trap();
    read_categories(e);
    tracker.update(e);
  };
  feed(*value);
  if (value->is_array()) {
    for (const auto& item : *value) feed(item);
  }
  if (tracker.progress().candidates_evaluated != static_cast<std::int32_t>(tracker.candidates().size()))
    __builtin_trap();
  must_be_json(tracker.state());
  must_be_json(tracker.to_summary());

  namespace x = orchestration::event_extraction;
  must_be_json(x::build_program_candidate(*value, std::nullopt, value.operator->(), value.operator->(), 1.0, 5));
  (void)x::extract_stages_from_candidate(*value, true, std::nullopt);
  (void)x::extract_program_candidate_content(*value);
  auto candidate = records::from_json<orchestration::ProgramCandidate>(*value);
  if (candidate) {
    must_write(*candidate);
    (void)candidate->prompt_summary(size);
  }
  return 0;
}
