// Tolerant member lookups on JSON values, for the readers of backend answers
// that take a member only when it has the wanted type: any other value, a
// missing member or a value that is not an object all read as absent.
#pragma once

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

}  // namespace json_members
