// libFuzzer target for the readers of backend answers about jobs: the job
// status answer, the event page and the raw create request. Any input must
// be read or refused without a crash, and what is read must hold together:
// the written result is JSON again, a derived event cursor lies above every
// kept sequence number, and a canonical create body names its kind and
// wraps its configuration.
//
// Built from the parser sources only (no HTTP engine), e.g.
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Icore/src -I. \
//     fuzz/fuzz_job_status.cpp core/src/api/job_payloads.cpp core/src/api/types.cpp \
//     core/src/event_page.cpp core_types/events.cpp core/src/records.cpp core/src/json_text.cpp \
//     core/src/errors.cpp core/src/text.cpp -licuuc -licui18n -lfmt -o fuzz_job_status
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "api/job_payloads.hpp"
#include "event_page.hpp"
#include "json_text.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json_text::parse(text);
  if (!value) return 0;

  if (auto result = api::jobs::parse_prompt_learning_result(*value, "J")) {
    if (!json_text::parse(records::to_text(*result))) std::abort();
  }

  for (std::optional<std::int64_t> since : {std::optional<std::int64_t>(), std::optional<std::int64_t>(3)}) {
    const auto page = events::normalize_page(*value, since);
    if (!json_text::parse(records::to_text(page))) std::abort();
    const bool body_cursor = value->is_object() && value->contains("next_seq") &&
                             (*value)["next_seq"].is_number_integer() &&
                             !((*value)["next_seq"].is_number_unsigned() &&
                               (*value)["next_seq"].get<std::uint64_t>() >
                                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    for (const auto& e : page.events) {
      if (since && e.seq >= 0 && e.seq <= *since) std::abort();
      if (!body_cursor && e.seq >= 0 && (!page.next_seq || *page.next_seq < e.seq)) std::abort();
    }
  }

  if (auto body = api::jobs::canonicalize_raw_offline_request(*value)) {
    const auto& kind = (*body)["kind"];
    if (!kind.is_string()) std::abort();
    if (kind == "gepa_offline" || kind == "mipro_offline") {
      if (!(*body)["config"].is_object() || !(*body)["config"].contains("prompt_learning")) std::abort();
    }
  }
  return 0;
}
