/*
 * Resolves provider API keys from fallback variables, and derives a tracing switch, an SFT output
 * path and a trace-database URL from the environment. normalize_single holds env::lock for the
 * whole read-then-export sequence, and resolve_tracing_db_url holds it while exporting the
 * database path. local_timestamp supplies the stamp for both the SFT file name and the default
 * database file name.
 */
#include "container/vendors.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "env.hpp"
#include "text.hpp"
#include "utils.hpp"

namespace container::vendors {
namespace {

// The main variable, then the two fallbacks, which are tried in the listed order.
struct Fallbacks {
  std::string_view main;
  std::string_view first;
  std::string_view second;
};
constexpr Fallbacks kFallbacks[] = {
    {"OPENAI_API_KEY", "dev_openai_api_key", "DEV_OPENAI_API_KEY"},
    {"GROQ_API_KEY", "dev_groq_api_key", "DEV_GROQ_API_KEY"},
};

// A variable set to the empty string counts as unset.
std::optional<std::string> set_value(std::string_view name) {
  auto v = env::get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string key_preview(std::string_view value) {
  // Short keys would be mostly shown by a four-character prefix.
  if (value.size() < 12) return "***";
  return std::string(text::truncate_chars(value, 4)) + "\u2026";
}

std::optional<std::string> normalize_single(std::string_view key) {
  // Read and export under one hold of the lock, so that two callers cannot
  // interleave their checks and writes.
  auto lock = env::lock();
  // A main variable that is already set wins without any output; a key not in kFallbacks yields
  // none when unset.
  if (auto v = set_value(key)) return v;
  for (const auto& f : kFallbacks) {
    if (f.main != key) continue;
    for (auto fallback : {f.first, f.second}) {
      auto v = set_value(fallback);
      if (!v) continue;
      // Exported while the lock is held, so later reads of the main name see the fallback's value.
      env::set(key, *v);
      const std::string line = fmt::format("[task:vendor] {} set from {} (prefix={})\n", key, fallback, key_preview(*v));
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_openai_key() { return normalize_single("OPENAI_API_KEY"); }
std::optional<std::string> get_groq_key() { return normalize_single("GROQ_API_KEY"); }

std::map<std::string, std::optional<std::string>> normalize_vendor_keys() {
  std::map<std::string, std::optional<std::string>> out;
  // std::map iterates in key order, so GROQ_API_KEY comes first in the result even though it is
  // resolved second.
  out["OPENAI_API_KEY"] = get_openai_key();
  out["GROQ_API_KEY"] = get_groq_key();
  return out;
}

}  // namespace container::vendors

namespace container::tracing_utils {

std::optional<std::string> local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared static one.
  if (localtime_r(&now, &tm) == nullptr) return std::nullopt;
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  // strftime returns 0 when the result does not fit; the buffer is far larger than the fixed-width
  // format needs.
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

// Matching is case-insensitive but untrimmed, so values such as " true" or "2" yield
// default_value.
bool tracing_env_enabled(bool default_value) {
  auto value = env::get("CONTAINER_TRACING_ENABLED");
  if (!value) return default_value;
  const std::string v = text::to_lower(*value);
  for (std::string_view on : {"1", "t", "y", "true", "yes", "on"})
    if (v == on) return true;
  for (std::string_view off : {"0", "f", "n", "false", "no", "off"})
    if (v == off) return false;
  return default_value;
}

std::optional<std::string> resolve_sft_output_dir() {
  auto value = env::get("CONTAINER_SFT_OUTPUT_DIR");
  // CONTAINER_SFT_OUTPUT_DIR takes precedence; if it is set but blank, SFT_OUTPUT_DIR is not
  // consulted and the result is none.
  if (!value) value = env::get("SFT_OUTPUT_DIR");
  if (!value) return std::nullopt;
  const std::string dir(text::trim(*value));
  // A path with an embedded NUL byte is rejected before any directory is created.
  if (dir.empty() || dir.find('\0') != std::string::npos) return std::nullopt;
  if (utils::create_dir_all(dir) != 0) return std::nullopt;
  return dir;
}

std::optional<std::string> unique_sft_path(std::string_view base_dir, std::string_view run_id) {
  const std::string stamp = local_timestamp().value_or("");
  // Without a timestamp the name is "<run_id>.jsonl"; otherwise it is "<run_id>_<stamp>.jsonl".
  const std::string name = stamp.empty() ? fmt::format("{}.jsonl", run_id) : fmt::format("{}_{}.jsonl", run_id, stamp);
  std::string joined = (std::filesystem::path(std::string(base_dir)) / name).string();
  if (!text::is_valid_utf8(joined)) return std::nullopt;
  return joined;
}

std::string resolve_tracing_db_url() {
  // When one of the three variables is non-blank, its value is returned with no directory creation
  // and no environment writes.
  if (auto v = env::first_nonblank({"TURSO_LOCAL_DB_URL", "LIBSQL_URL", "ORVAN_TRACES_DB"})) return *v;
  (void)utils::create_dir_all("traces");
  const auto stamp = local_timestamp();
  const std::string file =
      stamp ? fmt::format("turso_container_traces_{}.db", *stamp) : std::string("turso_container_traces.db");
  const std::string path = (std::filesystem::path("traces") / file).string();
  {
    auto lock = env::lock();
    // Both variables receive the same relative path under traces/.
    env::set("CONTAINER_TRACE_DB_PATH", path);
    env::set("SQLD_DB_PATH", path);
  }
  if (auto v = env::get("LIBSQL_DEFAULT_URL")) return *v;
  // Used only when LIBSQL_DEFAULT_URL is unset.
  return "http://127.0.0.1:8081";
}

}  // namespace container::tracing_utils
