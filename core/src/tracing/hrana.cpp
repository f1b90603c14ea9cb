// The Hrana-over-HTTP encoding: pipeline bodies out, answers in.
#include "tracing/hrana.hpp"

#include <sodium.h>

#include <cmath>
#include <limits>
#include <string>

#include "base64.hpp"
#include "json_text.hpp"
#include "text.hpp"

namespace tracing::db::hrana {

using Json = nlohmann::json;

std::string pipeline_url(std::string_view url) {
  std::string base;
  if (url.rfind("libsql://", 0) == 0) {
    base = "https://" + std::string(url.substr(9));
  } else {
    base = std::string(url);
  }
  // The address names the database; a query or fragment is not part of it.
  const auto cut = base.find_first_of("?#");
  if (cut != std::string::npos) base.resize(cut);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v2/pipeline";
}

namespace {

Json value_json(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Null: return Json{{"type", "null"}};
    case Arg::Kind::Integer: return Json{{"type", "integer"}, {"value", std::to_string(a.integer)}};
    case Arg::Kind::Real:
      // JSON has no NaN or infinity; SQLite stores a NaN as NULL anyway.
      if (!std::isfinite(a.real)) return Json{{"type", "null"}};
      return Json{{"type", "float"}, {"value", a.real}};
    case Arg::Kind::Text: return Json{{"type", "text"}, {"value", std::string(a.bytes)}};
    case Arg::Kind::Blob:
      return Json{{"type", "blob"}, {"base64", base64::encode(a.bytes, sodium_base64_VARIANT_ORIGINAL)}};
  }
  return Json{{"type", "null"}};
}

Json stmt_json(const Stmt& st) {
  Json args = Json::array();
  Json named = Json::array();
  for (const Arg& a : st.args) args.push_back(value_json(a));
  for (const auto& [name, a] : st.named) named.push_back(Json{{"name", std::string(name)}, {"value", value_json(a)}});
  return Json{{"sql", std::string(st.sql)}, {"args", std::move(args)}, {"named_args", std::move(named)},
              {"want_rows", true}};
}

// A transaction statement of the batch's frame.
Json control_json(std::string_view sql) { return Json{{"sql", std::string(sql)}, {"want_rows", false}}; }

Json step(Json stmt, std::optional<Json> condition) {
  Json s{{"stmt", std::move(stmt)}};
  if (condition) s["condition"] = std::move(*condition);
  return s;
}

Json ok(std::size_t i) { return Json{{"type", "ok"}, {"step", i}}; }
Json not_ok(std::size_t i) { return Json{{"type", "not"}, {"cond", ok(i)}}; }

bool decode_base64(std::string_view b64, std::vector<std::uint8_t>& out) {
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    if (auto bytes = base64::decode(b64, variant)) {
      out.assign(bytes->begin(), bytes->end());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string build_pipeline(std::span<const Stmt> stmts, bool atomic, BatchShape& shape) {
  shape = BatchShape{stmts.size(), atomic};
  Json steps = Json::array();
  auto after_previous = [&]() -> std::optional<Json> {
    if (steps.empty()) return std::nullopt;
    return ok(steps.size() - 1);
  };
  // BEGIN / COMMIT / ROLLBACK rather than a savepoint: older libSQL servers
  // refuse SAVEPOINT and RELEASE as unsupported statements.
  if (atomic) steps.push_back(step(control_json("BEGIN"), std::nullopt));
  for (const Stmt& st : stmts) steps.push_back(step(stmt_json(st), after_previous()));
  if (atomic) {
    steps.push_back(step(control_json("COMMIT"), after_previous()));
    steps.push_back(step(control_json("ROLLBACK"), not_ok(shape.commit_step())));
  }
  Json body{{"baton", nullptr},
            {"requests", Json::array({Json{{"type", "batch"}, {"batch", Json{{"steps", std::move(steps)}}}},
                                      Json{{"type", "close"}}})}};
  return json_text::dump_compact(body);
}

TracingResult<Value> read_value(const Json& v) {
  auto bad = [] { return err(TracingError::database("malformed value in the server's answer")); };
  if (!v.is_object()) return bad();
  const auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return bad();
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "null") return Value{};
  const auto value = v.find("value");
  if (t == "integer") {
    if (value == v.end() || !value->is_string()) return bad();
    auto n = text::parse_i64(value->get_ref<const std::string&>());
    if (!n) return bad();
    return Value{*n};
  }
  if (t == "float") {
    if (value == v.end()) return bad();
    if (value->is_null()) return Value{std::numeric_limits<double>::quiet_NaN()};  // a non-finite value
    if (!value->is_number()) return bad();
    return Value{value->get<double>()};
  }
  if (t == "text") {
    if (value == v.end() || !value->is_string()) return bad();
    return Value{value->get<std::string>()};
  }
  if (t == "blob") {
    const auto b64 = v.find("base64");
    if (b64 == v.end() || !b64->is_string()) return bad();
    Blob blob;
    if (!decode_base64(b64->get_ref<const std::string&>(), blob.bytes)) return bad();
    return Value{std::move(blob)};
  }
  return bad();
}

TracingResult<StmtResult> read_stmt_result(const Json& r) {
  auto bad = [] { return err(TracingError::database("malformed statement result in the server's answer")); };
  if (!r.is_object()) return bad();
  StmtResult out;
  const auto cols = r.find("cols");
  const auto rows = r.find("rows");
  if (cols == r.end() || !cols->is_array() || rows == r.end() || !rows->is_array()) return bad();
  for (const Json& c : *cols) {
    if (!c.is_object()) return bad();
    const auto name = c.find("name");
    if (name != c.end() && name->is_string())
      out.columns.emplace_back(name->get<std::string>());
    else
      out.columns.emplace_back(std::nullopt);
  }
  for (const Json& row : *rows) {
    if (!row.is_array() || row.size() != out.columns.size()) return bad();
    auto& values = out.rows.emplace_back();
    values.reserve(row.size());
    for (const Json& v : row) {
      auto value = read_value(v);
      if (!value) return err(std::move(value).error());
      values.push_back(std::move(value).value());
    }
  }
  return out;
}

std::string error_text(const Json& e) {
  if (e.is_object()) {
    const auto m = e.find("message");
    if (m != e.end() && m->is_string()) return m->get<std::string>();
  }
  return "the server reported an unspecified error";
}

TracingResult<std::vector<StmtResult>> read_pipeline(std::string_view body, const BatchShape& shape) {
  auto bad = [] { return err(TracingError::database("malformed answer from the database server")); };
  auto parsed = json_text::parse(body);
  if (!parsed || !parsed->is_object()) return bad();
  const Json& doc = *parsed;
  const auto results = doc.find("results");
  if (results == doc.end() || !results->is_array() || results->empty()) return bad();
  const Json& first = (*results)[0];
  if (!first.is_object()) return bad();
  const auto type = first.find("type");
  if (type == first.end() || !type->is_string()) return bad();
  if (*type == "error") return err(TracingError::database(error_text(first.value("error", Json()))));
  if (*type != "ok") return bad();
  const auto response = first.find("response");
  if (response == first.end() || !response->is_object()) return bad();
  const auto result = response->find("result");
  if (result == response->end() || !result->is_object()) return bad();
  const auto step_results = result->find("step_results");
  const auto step_errors = result->find("step_errors");
  const std::size_t steps = shape.steps();
  if (step_results == result->end() || !step_results->is_array() || step_errors == result->end() ||
      !step_errors->is_array() || step_results->size() != steps || step_errors->size() != steps) {
    return bad();
  }
  // The first failure among all the steps, the frame's included: a COMMIT
  // the server refused (busy, full, I/O) leaves nothing of the batch.
  for (std::size_t i = 0; i < steps; ++i) {
    const Json& e = (*step_errors)[i];
    if (!e.is_null()) return err(TracingError::database(error_text(e)));
  }
  if (shape.atomic && (*step_results)[shape.commit_step()].is_null()) {
    return err(TracingError::database("the server skipped the commit of the batch"));
  }
  std::vector<StmtResult> out;
  out.reserve(shape.count);
  for (std::size_t i = shape.first(); i < shape.commit_step(); ++i) {
    const Json& r = (*step_results)[i];
    if (r.is_null()) return err(TracingError::database("the server skipped a statement of the batch"));
    auto one = read_stmt_result(r);
    if (!one) return err(std::move(one).error());
    out.push_back(std::move(one).value());
  }
  return out;
}

}  // namespace tracing::db::hrana
