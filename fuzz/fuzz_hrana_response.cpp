// The reader of a libSQL server's pipeline answer: outside input.
// Input: one byte choosing the batch's shape (its high bit: a transaction
// framed by BEGIN / COMMIT / ROLLBACK), one byte the number of statements,
// then the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json_text.hpp"
#include "tracing/hrana.hpp"

namespace {

using json_text::Json;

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

// A run the reader accepts keeps each statement whole: as many columns and
// rows as a reading of the whole value finds (the reader refuses repeated
// keys, so nothing is left to which of two values counts), every row as
// wide as the columns.
bool kept_whole(const std::vector<tracing::db::StmtResult>& got, std::string_view body,
                const tracing::db::hrana::BatchShape& shape) {
  auto doc = json_text::parse(body);
  if (!doc) return false;
  const Json* steps = &doc.value();
  for (const char* key : {"results", "", "response", "result", "step_results"}) {
    if (*key == '\0') {
      if (!steps->is_array() || steps->empty()) return false;
      steps = &(*steps)[0];
    } else {
      if (!steps->is_object() || !steps->contains(key)) return false;
      steps = &(*steps)[key];
    }
  }
  if (!steps->is_array() || steps->size() < shape.first() + got.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Json& step = (*steps)[shape.first() + i];
    if (!step.is_object() || !step.contains("cols") || !step.contains("rows")) return false;
    if (got[i].columns.size() != step["cols"].size() || got[i].rows.size() != step["rows"].size()) return false;
    for (const auto& row : got[i].rows)
      if (row.size() != got[i].columns.size()) return false;
  }
  return true;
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
  if (r && !kept_whole(*r, body, shape)) __builtin_trap();
  return 0;
}
