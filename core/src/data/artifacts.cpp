/*
 * Tells the record codec how the artifact and context-override records are laid out, and measures
 * an artifact's content. Each record_desc overload returns one static table. The table lists the
 * record's wire keys, marks each as required (req) or defaultable (dflt), and fixes the field
 * order that the array form reads by position. The tables are constant-initialized, so the
 * returned references stay valid for the whole program and need no locking.
 */
#include "data/artifacts.hpp"

#include <limits>

namespace data {

using records::dflt;
using records::req;

// Counts UTF-8 bytes, not characters: the text "héllo" gives 6, because é takes two bytes.
std::int64_t ArtifactContent::size_bytes() const {
  std::size_t n = 0;
  if (const auto* text = std::get_if<Text>(&value)) {
    n = text->size();
  } else {
    // Key order does not change the length, so the map's own order will do.
    n = records::to_text(std::get<Structured>(value)).size();
  }
  // std::size_t can hold values above the largest int64, and those would turn negative when cast,
  // so such lengths are capped at that maximum instead.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

// The pointer argument only selects this overload and is never read, so a null pointer of the type
// will do; the same holds for every record_desc below.
std::string_view untagged_name(const ArtifactContent*) { return "ArtifactContent"; }

const records::RecordDesc& record_desc(const Artifact*) {
  // Only content is required, and it comes first, so the array form needs at least one element.
  static constexpr records::FieldDesc kFields[] = {
      req<&Artifact::content>("content"),
      dflt<&Artifact::content_type>("content_type"),
      dflt<&Artifact::metadata>("metadata"),
      dflt<&Artifact::artifact_id>("artifact_id"),
      dflt<&Artifact::trace_correlation_id>("trace_correlation_id"),
      dflt<&Artifact::size_bytes>("size_bytes"),
      dflt<&Artifact::sha256>("sha256"),
      dflt<&Artifact::storage>("storage"),
      dflt<&Artifact::created_at>("created_at"),
      dflt<&Artifact::name>("name"),
      dflt<&Artifact::description>("description"),
  };
  static constexpr records::RecordDesc kDesc{"Artifact", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ArtifactBundle*) {
  // No field is required, so every key of a bundle may be left out.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ArtifactBundle::artifacts>("artifacts"),
      dflt<&ArtifactBundle::total_size_bytes>("total_size_bytes"),
      dflt<&ArtifactBundle::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"ArtifactBundle", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ContextOverride*) {
  // All keys may be omitted; file_artifacts and env_vars are string-to-string maps, so the fields
  // can only hold text values.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ContextOverride::file_artifacts>("file_artifacts"),
      dflt<&ContextOverride::preflight_script>("preflight_script"),
      dflt<&ContextOverride::env_vars>("env_vars"),
      dflt<&ContextOverride::mutation_type>("mutation_type"),
      dflt<&ContextOverride::created_at>("created_at"),
      dflt<&ContextOverride::override_id>("override_id"),
      dflt<&ContextOverride::source>("source"),
      dflt<&ContextOverride::priority>("priority"),
  };
  static constexpr records::RecordDesc kDesc{"ContextOverride", kFields};
  return kDesc;
}

// The array form may leave out override_id (it defaults) but not
// overall_status: an empty array is reported at the status's position,
// "invalid length 1", as for any defaulted field before a required one.
const records::RecordDesc& record_desc(const ContextOverrideStatus*) {
  // The second name given to req is the alias. Positions follow this list, so inserting a field
  // before overall_status would shift its array index.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ContextOverrideStatus::override_id>("override_id"),
      req<&ContextOverrideStatus::overall_status>("overall_status", "status"),
      dflt<&ContextOverrideStatus::error_type>("error_type"),
      dflt<&ContextOverrideStatus::error_message>("error_message"),
      dflt<&ContextOverrideStatus::files_applied>("files_applied"),
      dflt<&ContextOverrideStatus::files_failed>("files_failed"),
      dflt<&ContextOverrideStatus::env_vars_applied>("env_vars_applied"),
      dflt<&ContextOverrideStatus::preflight_succeeded>("preflight_succeeded"),
      dflt<&ContextOverrideStatus::duration_ms>("duration_ms"),
  };
  static constexpr records::RecordDesc kDesc{"ContextOverrideStatus", kFields};
  return kDesc;
}

}  // namespace data
