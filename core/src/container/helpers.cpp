#include "container/helpers.hpp"

#include <fmt/format.h>

#include "container/validation.hpp"
#include "env.hpp"
#include "text.hpp"
#include "urls.hpp"

namespace container::helpers {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view without_trailing_slashes(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The host an inference URL names, lower-cased by the URL parser. Text
// without a scheme ("api.groq.com/openai/v1", "api.groq.com:443/v1") names
// its host before the first "/": that part is read as the authority of an
// http URL, port and userinfo included, and counts only when all of it is
// authority (nothing left over as a path, query or fragment).
std::optional<std::string> inference_host(std::string_view url) {
  if (auto parsed = urls::parse(url); parsed && !parsed->hostname().empty()) return std::string(parsed->hostname());
  const std::string_view text = text::trim(url);
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  const std::string_view authority = text.substr(0, text.find('/'));
  if (authority.empty()) return std::nullopt;
  auto parsed = urls::parse(fmt::format("http://{}", authority));
  if (!parsed || parsed->hostname().empty() || parsed->path() != "/" || parsed->query() || parsed->fragment())
    return std::nullopt;
  return std::string(parsed->hostname());
}

}  // namespace

std::optional<std::string> chat_completions_path(std::string_view path, PathRules rules) {
  if (path.empty()) return std::string("/v1/chat/completions");
  if (ends_with(path, "/v1/chat/completions") || ends_with(path, "/chat/completions")) return std::nullopt;
  if (path.find("/v1/") != std::string_view::npos || ends_with(path, "/v1"))
    return std::string(path) + "/chat/completions";
  if (rules == PathRules::ChatCompletion && ends_with(path, "/completions")) {
    const auto slash = path.rfind('/');
    return std::string(path.substr(0, slash)) + "/chat/completions";
  }
  if (rules == PathRules::Inference && ends_with(path, "/chat")) return std::string(path) + "/completions";
  return std::string(path) + "/v1/chat/completions";
}

std::string normalize_chat_completion_url(std::string_view url) {
  const std::string_view text = without_trailing_slashes(text::trim(url));
  if (text.empty()) return "/chat/completions";
  if (text.find("://") != std::string_view::npos) {
    if (auto parsed = urls::parse(text)) {
      auto path = chat_completions_path(without_trailing_slashes(parsed->path()), PathRules::ChatCompletion);
      if (path) parsed->set_path(*path);
      return std::string(parsed->href());
    }
  }
  std::string_view rest = text;
  std::string_view fragment, query;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  rest = without_trailing_slashes(rest);
  auto path = chat_completions_path(rest, PathRules::ChatCompletion);
  std::string out = path ? *path : std::string(rest);
  out += query;
  out += fragment;
  return out;
}

std::int32_t get_default_max_completion_tokens(std::string_view model_name) {
  const std::string name = text::to_lower(model_name);
  auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
  if (has("gpt-5") || has("gpt5")) return 2048;
  if (has("gpt-4") || has("gpt4")) return 4096;
  if (has("o1") || has("o3")) return 16384;
  if (has("claude")) return 4096;
  return 512;
}

std::vector<ProviderKey> builtin_provider_keys() {
  return {{"api.groq.com", "GROQ_API_KEY"}, {"api.openai.com", "OPENAI_API_KEY"}};
}

std::optional<std::string> extract_api_key(const TextMap& headers, const Json& policy_config,
                                           const std::optional<TextMap>& default_env_keys) {
  std::string inference_url;
  if (policy_config.is_object()) {
    for (const char* key : {"inference_url", "api_base", "base_url"}) {
      auto it = policy_config.find(key);
      if (it != policy_config.end() && it->is_string()) {
        inference_url = text::to_lower(it->get_ref<const std::string&>());
        break;
      }
    }
  }
  auto from_env = [](std::string_view variable) -> std::optional<std::string> { return env::get_nonblank(variable); };

  if (default_env_keys) {
    for (const auto& [fragment, variable] : *default_env_keys) {
      if (!fragment.empty() && inference_url.find(fragment) == std::string::npos) continue;
      if (auto v = from_env(variable)) return v;
    }
  } else {
    // A key goes only to the provider whose host the URL names: a host that
    // merely contains a provider's name (api.openai.com.example) is not it.
    // The built-in table is matched by host rather than by a substring of
    // the whole URL for that reason; a caller's own table keeps the
    // substring test it was written for.
    if (auto host = inference_host(inference_url)) {
      for (const auto& entry : builtin_provider_keys()) {
        if (!llm_guards::host_is_or_under(*host, entry.host)) continue;
        if (auto v = from_env(entry.variable)) return v;
      }
    }
  }

  std::optional<std::string> authorization;
  for (const auto& [name, value] : headers)
    if (text::to_lower(name) == "authorization") authorization = value;
  if (!authorization) return std::nullopt;
  // The value is trimmed before the scheme word is looked for, so
  // "Bearer" followed only by blanks is returned as the word "Bearer": this
  // header passes a caller's credential on rather than checking it, and an
  // unusable one then fails where it is used. (The container-token check,
  // which decides on the header itself, refuses that form instead.)
  const std::string_view trimmed = text::trim(*authorization);
  if (starts_with_ascii_ci(trimmed, "bearer ")) return std::string(text::trim(trimmed.substr(7)));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::vector<Json>, std::string> parse_tool_calls_from_response(
    const Json& response, std::optional<std::string_view> expected_tool_name) {
  std::vector<Json> out;
  if (!response.is_object()) return out;
  auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty()) return out;
  const Json& first = choices->front();
  static const Json kEmpty = Json::object();
  const Json* message = &kEmpty;
  if (first.is_object()) {
    auto m = first.find("message");
    if (m != first.end() && m->is_object()) message = &*m;
  }
  auto calls = message->find("tool_calls");
  if (calls == message->end() || !calls->is_array() || calls->empty()) return out;
  for (const Json& call : *calls) {
    if (!call.is_object()) continue;
    const Json* function = &kEmpty;
    if (auto f = call.find("function"); f != call.end() && f->is_object()) function = &*f;
    std::string name;
    if (auto n = function->find("name"); n != function->end() && n->is_string()) name = n->get<std::string>();
    if (expected_tool_name && !name.empty() && name != *expected_tool_name)
      return err(fmt::format("Unexpected tool name: {}", name));
    Json entry = Json::object();
    auto id = call.find("id");
    entry["id"] = id != call.end() ? *id : Json("");
    auto type = call.find("type");
    entry["type"] = type != call.end() ? *type : Json("function");
    auto args = function->find("arguments");
    entry["function"] = Json{{"name", std::move(name)}, {"arguments", args != function->end() ? *args : Json("{}")}};
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace container::helpers
