// Context overrides: files, a preflight script and environment variables
// that an optimization run puts into a task app's workspace before a
// rollout, each reported as a ContextOverrideStatus.
//
// Files stay inside the workspace (or, with allow_global, the home
// directory): targets are checked component by component on lexically
// normalised absolute paths, and written by walking the directories below
// that root without following symbolic links, so a link placed in the
// workspace cannot redirect a write elsewhere. The preflight script runs in
// its own process group, which is killed as a whole on timeout or when
// the caller is interrupted.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/artifacts.hpp"
#include "errors.hpp"

namespace container::override_helpers {

inline constexpr std::size_t kMaxFilesPerOverride = 20;
inline constexpr std::size_t kMaxFileBytes = 1048576;
inline constexpr std::size_t kMaxScriptBytes = 1048576;
inline constexpr std::size_t kMaxEnvVarsPerOverride = 50;
inline constexpr std::size_t kMaxEnvValueBytes = 10240;
inline constexpr std::string_view kScriptName = ".orvan_preflight.sh";

struct ApplyOptions {
  std::chrono::milliseconds script_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds poll_interval{50};
};

// One status per override, in order. Fails only when the workspace cannot
// be created; an empty list does not create it. When the caller is
// interrupted (async_runtime::caller_interrupted) while a preflight script
// runs, the script is killed as on timeout and the list ends with that
// override's status.
CoreResult<std::vector<data::ContextOverrideStatus>> apply_context_overrides(
    std::span<const data::ContextOverride> overrides, const std::filesystem::path& workspace_dir, bool allow_global,
    std::optional<std::string_view> override_bundle_id, const ApplyOptions& options = {});

// Every override's variables, later ones replacing earlier ones.
std::map<std::string, std::string> get_applied_env_vars(std::span<const data::ContextOverride> overrides);

// "~/.{agent}/skills.yaml" or ".{agent}/skills.yaml", the name trimmed and
// lower-cased.
std::string get_agent_skills_path(std::string_view agent, bool global);

}  // namespace container::override_helpers
