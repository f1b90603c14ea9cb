// Rewriting of chat-completions requests that a task app forwards to an LLM
// provider, and the recovery of tool calls from free-text model answers.
// Every function returns a new value; the inputs are never changed, except
// by normalize_response_format_for_groq, which edits the object it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.hpp"

namespace container::proxy {

using Json = records::Json;

// The body for OpenAI's chat-completions API (always an object).
Json prepare_for_openai(std::optional<std::string_view> model, const Json& payload);
// The body for Groq's chat-completions API (always an object).
Json prepare_for_groq(std::optional<std::string_view> model, const Json& payload);
void normalize_response_format_for_groq(std::optional<std::string_view> model, Json& payload);
Json inject_system_hint(const Json& payload, std::string_view hint);

// Actions and the reasoning beside them.
using Actions = std::pair<std::vector<std::string>, std::string>;

std::string extract_message_text(const Json& message);
std::optional<Actions> parse_actions_candidate(const Json& candidate);
Actions parse_tool_call_from_text(std::string_view text);
Json synthesize_tool_call_if_missing(const Json& payload, std::string_view strict_tool_name);

}  // namespace container::proxy
