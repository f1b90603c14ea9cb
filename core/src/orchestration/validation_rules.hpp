// What the strict rule families share: the message list, the wording of
// types and numbers in messages, and the families themselves (one source
// file per algorithm). Included only by the validation sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/validation.hpp"

namespace orchestration::validation::rules {

using Messages = std::vector<std::string>;

// "None", "bool", "number", "str", "list" or "dict".
std::string_view type_name(const Json& v);
// Plain decimal, shortest round trip, whole values without a point.
std::string number_text(double v);
// ["a", "b"], with '"' and '\' escaped.
std::string quoted_list(const std::vector<std::string>& items);
// The member, or nullptr.
const Json* get(const Json& obj, std::string_view key);
// A member that is an object, or nullptr.
const Json* object_at(const Json& obj, std::string_view key);
// The member's text when it is a string.
const std::string* text_at(const Json& obj, std::string_view key);
// A present value read as an integer: "{name} must be an integer" when it is
// none, "{name} {below}" when it is less than `min`.
void integer_rule(const Json* v, const std::string& name, std::int64_t min, std::string_view below, Messages& out);
// Text trimmed of Unicode white space, ASCII letters lower-cased.
std::string ascii_lower_trimmed(std::string_view s);

void proxy_models(const Json& value, Messages& out);
void verifier(const Json& value, Messages& out);

// The initial-candidate and coverage rules; returns the pipeline modules.
std::vector<std::string> gepa_initial_candidate(const Json& prompt_learning, const Json& gepa, Messages& out);
void gepa_section(const Json& gepa, Messages& out);
void gepa_modules(const Json& gepa, std::size_t module_count, Messages& out);

void mipro_section(const Json& mipro, Messages& out);
void mipro_modules(const Json& mipro, Messages& out);
void mipro_pools(const Json& prompt_learning, const Json& mipro, Messages& out);
void mipro_text_dreamer(const Json& prompt_learning, const Json& mipro, Messages& out);

}  // namespace orchestration::validation::rules
