/*
 * Builds, once and on first use, a JSON document of draft 2020-12 schemas for job events. It holds
 * a base event schema parsed from embedded text and six specific schemas generated from kSpecific;
 * each specific schema combines a $ref to the base with a constant event type and a typed data
 * object. The accessors return copies of the whole document or of one named entry.
 * merge_event_schema derives an algorithm-specific schema from one of these. It sets an id and
 * title, then merges an extension's data properties and required names into the first allOf
 * element that carries a data object.
 */
#include "orchestration/event_schemas.hpp"

#include <set>
#include <utility>

#include "json_members.hpp"
#include "json_order.hpp"
#include "json_text.hpp"
#include "text.hpp"

namespace orchestration::event_schemas {
namespace {

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// The id is kSchemaSite, then "/schemas/events/", then the file name.
std::string schema_id(std::string_view file) {
  return std::string(kSchemaSite) + "/schemas/events/" + std::string(file);
}

// The base job event's schema, less its "$id" and "$schema".
constexpr std::string_view kBase = R"json({
  "title": "BaseJobEvent",
  "description": "Base event structure for all job-related events",
  "type": "object",
  "additionalProperties": false,
  "required": ["job_id", "seq", "ts", "type", "level", "message"],
  "properties": {
    "job_id": {"type": "string", "description": "Unique identifier for the job"},
    "seq": {"type": "integer", "minimum": 0, "description": "Monotonically increasing sequence number within a job"},
    "ts": {"type": "string", "format": "date-time", "description": "ISO 8601 timestamp of when the event occurred"},
    "type": {"type": "string",
             "description": "Event type identifier (e.g., 'job.started', 'gepa:candidate.evaluated')"},
    "level": {"type": "string", "enum": ["info", "warn", "error"], "description": "Event severity level"},
    "message": {"type": "string", "description": "Human-readable event description"},
    "data": {"type": "object", "additionalProperties": true, "description": "Event-specific payload data"},
    "run_id": {"type": ["string", "null"], "description": "Optional run identifier for grouping related events"}
  }
})json";

// One payload property of a specific event: its JSON type, "?" after it
// for "or null", or the allowed strings of an enumeration.
struct Property {
  std::string_view name;
  std::string_view type;
  // A non-empty allowed list overrides type, which the table then leaves empty.
  std::initializer_list<std::string_view> allowed = {};
};

// event_type is both the constant the event's "type" must equal and the key in BASE_EVENT_SCHEMAS.
// named_entry is the schema's separate top-level key. required lists the data keys that must be
// present.
struct Specific {
  std::string_view event_type;
  std::string_view named_entry;
  std::string_view file;
  std::string_view title;
  std::string_view description;
  std::initializer_list<Property> data;
  std::initializer_list<std::string_view> required;
};

const Specific kSpecific[] = {
    {"candidate.added", "CANDIDATE_ADDED_EVENT_SCHEMA", "candidate-added.json", "CandidateAddedEvent",
     "Event emitted when a new candidate is created",
     {{"candidate_id", "string"}, {"generation", "integer"}, {"mutation_type", "string"}, {"parent_id", "string?"},
      {"status", "", {"in_progress"}}, {"version_id", "string"}},
     {"candidate_id", "status"}},
    {"candidate.completed", "CANDIDATE_COMPLETED_EVENT_SCHEMA", "candidate-completed.json", "CandidateCompletedEvent",
     "Event emitted when a candidate lifecycle is complete",
     {{"candidate_id", "string"}, {"status", "", {"completed", "rejected", "accepted"}}},
     {"candidate_id", "status"}},
    {"candidate.evaluated", "CANDIDATE_EVALUATED_EVENT_SCHEMA", "candidate-evaluated.json", "CandidateEvaluatedEvent",
     "Event emitted when a candidate has been evaluated",
     {{"candidate_id", "string"}, {"generation", "integer"}, {"is_pareto", "boolean"}, {"mutation_type", "string"},
      {"parent_id", "string?"}, {"reward", "number"}, {"status", "", {"completed", "failed"}}, {"version_id", "string"}},
     {"candidate_id", "reward"}},
    {"job.completed", "JOB_COMPLETED_EVENT_SCHEMA", "job-completed.json", "JobCompletedEvent",
     "Event emitted when a job completes successfully",
     {{"best_candidate_id", "string?"}, {"best_reward", "number?"}, {"duration_s", "number?"},
      {"status", "", {"completed"}}, {"total_candidates", "integer"}, {"total_cost_usd", "number?"}},
     {}},
    {"job.failed", "JOB_FAILED_EVENT_SCHEMA", "job-failed.json", "JobFailedEvent", "Event emitted when a job fails",
     {{"error", "string"}, {"error_type", "string"}, {"status", "", {"failed"}}},
     {}},
    {"job.started", "JOB_STARTED_EVENT_SCHEMA", "job-started.json", "JobStartedEvent",
     "Event emitted when a job starts execution",
     {{"algorithm", "string"}, {"job_type", "string"}, {"status", "", {"in_progress"}}},
     {}},
};

// For example, {"parent_id","string?"} gives {"type":["string","null"]} and a status allowing only
// "completed" gives {"type":"string","enum":["completed"]}.
Json property_schema(const Property& p) {
  Json out = Json::object();
  if (p.allowed.size() != 0) {
    out["type"] = "string";
    Json values = Json::array();
    for (std::string_view v : p.allowed) values.push_back(std::string(v));
    out["enum"] = std::move(values);
  } else if (p.type.ends_with('?')) {
    out["type"] = Json::array({std::string(p.type.substr(0, p.type.size() - 1)), "null"});
  } else {
    out["type"] = std::string(p.type);
  }
  return out;
}

// A data "required" is written only when the list is non-empty, so none of the three job events
// has one. job.failed alone also pins level to "error". The "$ref" is relative and resolves
// against the schema's own $id.
Json specific_schema(const Specific& s) {
  Json data = {{"type", "object"}, {"properties", Json::object()}};
  for (const Property& p : s.data) data["properties"][std::string(p.name)] = property_schema(p);
  if (s.required.size() != 0) {
    Json required = Json::array();
    for (std::string_view r : s.required) required.push_back(std::string(r));
    data["required"] = std::move(required);
  }
  Json props = {{"type", {{"const", std::string(s.event_type)}}}, {"data", std::move(data)}};
  if (s.event_type == "job.failed") props["level"] = {{"const", "error"}};
  Json out = Json::object();
  out["$id"] = schema_id(s.file);
  out["$schema"] = std::string(kMetaSchema);
  out["title"] = std::string(s.title);
  out["description"] = std::string(s.description);
  out["allOf"] = Json::array({Json{{"$ref", "base-job-event.json"}}, Json{{"properties", std::move(props)}}});
  return out;
}

// The document: the seven schemas under "BASE_EVENT_SCHEMAS" and each
// under its own name too.
const Json& document() {
  // The function-local static is initialized once, thread-safely, on first call. If the embedded
  // base text fails to parse or is not an object, the whole document is an empty object and every
  // lookup finds nothing.
  static const Json doc = [] {
    auto base = json_text::parse(kBase);
    if (!base || !base->is_object()) return Json::object();
    (*base)["$id"] = schema_id("base-job-event.json");
    (*base)["$schema"] = std::string(kMetaSchema);
    Json out = Json::object();
    // The copy is stored before base is moved into the table; reversing the two steps would store
    // a moved-from value.
    out["BASE_JOB_EVENT_SCHEMA"] = *base;
    Json table = Json::object();
    table["base"] = std::move(*base);
    for (const Specific& s : kSpecific) {
      Json schema = specific_schema(s);
      // Each schema is copied under its named entry and then moved into the table, so each exists
      // twice.
      out[std::string(s.named_entry)] = schema;
      table[std::string(s.event_type)] = std::move(schema);
    }
    out["BASE_EVENT_SCHEMAS"] = std::move(table);
    return out;
  }();
  return doc;
}

// "candidate.new_best" -> "CandidateNew_best": split at "." and white space,
// empty pieces dropped, each piece's first character upper-cased.
std::string title_words(std::string_view event_type) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::size_t first = 1;
    while (first < word.size() && (static_cast<unsigned char>(word[first]) & 0xC0) == 0x80) ++first;
    out += text::to_upper(std::string_view(word).substr(0, first));
    out.append(word, first);
    word.clear();
  };
  std::size_t i = 0;
  while (i < event_type.size()) {
    const char c = event_type[i];
    if (c == '.') {
      flush();
      ++i;
      continue;
    }
    const std::string_view rest = event_type.substr(i);
    const std::string_view trimmed = text::trim_start(rest);
    // When trimming shortens the rest, the whole whitespace run is skipped at once and ends the
    // current word.
    if (trimmed.size() != rest.size()) {
      flush();
      i += rest.size() - trimmed.size();
      continue;
    }
    word += c;
    ++i;
  }
  flush();
  return out;
}

}  // namespace

Json base_event_schemas() { return document(); }

// Only top-level keys match, for example "BASE_EVENT_SCHEMAS" or "JOB_FAILED_EVENT_SCHEMA". Event
// types such as "job.failed" exist only inside the table, and unknown names give none.
std::optional<Json> get_base_schema(std::string_view name) {
  const Json* entry = json_members::member(document(), name);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

Json base_job_event_schema() {
  auto entry = get_base_schema("BASE_JOB_EVENT_SCHEMA");
  // The empty object appears only when the embedded base text did not parse.
  return entry ? std::move(*entry) : Json::object();
}

Json merge_event_schema(const Json& base, const Json& extension, std::string_view algorithm,
                        std::string_view event_type) {
  Json out = base;
  // A non-object base comes back unchanged, without a new id or title.
  if (!out.is_object()) return out;
  std::string file(event_type);
  for (char& c : file)
    if (c == '.') c = '-';
  // For example, algorithm "gepa" and event "candidate.new_best" give an id ending in
  // "/schemas/events/gepa/candidate-new_best.json" and the title "GEPA" + "CandidateNew_best" +
  // "Event".
  out["$id"] = std::string(kSchemaSite) + "/schemas/events/" + std::string(algorithm) + "/" + file + ".json";
  out["title"] = text::to_upper(algorithm) + title_words(event_type) + "Event";
  const bool ext_object = extension.is_object();
  if (const Json* description = json_members::member(extension, "description")) out["description"] = *description;

  auto all_of = out.find("allOf");
  // A schema without an allOf array, such as the base job schema, only gets its id, title and
  // description replaced.
  if (all_of == out.end() || !all_of->is_array()) return out;
  for (Json& element : *all_of) {
    if (!element.is_object() || element.empty()) continue;
    auto props = element.find("properties");
    if (props == element.end() || !props->is_object() || props->empty()) continue;
    auto data = props->find("data");
    if (data == props->end() || !data->is_object()) continue;

    // A missing properties object is created. If one exists but is not an object, the extension's
    // properties are skipped. Extension properties overwrite same-named ones.
    if (!data->contains("properties")) (*data)["properties"] = Json::object();
    Json& data_props = (*data)["properties"];
    const Json* ext_props = json_members::member(extension, "properties");
    if (ext_object && data_props.is_object() && ext_props && ext_props->is_object()) {
      for (const auto& [k, v] : ext_props->items()) data_props[k] = v;
    }
    const Json* ext_required = json_members::member(extension, "required");
    if (ext_object && ext_required && ext_required->is_array()) {
      if (!data->contains("required")) (*data)["required"] = Json::array();
      Json& required = (*data)["required"];
      if (required.is_array()) {
        // Integers and floats are kept apart here (1 is not 1.0); a name
        // holding NaN equals nothing and is always added.
        std::set<Json, json_order::Less<json_order::Numbers::kinds_apart>> present;
        // The existing names are seeded first, so a name that is already required, or repeated
        // within the extension, is appended once, and the original order is kept.
        for (const Json& have : required)
          if (json_order::equals_itself(have)) present.insert(have);
        for (const Json& name : *ext_required)
          if (!json_order::equals_itself(name) || present.insert(name).second) required.push_back(name);
      }
    }
    // Only the first element with a data object is changed.
    break;
  }
  return out;
}

}  // namespace orchestration::event_schemas
