// Dataset descriptors of a task app: which split a request means, which
// task index a seed stands for, and how a caller's partial descriptor
// combines with a registered one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "records.hpp"

namespace container {

struct TaskDatasetSpec {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> splits;
  std::optional<std::string> default_split;
  std::optional<std::int64_t> cardinality;
  std::optional<std::string> description;
  bool operator==(const TaskDatasetSpec&) const = default;

  // A set default split must be one of the splits, when there are any.
  CoreResult<void> validate() const;
  // Field by field, `other`'s value where it sets one (non-empty id, name
  // and splits; present optionals), else this one's.
  TaskDatasetSpec merge_with(const TaskDatasetSpec& other) const;
};

const records::RecordDesc& record_desc(const TaskDatasetSpec*);

namespace datasets {

// The split a request means.
CoreResult<std::string> ensure_split(const TaskDatasetSpec& spec, std::optional<std::string_view> split);

// |seed| modulo a positive cardinality, else |seed|. The most negative seed
// counts as the largest one (its magnitude does not fit in 64 bits).
std::int64_t normalise_seed(std::int64_t seed, std::optional<std::int64_t> cardinality) noexcept;

}  // namespace datasets
}  // namespace container
