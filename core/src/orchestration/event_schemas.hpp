// The wire shape of job events as built-in JSON Schemas (draft 2020-12):
// the base job event and six specific event types, built once per process
// from their tables, and the derivation of an algorithm's own event schema from a base schema
// and an extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orchestration::event_schemas {

using Json = nlohmann::json;

// What precedes "/schemas/events/" in every schema id, built in and derived.
inline constexpr std::string_view kSchemaSite = "https://orvan.example";

// Copies: of the whole document (an empty object, should it ever fail to
// parse), of one top-level entry (none when there is no such key), and of
// the "BASE_JOB_EVENT_SCHEMA" entry (an empty object when missing).
Json base_event_schemas();
std::optional<Json> get_base_schema(std::string_view name);
Json base_job_event_schema();

// A copy of `base` (returned unchanged when it is not an object) with a new
// "$id" ({site}/schemas/events/{algorithm}/{event type, "." as "-"}.json),
// a "title" ({ALGORITHM}{Event}{Type}Event), the extension's "description",
// and the extension's properties and required names merged into the data
// schema of the first "allOf" element that has one. The base's relative
// "$ref" entries are kept as they are.
Json merge_event_schema(const Json& base, const Json& extension, std::string_view algorithm,
                        std::string_view event_type);

}  // namespace orchestration::event_schemas
