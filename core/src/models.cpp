/*
 * Holds the supported-models document as raw text built into the program, plus two rules that turn
 * a model name into a provider and into a normalised form. The text is handed out as it is, or
 * parsed with the module's own reader on every call, so each caller gets its own value. Both name
 * rules trim the input first and reject a name that trims to nothing with one shared message.
 */
#include "models.hpp"

#include "json_text.hpp"
#include "text.hpp"

namespace models {
namespace {

// Two-space indentation and a final line feed, like a file written by hand;
// lists keep their display order.
constexpr std::string_view kSupportedModels = R"json(
{
  "prompt_optimization": {
    "openai": {
      "models": [
        "gpt-4o",
        "gpt-4o-mini",
        "gpt-4.1",
        "gpt-4.1-mini",
        "gpt-4.1-nano",
        "gpt-5",
        "gpt-5-mini",
        "gpt-5-nano",
        "gpt-5.1",
        "gpt-5.2",
        "gpt-5.3-codex"
      ],
      "display_models": [
        "gpt-5.3-codex",
        "gpt-5.2",
        "gpt-5.1",
        "gpt-5",
        "gpt-5-mini",
        "gpt-5-nano",
        "gpt-4.1",
        "gpt-4.1-mini",
        "gpt-4.1-nano",
        "gpt-4o",
        "gpt-4o-mini"
      ],
      "excluded_models": [
        "gpt-5-pro"
      ]
    },
    "openai_image": {
      "models": [
        "gpt-image-1.5",
        "gpt-image-1",
        "gpt-image-1-mini",
        "chatgpt-image-latest"
      ],
      "display_models": [
        "gpt-image-1.5",
        "gpt-image-1",
        "gpt-image-1-mini",
        "chatgpt-image-latest"
      ]
    },
    "groq": {
      "models": [
        "gpt-oss-20b",
        "gpt-oss-120b",
        "gpt-oss-20b-128k",
        "gpt-oss-120b-128k",
        "openai/gpt-oss-20b",
        "openai/gpt-oss-120b",
        "openai/gpt-oss-20b-128k",
        "openai/gpt-oss-120b-128k",
        "llama-3.3-70b-versatile",
        "meta/llama-3.3-70b-versatile",
        "llama-3.1-8b-instant",
        "meta/llama-3.1-8b-instant",
        "llama-guard-4-12b",
        "meta/llama-guard-4-12b",
        "qwen-32b",
        "qwen3-32b",
        "qwen/qwen-32b",
        "qwen/qwen3-32b",
        "kimi-k2-0905",
        "moonshotai/kimi-k2-0905"
      ],
      "display_models": [
        "openai/gpt-oss-20b",
        "openai/gpt-oss-120b",
        "meta/llama-3.3-70b-versatile",
        "qwen/qwen3-32b",
        "meta/llama-3.1-8b-instant"
      ]
    },
    "google": {
      "models": [
        "gemini-2.5-pro",
        "gemini-2.5-pro-gt200k",
        "gemini-2.5-flash",
        "gemini-2.5-flash-lite"
      ],
      "display_models": [
        "gemini-2.5-pro",
        "gemini-2.5-pro-gt200k",
        "gemini-2.5-flash",
        "gemini-2.5-flash-lite"
      ]
    },
    "google_image": {
      "models": [
        "gemini-2.5-flash-image",
        "gemini-3-pro-image-preview"
      ],
      "display_models": [
        "gemini-2.5-flash-image",
        "gemini-3-pro-image-preview"
      ]
    }
  },
  "graph_opt": {
    "policy_models": [
      "llama-3.1-8b-instant",
      "llama-3.3-70b-versatile",
      "llama-3.1-70b-versatile",
      "gpt-4o-mini",
      "gpt-4o",
      "gpt-4-turbo",
      "gpt-4.1",
      "gpt-4.1-mini",
      "gpt-4.1-nano",
      "gemini-1.5-flash",
      "gemini-1.5-pro",
      "gemini-2.0-flash",
      "gemini-2.5-flash-image",
      "gemini-3-pro-image-preview",
      "gpt-image-1.5",
      "gpt-image-1",
      "gpt-image-1-mini",
      "chatgpt-image-latest",
      "claude-3-5-sonnet-latest",
      "claude-3-5-haiku-latest"
    ],
    "verifier_models": [
      "llama-3.3-70b-versatile",
      "llama-3.1-70b-versatile",
      "gpt-4o-mini",
      "gpt-4o"
    ],
    "defaults": {
      "policy_model": "gpt-4o-mini",
      "verifier_model": "llama-3.3-70b-versatile",
      "verifier_provider": "groq"
    }
  }
}
)json";

// Shared by both name rules, so a blank name fails with the same text whichever rule sees it.
constexpr std::string_view kEmptyModel = "Model identifier cannot be empty";

}  // namespace

// The view points into static storage and stays valid for the whole run; the line feed before the
// closing delimiter is kept, so the text ends with one.
std::string_view supported_models_text() {
  // The raw string starts with the line feed after its opening delimiter.
  return kSupportedModels.substr(1);
}

nlohmann::json supported_models() {
  // A parse failure is not reported: the caller gets an empty object, which looks the same as a
  // document with no members. The document nests four levels deep, well under the default depth
  // bound.
  auto parsed = json_text::parse(supported_models_text());
  if (!parsed) return nlohmann::json::object();
  return std::move(parsed).value();
}

CoreResult<std::string> detect_model_provider(std::string_view model) {
  // Trimming comes before lower-casing and the blank check, so a name that trims to nothing fails
  // as empty, and letter case never decides the provider.
  const std::string name = text::to_lower(text::trim(model));
  if (name.empty()) return err(CoreError::validation(std::string(kEmptyModel)));
  // compare(0, n, p) takes at most the name's first n bytes, so a name shorter than the prefix
  // simply fails to match.
  auto starts = [&name](std::string_view p) { return name.compare(0, p.size(), p) == 0; };
  auto contains = [&name](std::string_view p) { return name.find(p) != std::string::npos; };
  // The first matching rule wins, so a name that starts with one of these prefixes goes to that
  // provider even when it also contains a substring tested below.
  if (starts("gpt-") || starts("o1")) return std::string("openai");
  if (starts("gemini")) return std::string("google");
  if (starts("claude")) return std::string("anthropic");
  // These match anywhere in the name, so a namespaced name whose part after a "/" holds one of
  // them matches too.
  if (contains("llama") || contains("mixtral")) return std::string("groq");
  // Any other name, unknown ones included, gets the first rule's provider rather than an error.
  return std::string("openai");
}

CoreResult<std::string> normalize_model_identifier(std::string_view model) {
  const std::string_view trimmed = text::trim(model);
  if (trimmed.empty()) return err(CoreError::validation(std::string(kEmptyModel)));
  // Any "/" left after trimming keeps the case: " Org/Model-X " becomes "Org/Model-X", while "
  // Model-X " becomes "model-x".
  if (trimmed.find('/') != std::string_view::npos) return std::string(trimmed);
  return text::to_lower(trimmed);
}

}  // namespace models
