/*
 * Estimates a model call's cost and names its provider by matching substrings of the trimmed,
 * lower-cased model name against two fixed tables, in table order, the first matching row winning.
 */
#include "tracing/utils.hpp"

#include "text.hpp"

namespace tracing::utils {
namespace {

// Rates are per 1000 tokens, so the cost is tokens / 1000 times the rate for each side.
struct PriceRow {
  std::string_view model;
  double input_per_1k;
  double output_per_1k;
};

// Tried in order: "gpt-4-turbo" must win over "gpt-4".
constexpr PriceRow kPrices[] = {
    {"gpt-4-turbo", 0.01, 0.03},          {"gpt-4", 0.03, 0.06},
    {"gpt-3.5-turbo", 0.0005, 0.0015},    {"claude-3-opus", 0.015, 0.075},
    {"claude-3-sonnet", 0.003, 0.015},    {"claude-3-haiku", 0.00025, 0.00125},
};

// Unused trailing needles are empty.
struct ProviderRow {
  std::string_view needles[5];
  std::string_view provider;
};

constexpr ProviderRow kProviders[] = {
    {{"gpt-", "text-davinci", "text-curie", "text-babbage", "text-ada"}, "openai"},
    {{"claude", "anthropic"}, "anthropic"},
    {{"gemini", "palm", "bard"}, "google"},
    {{"azure"}, "azure"},
    {{"llama", "mistral", "mixtral", "local"}, "local"},
};

std::string normalize(std::string_view name) { return text::to_lower(text::trim(name)); }

}  // namespace

std::optional<double> calculate_cost(std::string_view model_name, std::int64_t input_tokens,
                                     std::int64_t output_tokens) {
  const std::string name = normalize(model_name);
  if (name.empty()) return std::nullopt;
  for (const auto& row : kPrices) {
    if (name.find(row.model) == std::string::npos) continue;
    // For "GPT-4" with 2000 input and 500 output tokens, the "gpt-4-turbo" row is skipped and
    // "gpt-4" matches: 2000/1000*0.03 + 500/1000*0.06 = 0.06 + 0.03 = 0.09.
    return static_cast<double>(input_tokens) / 1000.0 * row.input_per_1k +
           static_cast<double>(output_tokens) / 1000.0 * row.output_per_1k;
  }
  return std::nullopt;
}

std::string detect_provider(std::optional<std::string_view> model_name) {
  // An absent or blank name gives "unknown" without searching.
  if (!model_name) return "unknown";
  const std::string name = normalize(*model_name);
  if (name.empty()) return "unknown";
  for (const auto& row : kProviders) {
    // Providers are tried in table order, needles within a row in order. The empty trailing slots
    // of shorter rows are skipped, because find of an empty needle would match every name.
    for (std::string_view needle : row.needles) {
      if (!needle.empty() && name.find(needle) != std::string::npos) return std::string(row.provider);
    }
  }
  return "unknown";
}

}  // namespace tracing::utils
