// The closed value sets of the optimization records. Members are numbered
// in declaration order; each travels as its lower-case wire string.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records.hpp"

namespace data {

enum class ObjectiveDirection : std::uint8_t { MAXIMIZE, MINIMIZE };

enum class RewardType : std::uint8_t {
  SHAPED,
  SPARSE,
  PENALTY,
  EVALUATOR,
  HUMAN,
  ACHIEVEMENT,
  ACHIEVEMENT_DELTA,
  UNIQUE_ACHIEVEMENT_DELTA,
};

enum class RewardScope : std::uint8_t { EVENT, OUTCOME };

enum class ObjectiveKey : std::uint8_t { REWARD, LATENCY_MS, COST_USD, TOKENS_TOTAL, TURNS_COUNT };

enum class RewardSource : std::uint8_t { CONTAINER, VERIFIER, FUSED, ENVIRONMENT, RUNNER, EVALUATOR, HUMAN };

enum class SuccessStatus : std::uint8_t { SUCCESS, TIMEOUT, NETWORK_ERROR, APPLY_FAILED, RUNTIME_ERROR, FAILURE };

enum class ApplicationStatus : std::uint8_t { APPLIED, PARTIAL, FAILED, SKIPPED };

enum class ApplicationErrorType : std::uint8_t {
  VALIDATION,
  PATH_TRAVERSAL,
  PERMISSION,
  SIZE_LIMIT,
  TIMEOUT,
  RUNTIME,
  NOT_FOUND,
  UNKNOWN,
};

// Codec hooks (found by argument-dependent lookup).
const records::EnumDesc& enum_desc(ObjectiveDirection);
const records::EnumDesc& enum_desc(RewardType);
const records::EnumDesc& enum_desc(RewardScope);
const records::EnumDesc& enum_desc(ObjectiveKey);
const records::EnumDesc& enum_desc(RewardSource);
const records::EnumDesc& enum_desc(SuccessStatus);
const records::EnumDesc& enum_desc(ApplicationStatus);
const records::EnumDesc& enum_desc(ApplicationErrorType);

// The wire string of a member.
template <class E, class = decltype(enum_desc(E{}))>
std::string_view to_wire(E v) noexcept {
  return enum_desc(E{}).wire[static_cast<std::size_t>(v)];
}

// The member with exactly this wire string.
template <class E, class = decltype(enum_desc(E{}))>
std::optional<E> from_wire(std::string_view s) noexcept {
  if (auto i = enum_desc(E{}).find(s)) return static_cast<E>(*i);
  return std::nullopt;
}

}  // namespace data
