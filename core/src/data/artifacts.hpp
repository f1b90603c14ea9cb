// Artifact and context-override records: what a task-app rollout produced,
// how its context was changed, and how applying each change went.
//
// The records keep what they are given: declared sizes are not compared with
// the content, digests are not verified, and override paths, names and sizes
// are not checked here (applying an override does that).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/enums.hpp"
#include "data/objectives.hpp"
#include "records.hpp"

namespace data {

using StringMap = std::map<std::string, std::string>;

// An artifact's content: a text, or a JSON object. Written without a tag; a
// JSON string always reads as text, even when it holds JSON.
struct ArtifactContent {
  using Text = std::string;
  using Structured = JsonMap;

  std::variant<Text, Structured> value;

  bool is_text() const noexcept { return value.index() == 0; }
  // Bytes of UTF-8 text, or of the object's compact JSON text.
  std::int64_t size_bytes() const;
  bool operator==(const ArtifactContent&) const = default;
};
std::string_view untagged_name(const ArtifactContent*);

struct Artifact {
  ArtifactContent content;
  std::optional<std::string> content_type;
  JsonMap metadata;
  std::optional<std::string> artifact_id;
  std::optional<std::string> trace_correlation_id;
  // As declared by the producer; may be negative.
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<JsonMap> storage;
  std::optional<std::string> created_at;
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool operator==(const Artifact&) const = default;
};

struct ArtifactBundle {
  std::vector<Artifact> artifacts;
  std::optional<std::int64_t> total_size_bytes;
  JsonMap metadata;
  bool operator==(const ArtifactBundle&) const = default;
};

struct ContextOverride {
  // File path -> file text.
  StringMap file_artifacts;
  std::optional<std::string> preflight_script;
  // Variable name -> value.
  StringMap env_vars;
  std::optional<std::string> mutation_type;
  std::optional<std::string> created_at;
  std::optional<std::string> override_id;
  std::optional<std::string> source;
  std::optional<std::int32_t> priority;
  bool operator==(const ContextOverride&) const = default;
};

struct ContextOverrideStatus {
  std::optional<std::string> override_id;
  // Also read under "status"; always written as "overall_status".
  ApplicationStatus overall_status = ApplicationStatus::APPLIED;
  std::optional<ApplicationErrorType> error_type;
  std::optional<std::string> error_message;
  std::vector<std::string> files_applied;
  std::vector<std::string> files_failed;
  std::vector<std::string> env_vars_applied;
  std::optional<bool> preflight_succeeded;
  std::optional<std::int64_t> duration_ms;
  bool operator==(const ContextOverrideStatus&) const = default;
};

const records::RecordDesc& record_desc(const Artifact*);
const records::RecordDesc& record_desc(const ArtifactBundle*);
const records::RecordDesc& record_desc(const ContextOverride*);
const records::RecordDesc& record_desc(const ContextOverrideStatus*);

}  // namespace data
