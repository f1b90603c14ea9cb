/*
 * Defines the record form of a task dataset spec and the rules that use it: which JSON fields are
 * required, how a default split must relate to the split list, how one spec overrides another, and
 * how a requested split and a seed are resolved against a spec.
 */
#include "container/datasets.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace container {

using records::dflt;
using records::req;

const records::RecordDesc& record_desc(const TaskDatasetSpec*) {
  // "id" and "name" must be present in the JSON; the other fields take their defaults when
  // missing.
  static constexpr records::FieldDesc kFields[] = {
      req<&TaskDatasetSpec::id>("id"),
      req<&TaskDatasetSpec::name>("name"),
      dflt<&TaskDatasetSpec::version>("version"),
      dflt<&TaskDatasetSpec::splits>("splits"),
      dflt<&TaskDatasetSpec::default_split>("default_split"),
      dflt<&TaskDatasetSpec::cardinality>("cardinality"),
      dflt<&TaskDatasetSpec::description>("description"),
  };
  static constexpr records::RecordDesc kDesc{"TaskDatasetSpec", kFields};
  return kDesc;
}

namespace {
bool has_split(const TaskDatasetSpec& spec, std::string_view split) {
  return std::find(spec.splits.begin(), spec.splits.end(), split) != spec.splits.end();
}
}  // namespace

CoreResult<void> TaskDatasetSpec::validate() const {
  // Checked only when a default split and a non-empty split list both exist; with no splits, any
  // default passes.
  if (default_split && !splits.empty() && !has_split(*this, *default_split))
    return err(CoreError::invalid_input("default_split must be one of splits when provided"));
  return {};
}

TaskDatasetSpec TaskDatasetSpec::merge_with(const TaskDatasetSpec& other) const {
  // A field of other replaces this spec's only when it is set or non-empty, so a merge can never
  // clear a field.
  TaskDatasetSpec out = *this;
  if (!other.id.empty()) out.id = other.id;
  if (!other.name.empty()) out.name = other.name;
  if (!other.splits.empty()) out.splits = other.splits;
  if (other.version) out.version = other.version;
  if (other.default_split) out.default_split = other.default_split;
  if (other.cardinality) out.cardinality = other.cardinality;
  if (other.description) out.description = other.description;
  return out;
}

namespace datasets {

CoreResult<std::string> ensure_split(const TaskDatasetSpec& spec, std::optional<std::string_view> split) {
  // When splits are listed, a given split must be one of them, and a missing one falls back to
  // default_split or fails. When none are listed, any given split is accepted, then default_split,
  // then "default".
  if (!spec.splits.empty()) {
    if (!split) {
      if (spec.default_split) return *spec.default_split;
      return err(CoreError::invalid_input(fmt::format("split must be provided for dataset {}", spec.id)));
    }
    if (has_split(spec, *split)) return std::string(*split);
    return err(CoreError::invalid_input(fmt::format("Unknown split '{}' for dataset {}", *split, spec.id)));
  }
  if (split) return std::string(*split);
  if (spec.default_split) return *spec.default_split;
  return std::string("default");
}

std::int64_t normalise_seed(std::int64_t seed, std::optional<std::int64_t> cardinality) noexcept {
  // The magnitude in unsigned arithmetic is exact for every seed.
  const std::uint64_t magnitude = seed < 0 ? 0 - static_cast<std::uint64_t>(seed) : static_cast<std::uint64_t>(seed);
  // Example: seed -7 with cardinality 5 gives magnitude 7 and result 2. A missing or non-positive
  // cardinality skips the modulus, and then INT64_MIN, whose magnitude is 2^63, is clamped to
  // INT64_MAX.
  if (cardinality && *cardinality > 0) return static_cast<std::int64_t>(magnitude % static_cast<std::uint64_t>(*cardinality));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(magnitude, kMax));
}

}  // namespace datasets
}  // namespace container
