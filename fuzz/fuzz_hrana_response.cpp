// The reader of a libSQL server's pipeline answer: outside input.
// Input: one byte choosing the batch's shape (its high bit: a transaction
// framed by BEGIN / COMMIT / ROLLBACK), one byte the number of statements,
// then the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_text.hpp"
#include "tracing/hrana.hpp"

namespace {

// Whether the answer's batch ran its COMMIT: a result and no error at that
// step. A run the reader accepts must have been committed.
bool committed(std::string_view body, const tracing::db::hrana::BatchShape& shape) {
  auto doc = json_text::parse(body);
  if (!doc) return false;
  const auto& v = doc.value();
  if (!v.is_object() || !v.contains("results") || !v["results"].is_array() || v["results"].empty()) return false;
  const auto& first = v["results"][0];
  if (!first.is_object() || !first.contains("response") || !first["response"].is_object()) return false;
  const auto& response = first["response"];
  if (!response.contains("result") || !response["result"].is_object()) return false;
  const auto& result = response["result"];
  const std::size_t at = shape.commit_step();
  if (!result.contains("step_results") || !result["step_results"].is_array() || !result.contains("step_errors") ||
      !result["step_errors"].is_array() || result["step_results"].size() <= at ||
      result["step_errors"].size() <= at) {
    return false;
  }
  return !result["step_results"][at].is_null() && result["step_errors"][at].is_null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tracing::db::hrana::BatchShape shape;
  shape.atomic = (data[0] & 0x80) != 0;
  shape.count = data[1] % 4;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = tracing::db::hrana::read_pipeline(body, shape);
  if (r && r->size() != shape.count) __builtin_trap();
  if (r && shape.atomic && !committed(body, shape)) __builtin_trap();
  return 0;
}
