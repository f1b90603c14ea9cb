// Job events under their many backend type names mapped onto a small
// canonical vocabulary (six job kinds, three candidate kinds) with the base
// fields filled in, and the check of a raw event against the base
// job-event rules. Neither fails: an unusable event gives no result, and
// problems are listed in the check's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/base_events.hpp"
#include "records.hpp"

namespace orchestration::job_events {

using Json = nlohmann::json;

// The base fields of a job event, then what the canonical type implies.
struct ParsedJobEvent {
  BaseJobEvent base;
  std::optional<std::string> status;
  std::optional<std::string> candidate_id;
  std::string event_kind;
};
const records::RecordDesc& record_desc(const ParsedJobEvent*);

struct ValidationError {
  std::string path;
  std::string message;
  std::optional<std::string> schema_path;
};
const records::RecordDesc& record_desc(const ValidationError*);

struct ValidationResult {
  bool valid = true;
  std::vector<ValidationError> errors;
  std::optional<std::string> event_type;
};
const records::RecordDesc& record_desc(const ValidationResult*);

// The canonical event, or none when the type is missing, empty or matches
// no known type (exactly, or as a plain suffix). A missing time is now.
std::optional<ParsedJobEvent> parse_job_event(const Json& event, std::optional<std::string_view> job_id);

ValidationResult validate_base_event(const Json& event);

// "Expected {}, got {}" for a value that is not of the named JSON type
// ("string", "number", "integer", "boolean", "object"; any other name
// passes everything).
std::optional<ValidationError> validate_field_type(const Json& value, std::string_view expected,
                                                   std::string_view field);

}  // namespace orchestration::job_events
