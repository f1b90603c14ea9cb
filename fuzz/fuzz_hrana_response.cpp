// The reader of a libSQL server's pipeline answer: outside input.
// Input: one byte choosing the batch step of the first statement, one byte
// the number of statements, then the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tracing/hrana.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t first_step = data[0] % 3;
  const std::size_t count = data[1] % 4;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = tracing::db::hrana::read_pipeline(body, first_step, count);
  if (r && r->size() != count) __builtin_trap();
  return 0;
}
