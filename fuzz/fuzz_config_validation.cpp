// libFuzzer target for prompt-learning configurations as a user writes them
// (TOML, or JSON when the input starts with "{"): the strict and lenient
// validators and the payload builder must finish on any document without a
// crash, and the builder's payload must keep its five members.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "json_text.hpp"
#include "orchestration/builders.hpp"
#include "orchestration/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json config;
  if (!text.empty() && text.front() == '{') {
    auto parsed = json_text::parse(text);
    if (!parsed) return 0;
    config = std::move(parsed).value();
  } else {
    auto parsed = config::parse_toml(text);
    if (!parsed) return 0;
    config = std::move(parsed).value();
  }
  namespace v = orchestration::validation;
  (void)v::validate_prompt_learning_config_strict(config);
  const auto lenient = v::validate_prompt_learning_config(config, std::string_view("fuzz.toml"));
  for (const auto& e : lenient.errors)
    if (e.empty()) __builtin_trap();
  const nlohmann::json overrides = {{"overrides", {{"prompt_learning.gepa.mutation_rate", 0.1}}}};
  if (auto built = orchestration::builders::build_prompt_learning_payload(config, std::nullopt, &overrides)) {
    if (built->first.size() != 5 || !built->first["config_body"].contains("prompt_learning")) __builtin_trap();
  }
  return 0;
}
