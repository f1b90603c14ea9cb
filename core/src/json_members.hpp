// Tolerant member lookups on JSON values, for the readers of backend answers
// that take a member only when it has the wanted type: any other value, a
// missing member or a value that is not an object all read as absent. Also
// two facts about JSON equality for code that indexes values by it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_members {

using Json = nlohmann::json;

inline const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

inline const std::string* string_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A JSON integer that fits 64 signed bits; floats (3.0 too), text and larger
// integers do not count.
inline std::optional<std::int64_t> i64_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

// False for a value holding NaN (or a discarded value) anywhere: by JSON
// equality it equals nothing, itself included.
inline bool equals_itself(const Json& v) {
  if (v.is_number_float()) return !std::isnan(v.get<double>());
  if (v.is_discarded()) return false;
  if (v.is_structured())
    for (const Json& item : v)
      if (!equals_itself(item)) return false;
  return true;
}

// A JSON integer's 64 bits: JSON equality compares a signed integer with an
// unsigned one by these, so 2^64 - 1 equals -1.
inline std::int64_t integer_bits(const Json& v) {
  return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
}

}  // namespace json_members
