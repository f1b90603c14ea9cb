// The relaxed RFC 3339 reader of trace timestamps (stored rows, payloads):
// an accepted text must write out in UTC and read back as the same moment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tracing/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tracing::parse_rfc3339(text);
  if (!t) return 0;
  for (const std::string& written : {tracing::format_rfc3339(*t), tracing::format_rfc3339_offset(*t)}) {
    auto back = tracing::parse_rfc3339(written);
    if (!back || !(*back == *t)) __builtin_trap();
  }
  return 0;
}
