// Helpers of a task app that forwards its policy's model calls: the
// chat-completions endpoint of a configured URL, a default completion-token
// budget, the provider key of a request, and the tool calls of a reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "result.hpp"

namespace container::helpers {

using Json = records::Json;
using TextMap = std::map<std::string, std::string>;

// Which of the two URL functions applies the shared path table.
enum class PathRules : std::uint8_t { ChatCompletion, Inference };

// The chat-completions path for `path` (trailing "/" already removed), or
// none when the path already names the endpoint.
std::optional<std::string> chat_completions_path(std::string_view path, PathRules rules);

// Never fails; text that does not parse as a URL is handled as plain text.
std::string normalize_chat_completion_url(std::string_view url);

std::int32_t get_default_max_completion_tokens(std::string_view model_name);

// The built-in provider key table, in the order it is tried: the provider's
// API host and the variable that holds its key.
struct ProviderKey {
  std::string_view host;
  std::string_view variable;
};
std::vector<ProviderKey> builtin_provider_keys();

// The provider key for a request: the variable named for the inference URL's
// provider when it counts, else the bearer token of the Authorization header.
// Built-in providers are chosen by the URL's host (equal, or a subdomain);
// a caller's table by its fragments as substrings of the URL.
std::optional<std::string> extract_api_key(const TextMap& headers, const Json& policy_config,
                                           const std::optional<TextMap>& default_env_keys);

// The tool calls of a chat-completions reply's first choice; an error text
// for a call naming another tool than the expected one.
Result<std::vector<Json>, std::string> parse_tool_calls_from_response(const Json& response,
                                                                      std::optional<std::string_view> expected_tool_name);

}  // namespace container::helpers
