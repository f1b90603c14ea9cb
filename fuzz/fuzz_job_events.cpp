// libFuzzer target for job events from the backend: their canonical form,
// the base-event check and the wire records. Any input must be read or
// refused without a crash; a canonical event names a canonical type, and a
// record that reads writes out and reads back as the same dict form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "orchestration/base_events.hpp"
#include "orchestration/job_events.hpp"
#include "records.hpp"

namespace {

template <class T>
void round_trip(const records::Json& v) {
  auto first = records::from_json<T>(v);
  if (!first) return;
  auto parsed = json_text::parse(records::to_text(*first));
  if (!parsed) __builtin_trap();
  auto second = records::from_json<T>(*parsed);
  if (!second || second->to_dict_value() != first->to_dict_value()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json_text::parse(text);
  if (!value) return 0;
  namespace je = orchestration::job_events;
  if (auto e = je::parse_job_event(*value, std::string_view("fallback"))) {
    const std::string_view kind = e->event_kind;
    if (kind != "job" && kind != "candidate") __builtin_trap();
    if (e->base.type.rfind(kind == "job" ? "job." : "candidate.", 0) != 0) __builtin_trap();
    if (!json_text::parse(records::to_text(*e))) __builtin_trap();
  }
  const auto check = je::validate_base_event(*value);
  if (check.valid != check.errors.empty()) __builtin_trap();
  if (!json_text::parse(records::to_text(check))) __builtin_trap();
  round_trip<orchestration::BaseJobEvent>(*value);
  round_trip<orchestration::base_events::JobEvent>(*value);
  round_trip<orchestration::base_events::CandidateEvent>(*value);
  return 0;
}
