// The lenient number readings of event payloads and configurations:
// numbers sent as text, integers read from text, and the saturating ones.
// Locale-free throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orchestration::numbers {

using Json = nlohmann::json;

// The number that the whole text spells: an optional sign, digits with an
// optional point and fraction (or a point and digits), an optional exponent,
// or "inf", "infinity", "nan" in any letter case. No white space. A value
// beyond the double range reads as an infinity, one below it as zero.
std::optional<double> parse_float_text(std::string_view s) noexcept;

// A JSON number of any kind, or text read by parse_float_text.
std::optional<double> float_or_text(const Json& v) noexcept;
// A JSON number of any kind.
std::optional<double> number(const Json& v) noexcept;
// A JSON integer that fits 64 signed bits (a fraction or a larger unsigned
// value does not count).
std::optional<std::int64_t> integer(const Json& v) noexcept;

// An optional single sign and one or more ASCII digits, nothing else, within
// the range of the type.
std::optional<std::int64_t> parse_i64_text(std::string_view s) noexcept;
std::optional<std::int32_t> parse_i32_text(std::string_view s) noexcept;

}  // namespace orchestration::numbers
