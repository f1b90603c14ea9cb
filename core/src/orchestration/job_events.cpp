/*
 * Maps raw job events from many backend type names onto a small canonical vocabulary, fills in the
 * base job-event fields, and checks a raw event against the base field rules. parse_job_event
 * lower-cases the type and resolves it through kCanonical to a canonical name. It then looks that
 * name up in kKinds for the default status and level, and for whether the event is a candidate
 * kind. validate_base_event reports every missing required field first and stops there; only when
 * all are present does it check types, the level values and the optional fields. The record_desc
 * tables describe the three result records field by field.
 */
#include "orchestration/job_events.hpp"

#include <cmath>
#include <limits>

#include "json_members.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "tracing/timestamp.hpp"

namespace orchestration::job_events {

using json_members::member;
using json_members::string_member;
using records::dflt;

// records::flat lays out the base record's fields beside status, candidate_id and event_kind
// instead of under a key of their own.
const records::RecordDesc& record_desc(const ParsedJobEvent*) {
  using P = ParsedJobEvent;
  // The table and kDesc are static constexpr, so the returned reference stays valid for the whole
  // program.
  static constexpr records::FieldDesc kFields[] = {
      records::flat<&P::base>(),
      dflt<&P::status>("status"),
      dflt<&P::candidate_id>("candidate_id"),
      dflt<&P::event_kind>("event_kind"),
  };
  static constexpr records::RecordDesc kDesc{"ParsedJobEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ValidationError*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ValidationError::path>("path"),
      dflt<&ValidationError::message>("message"),
      dflt<&ValidationError::schema_path>("schema_path"),
  };
  static constexpr records::RecordDesc kDesc{"ValidationError", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ValidationResult*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ValidationResult::valid>("valid"),
      dflt<&ValidationResult::errors>("errors"),
      dflt<&ValidationResult::event_type>("event_type"),
  };
  static constexpr records::RecordDesc kDesc{"ValidationResult", kFields};
  return kDesc;
}

namespace {

// One mapping from a lower-case raw type to its canonical type; both views point at string
// literals.
struct CanonicalRow {
  std::string_view raw;
  std::string_view canonical;
};

// Tried in this order: exactly first, then as a plain suffix.
constexpr CanonicalRow kCanonical[] = {
    {"job.started", "job.started"},
    {"job.in_progress", "job.in_progress"},
    {"job.paused", "job.paused"},
    {"job.completed", "job.completed"},
    {"job.failed", "job.failed"},
    {"job.cancelled", "job.cancelled"},
    {"learning.policy.gepa.job.started", "job.started"},
    {"learning.policy.gepa.job.completed", "job.completed"},
    {"learning.policy.gepa.job.failed", "job.failed"},
    {"learning.policy.mipro.job.started", "job.started"},
    {"learning.policy.mipro.job.completed", "job.completed"},
    {"learning.policy.mipro.job.failed", "job.failed"},
    {"learning.graph.gepa.job.started", "job.started"},
    {"learning.graph.gepa.job.completed", "job.completed"},
    {"learning.graph.gepa.job.failed", "job.failed"},
    {"eval.policy.job.started", "job.started"},
    {"eval.policy.job.completed", "job.completed"},
    {"eval.policy.job.failed", "job.failed"},
    {"eval.verifier.rlm.job.started", "job.started"},
    {"eval.verifier.rlm.job.completed", "job.completed"},
    {"eval.verifier.rlm.job.failed", "job.failed"},
    {"candidate.added", "candidate.added"},
    {"candidate.evaluated", "candidate.evaluated"},
    {"candidate.completed", "candidate.completed"},
    {"learning.policy.gepa.candidate.new_best", "candidate.evaluated"},
    {"learning.policy.gepa.candidate.evaluated", "candidate.evaluated"},
    {"learning.policy.mipro.candidate.new_best", "candidate.evaluated"},
    {"learning.graph.gepa.candidate.evaluated", "candidate.evaluated"},
};

// What a canonical type implies: status is fixed for job kinds and only a fallback for candidate
// kinds, candidate selects event_kind, and level is used when the event carries none.
struct KindRow {
  std::string_view canonical;
  std::string_view status;  // the default for candidate kinds
  bool candidate;
  std::string_view level;
};

// Each canonical value in kCanonical needs a row here, because kind_of quietly returns the
// job.started row on a miss.
constexpr KindRow kKinds[] = {
    {"job.started", "in_progress", false, "info"},       {"job.in_progress", "in_progress", false, "info"},
    {"job.paused", "paused", false, "info"},             {"job.completed", "completed", false, "info"},
    {"job.failed", "failed", false, "error"},            {"job.cancelled", "cancelled", false, "warn"},
    {"candidate.added", "in_progress", true, "info"},    {"candidate.evaluated", "completed", true, "info"},
    {"candidate.completed", "completed", true, "info"},
};

// An exact match wins whatever its row position; only then is the first row in table order whose
// raw text ends the type used. The suffix needs no dot boundary: "myjob.failed" matches no row
// exactly, then ends with "job.failed" and maps to "job.failed".
std::optional<std::string_view> canonical_type(std::string_view type) {
  for (const auto& row : kCanonical)
    if (type == row.raw) return row.canonical;
  for (const auto& row : kCanonical)
    if (type.ends_with(row.raw)) return row.canonical;
  return std::nullopt;
}

// Linear lookup by canonical name; the fallback to the first row is reached only when a canonical
// value has no row.
const KindRow& kind_of(std::string_view canonical) {
  for (const auto& row : kKinds)
    if (row.canonical == canonical) return row;
  return kKinds[0];  // every canonical type has a row
}

// Seconds since the epoch as RFC 3339 in UTC ("+00:00"); none for an
// instant outside years 0000 to 9999.
std::optional<std::string> rfc3339_from_seconds(const Json& v) {
  constexpr std::int64_t kMin = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253'402'300'799;  // 9999-12-31T23:59:59Z
  // Nanoseconds start at zero and only a positive fractional part of a float sets them.
  tracing::UtcTimestamp t;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Truncation goes toward zero: for -1.5 the whole part is -1 and the fraction -0.5, which is
    // not positive, so the time is -1 second with no nanoseconds.
    const double whole = std::trunc(d);
    if (whole < static_cast<double>(kMin) || whole > static_cast<double>(kMax)) return std::nullopt;
    t.seconds = static_cast<std::int64_t>(whole);
    const double fraction = d - whole;
    // For 1.25 the fraction is 0.25, giving 250000000 nanoseconds; the min keeps rounding from
    // reaching a full second.
    if (fraction > 0) t.nanos = static_cast<std::uint32_t>(std::min(fraction * 1e9, 999'999'999.0));
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    t.seconds = static_cast<std::int64_t>(u);
  } else {
    const auto i = v.get<std::int64_t>();
    if (i < kMin || i > kMax) return std::nullopt;
    t.seconds = i;
  }
  return tracing::format_rfc3339_offset(t);
}

// The first present key among ts, timestamp and created_at decides. A string is returned as is,
// unchecked, and an in-range number is formatted. Anything else (null, object, a number out of
// range) falls to the current time without trying later keys, so {ts: null, timestamp: "x"} gives
// now.
std::string event_time(const Json& event) {
  for (std::string_view key : {"ts", "timestamp", "created_at"}) {
    const Json* v = member(event, key);
    if (v == nullptr) continue;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) {
      if (auto text = rfc3339_from_seconds(*v)) return std::move(*text);
    }
    break;  // the first present key decides
  }
  return tracing::format_rfc3339_offset(tracing::UtcTimestamp::now());
}

// Only a JSON string counts; null, numbers and other values give no value rather than being turned
// into text.
std::optional<std::string> optional_string(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<ParsedJobEvent> parse_job_event(const Json& event, std::optional<std::string_view> job_id) {
  const std::string* raw_type = string_member(event, "type");
  if (raw_type == nullptr) return std::nullopt;
  // Matching uses the lower-cased type, so "JOB.Completed" becomes "job.completed", and the stored
  // type is the canonical name, not the raw text.
  const std::string type = text::to_lower(*raw_type);
  if (type.empty()) return std::nullopt;
  const auto canonical = canonical_type(type);
  if (!canonical) return std::nullopt;
  const KindRow& kind = kind_of(*canonical);

  ParsedJobEvent out;
  BaseJobEvent& b = out.base;
  // The event's own string job_id wins over the caller's; when neither exists, job_id keeps its
  // default.
  if (const std::string* id = string_member(event, "job_id")) {
    b.job_id = *id;
  } else if (job_id) {
    b.job_id = std::string(*job_id);
  }
  // When i64_member gives no value, seq is 0.
  b.seq = json_members::i64_member(event, "seq").value_or(0);
  b.ts = event_time(event);
  b.type = std::string(*canonical);
  const std::string* level = string_member(event, "level");
  // Level falls back to the kind's default: error for job.failed, warn for job.cancelled, info for
  // the rest.
  b.level = level ? *level : std::string(kind.level);
  const std::string* message = string_member(event, "message");
  // Without a string message the text is "Event: " plus the canonical type, e.g. "Event:
  // job.completed".
  b.message = message ? *message : "Event: " + b.type;
  const Json* data = member(event, "data");
  // data is taken as it is and may be a non-object, which is why the candidate lookups below check
  // is_object first.
  b.data = data ? *data : Json::object();
  b.run_id = optional_string(member(event, "run_id"));
  // candidate_id comes from data.candidate_id, then data.version_id, then the top-level
  // candidate_id; each must be a string to count.
  if (b.data.is_object()) {
    out.candidate_id = optional_string(member(b.data, "candidate_id"));
    if (!out.candidate_id) out.candidate_id = optional_string(member(b.data, "version_id"));
  }
  if (!out.candidate_id) out.candidate_id = optional_string(member(event, "candidate_id"));
  // Job kinds always get the table status. Candidate kinds take a string data.status, else the
  // table default; if data is not an object, status stays absent.
  if (!kind.candidate) {
    out.status = std::string(kind.status);
  } else if (b.data.is_object()) {
    out.status = optional_string(member(b.data, "status"));
    if (!out.status) out.status = std::string(kind.status);
  }
  out.event_kind = kind.candidate ? "candidate" : "job";
  return out;
}

std::optional<ValidationError> validate_field_type(const Json& value, std::string_view expected,
                                                   std::string_view field) {
  // An expected name that none of the branches matches leaves ok true, so any value passes.
  bool ok = true;
  if (expected == "string") {
    ok = value.is_string();
  } else if (expected == "number") {
    ok = value.is_number();
  } else if (expected == "integer") {
    // Signed and unsigned JSON integers pass, except an unsigned value above INT64_MAX, the same
    // limit numbers::integer applies.
    ok = value.is_number_integer() &&
         !(value.is_number_unsigned() &&
           value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  } else if (expected == "boolean") {
    ok = value.is_boolean();
  } else if (expected == "object") {
    ok = value.is_object();
  }
  if (ok) return std::nullopt;
  // The message names the expected type and appends the value's compact JSON text; schema_path is
  // always left empty.
  std::string message = "Expected ";
  message += expected;
  message += ", got ";
  json_text::append_compact(message, value);
  return ValidationError{std::string(field), std::move(message), std::nullopt};
}

ValidationResult validate_base_event(const Json& event) {
  ValidationResult out;
  // event_type is read before the object check, so it is filled in whenever type is a string.
  out.event_type = optional_string(member(event, "type"));
  // A non-object gets one error with an empty path, and no other checks run.
  if (!event.is_object()) {
    out.valid = false;
    out.errors.push_back({"", "Event must be an object", std::nullopt});
    return out;
  }
  static constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
      {"job_id", "string"}, {"seq", "integer"}, {"ts", "string"},
      {"type", "string"},   {"level", "string"}, {"message", "string"},
  };
  // Every missing field is listed before returning; the type pass below dereferences member()
  // without a null check, so it may run only when none is missing.
  for (const auto& [field, _] : kRequired) {
    if (member(event, field) == nullptr)
      out.errors.push_back({std::string(field), "Required field '" + std::string(field) + "' is missing", std::nullopt});
  }
  if (!out.errors.empty()) {
    out.valid = false;
    return out;
  }
  for (const auto& [field, type] : kRequired) {
    if (auto e = validate_field_type(*member(event, field), type, field)) out.errors.push_back(std::move(*e));
  }
  const Json& level = *member(event, "level");
  // level is also type-checked in the pass above, so a non-string level yields two errors:
  // "Expected string" and the enum error below.
  if (level.is_string()) {
    const auto& l = level.get_ref<const std::string&>();
    // The comparison is case-sensitive, so "INFO" is rejected.
    if (l != "info" && l != "warn" && l != "error")
      out.errors.push_back({"level", "Value '" + l + R"(' not in allowed values: ["info", "warn", "error"])",
                            std::nullopt});
  } else {
    out.errors.push_back({"level", "Expected string enum, got " + json_text::dump_compact(level), std::nullopt});
  }
  // data and run_id are optional: absent or null passes, and any other value must be an object or
  // a string respectively.
  for (const auto& [field, type] : {std::pair<std::string_view, std::string_view>{"data", "object"},
                                    {"run_id", "string"}}) {
    const Json* v = member(event, field);
    if (v == nullptr || v->is_null()) continue;
    if (auto e = validate_field_type(*v, type, field)) out.errors.push_back(std::move(*e));
  }
  // valid is true only when no error was collected in any pass.
  out.valid = out.errors.empty();
  return out;
}

}  // namespace orchestration::job_events
