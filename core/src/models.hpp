// The supported-models table built into the program, and two rules on model
// names: the provider a name belongs to and its normalised form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace models {

// The built-in document, parsed anew on each call (an empty object should it
// ever fail to parse).
nlohmann::json supported_models();

// The document's text exactly as built in.
std::string_view supported_models_text();

// "openai", "google", "anthropic" or "groq" from the trimmed, lower-cased
// name; unknown names are "openai". CoreError::Validation
// "Model identifier cannot be empty" for a blank name.
CoreResult<std::string> detect_model_provider(std::string_view model);

// The trimmed name, lower-cased unless it holds a "/" (a namespaced name
// keeps its case). Blank names fail as above.
CoreResult<std::string> normalize_model_identifier(std::string_view model);

}  // namespace models
