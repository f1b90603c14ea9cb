// Task-app environment helpers: provider keys with their fallback names,
// the tracing switch, the fine-tuning (SFT) output directory and the trace
// database location. Each reads the environment afresh; some write it, all
// through the core's one environment lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace container::vendors {

// The variable's value when set and not empty; for OPENAI_API_KEY and
// GROQ_API_KEY the first fallback that has one, exported under the main
// name with one line on standard output (a preview only, never the key).
std::optional<std::string> normalize_single(std::string_view key);
std::optional<std::string> get_openai_key();
std::optional<std::string> get_groq_key();
// OPENAI_API_KEY, then GROQ_API_KEY.
std::map<std::string, std::optional<std::string>> normalize_vendor_keys();

// What the fallback line shows of a key: "***" for values under 12 bytes,
// else the first four characters and "…".
std::string key_preview(std::string_view value);

}  // namespace container::vendors

namespace container::tracing_utils {

bool tracing_env_enabled(bool default_value);
std::optional<std::string> resolve_sft_output_dir();
std::optional<std::string> unique_sft_path(std::string_view base_dir, std::string_view run_id);
std::string resolve_tracing_db_url();

// Local time as "%Y-%m-%d_%H-%M-%S"; none when the local time is unknown.
std::optional<std::string> local_timestamp();

}  // namespace container::tracing_utils
