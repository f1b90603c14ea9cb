// The Hrana-over-HTTP encoding: pipeline bodies out, answers in.
#include "tracing/hrana.hpp"

#include <sodium.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "json_text.hpp"
#include "records.hpp"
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

namespace {

// The answer is read as it streams by, keeping only what the run needs:
// the values of its statements' rows, one error text per step, and the
// shape facts checked afterwards. Nothing else becomes a JSON value, so
// however the server pads or misshapes its answer, the memory it costs
// stays a small multiple of its size; what does not belong to the run is
// skipped without being kept.

const char* const kUnspecified = "the server reported an unspecified error";

// SQLite's largest possible number of result columns.
constexpr std::size_t kMaxColumns = 32767;

// The first fault of one statement's result, in the order a reading of the
// whole value would meet it: its own shape and its columns first, then its
// rows in order.
enum class Fault { None, Statement, Value };

// An error the server reported, in its own words: escaped, they can neither
// drive a terminal nor start a line of their own where the error is printed.
TracingError server_error(std::string_view said) {
  std::string text;
  records::append_control_escaped(text, said);
  return TracingError::database(std::move(text));
}

// One step of the batch as the answer gives it.
struct StepRead {
  bool null = true;
  Fault fault = Fault::None;
  StmtResult result;
};

// The first element of "results": the answer to the batch.
struct BatchAnswer {
  std::optional<std::string> type;
  std::string error = kUnspecified;
  // Found under "response"."result" only: they tell that both were objects.
  bool results_array = false;
  bool errors_array = false;
  std::size_t results_count = 0;
  std::size_t errors_count = 0;
  std::vector<StepRead> steps;
  std::vector<std::optional<std::string>> errors;  // absent for a null
};

class AnswerReader {
 public:
  AnswerReader(std::string_view body, const BatchShape& shape) : c_(body), shape_(shape) {}

  TracingResult<std::vector<StmtResult>> read() {
    auto bad = [] { return err(TracingError::database("malformed answer from the database server")); };
    bool results_seen = false;
    std::size_t results_count = 0;
    if (c_.peek_token() != '{') return bad();
    const bool read_ok = members([&](std::string_view key) {
      if (key != "results") return c_.skip_value();
      if (!once(results_seen)) return c_.skip_value();
      if (c_.peek_token() != '[') return c_.skip_value();
      return elements([&] {
        // One answer per request sent (the batch, then the close); only the
        // batch's is read.
        return results_count++ == 0 ? read_batch_answer() : c_.skip_value();
      });
    });
    if (!read_ok || !c_.expect_end() || repeated_) return bad();
    if (results_count == 0) return bad();

    BatchAnswer& a = batch_;
    if (!a.type) return bad();
    if (*a.type == "error") return err(server_error(a.error));
    if (*a.type != "ok") return bad();
    const std::size_t steps = shape_.steps();
    if (!a.results_array || !a.errors_array || a.results_count != steps || a.errors_count != steps) return bad();
    // The first failure among all the steps, the frame's included: a COMMIT
    // the server refused (busy, full, I/O) leaves nothing of the batch.
    for (const auto& e : a.errors) {
      if (e) return err(server_error(*e));
    }
    if (shape_.atomic && a.steps[shape_.commit_step()].null) {
      return err(TracingError::database("the server skipped the commit of the batch"));
    }
    std::vector<StmtResult> out;
    out.reserve(shape_.count);
    for (std::size_t i = shape_.first(); i < shape_.commit_step(); ++i) {
      StepRead& step = a.steps[i];
      if (step.null) return err(TracingError::database("the server skipped a statement of the batch"));
      if (step.fault == Fault::Statement) {
        return err(TracingError::database("malformed statement result in the server's answer"));
      }
      if (step.fault == Fault::Value) return err(TracingError::database("malformed value in the server's answer"));
      out.push_back(std::move(step.result));
    }
    return out;
  }

 private:
  // The members of the object at the cursor, each handed to `f` with its
  // key, which `f` must look at before reading on; `f` reads or skips the
  // member's value. False on a failure of the text.
  template <class F>
  bool members(F&& f) {
    if (!c_.begin_object()) return false;
    std::string_view key;
    json_text::TextInfo info;
    for (;;) {
      const int r = c_.next_key(key, info);
      if (r <= 0) return r == 0;
      if (!f(key)) return false;
    }
  }

  template <class F>
  bool elements(F&& f) {
    if (!c_.begin_array()) return false;
    for (;;) {
      const int r = c_.next_element();
      if (r <= 0) return r == 0;
      if (!f()) return false;
    }
  }

  // A key the answer gives twice is no answer of a libSQL server: refused.
  bool once(bool& seen) {
    if (seen) repeated_ = true;
    seen = true;
    return !repeated_;
  }

  // A string value, or absent (skipped) for anything else.
  bool string_value(std::optional<std::string>& out) {
    out.reset();
    if (c_.peek_token() != '"') return c_.skip_value();
    Json v;
    if (!c_.parse_value(v)) return false;
    out = std::move(v.get_ref<std::string&>());
    return true;
  }

  // A scalar value whole; containers are skipped and give `discarded`.
  bool scalar_value(Json& out) {
    const char c = c_.peek_token();
    if (c == '{' || c == '[') {
      out = Json(Json::value_t::discarded);
      return c_.skip_value();
    }
    return c_.parse_value(out);
  }

  // The message of an error object; anything else has none.
  bool error_text(std::string& out) {
    out = kUnspecified;
    if (c_.peek_token() != '{') return c_.skip_value();
    bool seen = false;
    return members([&](std::string_view key) {
      if (key != "message") return c_.skip_value();
      if (!once(seen)) return c_.skip_value();
      std::optional<std::string> m;
      if (!string_value(m)) return false;
      if (m) out = std::move(*m);
      return true;
    });
  }

  bool read_batch_answer() {
    BatchAnswer& a = batch_;
    if (c_.peek_token() != '{') return c_.skip_value();
    bool type_seen = false, error_seen = false, response_seen = false;
    return members([&](std::string_view key) {
      if (key == "type") return once(type_seen) ? string_value(a.type) : c_.skip_value();
      if (key == "error") return once(error_seen) ? error_text(a.error) : c_.skip_value();
      if (key == "response") return once(response_seen) ? read_response() : c_.skip_value();
      return c_.skip_value();
    });
  }

  bool read_response() {
    if (c_.peek_token() != '{') return c_.skip_value();
    bool seen = false;
    return members([&](std::string_view key) {
      if (key != "result" || !once(seen)) return c_.skip_value();
      return read_result();
    });
  }

  bool read_result() {
    BatchAnswer& a = batch_;
    if (c_.peek_token() != '{') return c_.skip_value();
    const std::size_t steps = shape_.steps();
    bool results_seen = false, errors_seen = false;
    return members([&](std::string_view key) {
      if (key == "step_results") {
        if (!once(results_seen) || c_.peek_token() != '[') return c_.skip_value();
        a.results_array = true;
        // Steps beyond those sent are counted, never kept.
        return elements([&] {
          const std::size_t i = a.results_count++;
          if (i >= steps) return c_.skip_value();
          return read_step(i, a.steps.emplace_back());
        });
      }
      if (key == "step_errors") {
        if (!once(errors_seen) || c_.peek_token() != '[') return c_.skip_value();
        a.errors_array = true;
        return elements([&] {
          if (a.errors_count++ >= steps) return c_.skip_value();
          auto& e = a.errors.emplace_back();
          if (c_.peek_token() == 'n') return c_.skip_value();  // null, or a failure of the text
          e.emplace();
          return error_text(*e);
        });
      }
      return c_.skip_value();
    });
  }

  bool read_step(std::size_t i, StepRead& step) {
    if (c_.peek_token() == 'n') return c_.skip_value();  // null, or a failure of the text
    step.null = false;
    // What the frame's own statements returned is of no use.
    if (i < shape_.first() || i >= shape_.commit_step()) return c_.skip_value();
    return read_stmt_result(step);
  }

  bool read_stmt_result(StepRead& step) {
    if (c_.peek_token() != '{') {
      step.fault = Fault::Statement;
      return c_.skip_value();
    }
    StmtResult& out = step.result;
    // bad_shape: a statement fault whatever the rows hold ("cols" or "rows"
    // no array, a column no object, too many columns).
    bool cols_seen = false, rows_seen = false, bad_shape = false;
    // The first row found faulty on its own (not an array, a malformed
    // value), and its width; rows after it are skipped. A row's width is
    // checked against the columns as soon as they are known.
    std::optional<std::pair<Fault, std::size_t>> bad_row;
    const bool read_ok = members([&](std::string_view key) {
      if (key == "cols") {
        if (!once(cols_seen)) return c_.skip_value();
        if (c_.peek_token() != '[') {
          bad_shape = true;
          return c_.skip_value();
        }
        return elements([&] {
          if (c_.peek_token() != '{' || out.columns.size() >= kMaxColumns) {
            bad_shape = true;
            return c_.skip_value();
          }
          auto& name = out.columns.emplace_back();
          bool name_seen = false;
          return members([&](std::string_view k) {
            if (k != "name" || !once(name_seen)) return c_.skip_value();
            return string_value(name);
          });
        });
      }
      if (key == "rows") {
        if (!once(rows_seen)) return c_.skip_value();
        if (c_.peek_token() != '[') {
          bad_shape = true;
          return c_.skip_value();
        }
        // The row width, when the columns came first (no row is wider than
        // an unknown width).
        const bool width_known = cols_seen;
        const std::size_t width = width_known ? out.columns.size() : std::numeric_limits<std::size_t>::max();
        return elements([&] {
          if (bad_row || bad_shape) return c_.skip_value();
          if (c_.peek_token() != '[') {
            bad_row.emplace(Fault::Statement, 0);
            return c_.skip_value();
          }
          auto& row = out.rows.emplace_back();
          bool bad_value = false;
          std::size_t n = 0;
          if (!elements([&] {
                ++n;
                if (bad_value || n > width) return c_.skip_value();
                return read_value(row, bad_value);
              })) {
            return false;
          }
          // A result row has at least one column: an empty one is no row.
          if (n == 0 || (width_known && n != width)) {
            bad_row.emplace(Fault::Statement, n);
          } else if (bad_value) {
            bad_row.emplace(Fault::Value, n);
          } else {
            return true;
          }
          out.rows.pop_back();
          return true;
        });
      }
      return c_.skip_value();
    });
    if (!read_ok) return false;
    if (!cols_seen || !rows_seen || bad_shape) {
      step.fault = Fault::Statement;
    } else {
      const std::size_t width = out.columns.size();
      for (const auto& row : out.rows) {
        if (row.size() != width) {
          step.fault = Fault::Statement;
          break;
        }
      }
      if (step.fault == Fault::None && bad_row) {
        step.fault = bad_row->second != width ? Fault::Statement : bad_row->first;
      }
    }
    if (step.fault != Fault::None) step.result = {};
    return true;
  }

  // One value of a row, appended to it; `bad` set when it is malformed.
  bool read_value(std::vector<Value>& row, bool& bad) {
    bad = true;
    if (c_.peek_token() != '{') return c_.skip_value();
    std::optional<std::string> type;
    std::optional<std::string> b64;
    Json value(Json::value_t::discarded);
    bool has_value = false;
    bool type_seen = false, value_seen = false, b64_seen = false;
    const bool read_ok = members([&](std::string_view key) {
      if (key == "type") return once(type_seen) ? string_value(type) : c_.skip_value();
      if (key == "value") return once(value_seen) ? (has_value = true, scalar_value(value)) : c_.skip_value();
      if (key == "base64") return once(b64_seen) ? string_value(b64) : c_.skip_value();
      return c_.skip_value();
    });
    if (!read_ok) return false;
    if (!type) return true;
    const std::string& t = *type;
    if (t == "null") {
      row.emplace_back();
    } else if (t == "integer") {
      if (!has_value || !value.is_string()) return true;
      auto n = text::parse_i64(value.get_ref<const std::string&>());
      if (!n) return true;
      row.emplace_back(*n);
    } else if (t == "float") {
      if (!has_value) return true;
      if (value.is_null()) {
        row.emplace_back(std::numeric_limits<double>::quiet_NaN());  // a non-finite value
      } else if (value.is_number()) {
        row.emplace_back(value.get<double>());
      } else {
        return true;
      }
    } else if (t == "text") {
      if (!has_value || !value.is_string()) return true;
      row.emplace_back(std::move(value.get_ref<std::string&>()));
    } else if (t == "blob") {
      if (!b64) return true;
      Blob blob;
      if (!decode_base64(*b64, blob.bytes)) return true;
      row.emplace_back(std::move(blob));
    } else {
      return true;
    }
    bad = false;
    return true;
  }

  json_text::Cursor c_;
  const BatchShape& shape_;
  BatchAnswer batch_;
  bool repeated_ = false;
};

}  // namespace

TracingResult<std::vector<StmtResult>> read_pipeline(std::string_view body, const BatchShape& shape) {
  return AnswerReader(body, shape).read();
}

}  // namespace tracing::db::hrana
