// Cost and provider estimates from a model's name alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tracing::utils {

// US dollars for the token counts at the first price row whose model text
// occurs in the trimmed, lower-cased name; none for an unpriced model.
std::optional<double> calculate_cost(std::string_view model_name, std::int64_t input_tokens,
                                     std::int64_t output_tokens);

// "openai", "anthropic", "google", "azure", "local" or "unknown".
std::string detect_provider(std::optional<std::string_view> model_name);

}  // namespace tracing::utils
