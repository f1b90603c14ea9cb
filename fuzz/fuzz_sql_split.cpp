// The splitter that finds the first statement of a caller's query (and
// refuses trailing statements): any text, never a crash or a hang, and the
// first statement is always a prefix of the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tracing/database.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const auto split = tracing::db::split_first_statement(sql);
  if (split.first.data() != sql.data() || split.first.size() > sql.size()) __builtin_trap();
  if (split.trailing && split.first.size() == sql.size()) __builtin_trap();
  return 0;
}
