// The reader of a libSQL server's pipeline answer: outside input.
// Input: one byte choosing the batch's shape (its high bit: a transaction
// framed by BEGIN / COMMIT / ROLLBACK; otherwise the step of the first
// statement), one byte the number of statements, then the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tracing/hrana.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tracing::db::hrana::BatchShape shape;
  shape.atomic = (data[0] & 0x80) != 0;
  shape.first = shape.atomic ? 1 : data[0] % 3;
  shape.count = data[1] % 4;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = tracing::db::hrana::read_pipeline(body, shape);
  if (r && r->size() != shape.count) __builtin_trap();
  return 0;
}
