// The user's API key and personal settings (`~/.orvan-ai/user_config.json`),
// the recorded task apps (`~/.orvan-ai/container_config.json`), and the ways
// to obtain a new key: a device authorization approved in the browser, or a
// short-lived demo key minted by the backend.
//
// The file and environment operations are synchronous and run on the
// caller's thread; their failures are CoreError::Config. The network
// operations are awaitables whose requests are anonymous (no API key, no
// identity headers); their failures are CoreError::Authentication, except
// the polling time-out (CoreError::Timeout). Nothing here stores a key it
// obtains: that is the caller's decision.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "result.hpp"

namespace records {
struct RecordDesc;
}

namespace auth {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Environment variable name -> secret text.
using Credentials = std::unordered_map<std::string, std::string>;
// Setting name -> any JSON value.
using UserConfig = std::unordered_map<std::string, Json>;
// Variable name -> the text exported for it.
using EnvValues = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view kApiKeyEnv = "ORVAN_API_KEY";

// ---------------------------------------------------------------- files

// {home}/.orvan-ai ("./.orvan-ai" when no home directory is known).
fs::path get_config_dir();
// {config dir}/user_config.json
fs::path get_config_path();

// The variable `name` (ORVAN_API_KEY by default), exactly as set, when it is
// set, valid UTF-8 and not blank.
std::optional<std::string> get_api_key_from_env(std::optional<std::string_view> name = std::nullopt);

// The environment first, then the same name in the credentials file. A file
// that cannot be read counts as holding nothing.
std::optional<std::string> get_api_key(std::optional<std::string_view> name = std::nullopt);

// The string-valued top-level entries of the file (the default file when no
// path is given). A missing file gives an empty map.
CoreResult<Credentials> load_credentials(const std::optional<fs::path>& path = std::nullopt);

// Merges `credentials` into the file and rewrites it in place. The file is
// made owner-only (0600) before any byte of it is written. Entries of the
// file that are not credentials (settings with other values) are kept; an
// unreadable or corrupt file is replaced.
CoreResult<void> store_credentials(const Credentials& credentials,
                                   const std::optional<fs::path>& path = std::nullopt);

// The same merge, written through a synced owner-only temporary file that is
// renamed onto the target, so a reader sees the old or the new file whole.
// The directory is made 0700 unless it is shared (utils::ensure_private_dir).
CoreResult<void> store_credentials_atomic(const Credentials& credentials,
                                          const std::optional<fs::path>& path = std::nullopt);

// Every top-level entry of the default file.
CoreResult<UserConfig> load_user_config();

// Replaces the default file with `settings` (private atomic write).
CoreResult<void> save_user_config(const UserConfig& settings);

// Replaces the given top-level keys (a null value is stored as null) and
// returns the merged settings.
CoreResult<UserConfig> update_user_config(const UserConfig& updates);

// Exports every user setting, then the current task app's CONTAINER_BASE_URL,
// CONTAINER_NAME and CONTAINER_SECRET_NAME, as environment variables. Without
// `override_env`, a variable already set is left alone. Returns the texts of
// the file for every name handled, whether it was set or left alone. Null
// values, and names or values the environment cannot hold (an empty name, a
// name with "=", a NUL anywhere), are skipped.
CoreResult<EnvValues> load_user_env_with(bool override_env);

// The task app for the current directory, else the most recently used one
// (largest non-empty "last_used" text); nullptr when none. The pointer
// refers into `apps`.
const Json* select_container_entry(const Json& apps);

// Masks a secret for display: short texts (under 9 bytes) become one "*"
// per byte, longer ones keep at most 8 leading bytes (whole characters)
// followed by "...".
std::string mask_str(std::string_view text);

// ----------------------------------------------------- obtaining keys

struct DeviceAuthSession {
  std::string device_code;
  std::string verification_uri;
  double expires_at = 0;  // Unix time in seconds
};

// The successful reply of the token endpoint, read from text (a key given
// twice is an error).
struct DeviceAuthResponse {
  std::optional<std::string> orvan_api_key;
  std::optional<std::map<std::string, std::string>> keys;
};
const records::RecordDesc& record_desc(const DeviceAuthResponse*);

// The key of a token reply ("orvan_api_key", else keys["orvan"]) under
// "ORVAN_API_KEY", or an empty map.
Credentials extract_credentials(const DeviceAuthResponse& response);

// Wall-clock seconds since the Unix epoch; 0 before it.
double now_timestamp();

// Asks the backend (`backend_url`, else the configured backend) for a demo
// key valid `ttl_hours` hours (4 by default).
boost::asio::awaitable<CoreResult<std::string>> mint_demo_key(std::optional<std::string> backend_url,
                                                              std::optional<std::uint32_t> ttl_hours);

// Starts a device authorization with the web frontend (`frontend_url`, else
// the built-in public origin; ORVAN_FRONTEND_URL is not consulted).
boost::asio::awaitable<CoreResult<DeviceAuthSession>> init_device_auth(std::optional<std::string> frontend_url);

// Polls the token endpoint every `poll_interval_secs` (3) until the user has
// approved (the credentials, possibly empty), the code is refused (expired
// or revoked) or `timeout_secs` (600) have passed (CoreError::Timeout).
boost::asio::awaitable<CoreResult<Credentials>> poll_device_token(std::optional<std::string> frontend_url,
                                                                  std::string device_code,
                                                                  std::optional<std::uint64_t> poll_interval_secs,
                                                                  std::optional<std::uint64_t> timeout_secs);

// The stored key (environment, then file); else, when allowed, a freshly
// minted demo key (not stored); else CoreError::Authentication.
boost::asio::awaitable<CoreResult<std::string>> get_or_mint_api_key(std::optional<std::string> backend_url,
                                                                    bool allow_mint);

}  // namespace auth
