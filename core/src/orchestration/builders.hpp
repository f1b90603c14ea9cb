// The body that creates a prompt-learning job: the configuration (copied,
// never changed in place) with its container location settled, the seed
// lists a GEPA run needs or the pools of a MIPRO run, the overrides applied
// and the job's metadata gathered. Reads CONTAINER_URL; sends nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace orchestration::builders {

using Json = nlohmann::json;

// (payload, container URL); the URL is empty when only a container id
// names the container. Failures are CoreError::Validation.
CoreResult<std::pair<Json, std::string>> build_prompt_learning_payload(const Json& config,
                                                                       std::optional<std::string_view> task_url,
                                                                       const Json* overrides);

// The "prompt_learning" object of `config`, wrapping all of its members
// into one first when it has none.
CoreResult<Json*> prompt_learning_section_mut(Json& config);

// Sets `key` when the map lacks it or holds null there; nothing for an
// absent value.
void set_if_missing(Json& map, std::string_view key, const std::optional<Json>& value);

// Copies the pools the MIPRO section lacks down from the section above and
// requires the bootstrap and online pools.
CoreResult<void> normalize_mipro(Json& section);

// A backend base URL ending in exactly one "/api" (without "/v1").
std::string ensure_api_base(std::string_view base);

}  // namespace orchestration::builders
