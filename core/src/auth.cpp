#include "auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "env.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "utils.hpp"

namespace auth {
namespace {

using utils::create_dir_all;
using utils::os_text;
using utils::random_alnum;
using utils::sync_file;
using utils::write_all;

// ---------------------------------------------------------- OS helpers

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The directory of a target, as written; none for "" and "/", the empty
// path (the current directory) for a bare name.
std::optional<fs::path> parent_dir(const fs::path& p) {
  std::optional<std::string> parent = utils::parent_path(p.native());
  if (!parent) return std::nullopt;
  return fs::path(std::move(*parent));
}

// ------------------------------------------------------ config documents

// The top-level object of a configuration file; an empty object when the
// file is missing or its document is not an object.
CoreResult<Json::object_t> read_config_object(const fs::path& path) {
  if (utils::has_nul(path.native())) return err(CoreError::config("failed to read config: " + std::string(utils::kNulInPath)));
  if (!path_exists(path)) return Json::object_t{};
  auto content = utils::read_text_file(path);
  if (!content) return err(CoreError::config("failed to read config: " + content.error()));
  auto doc = json_text::parse(*content);
  if (!doc) return err(CoreError::config("invalid config JSON: " + doc.error().display()));
  if (!doc->is_object()) return Json::object_t{};
  return std::move(doc->get_ref<Json::object_t&>());
}

// What a credential store writes: the file's current entries (settings of
// any type included, so saving a key never drops them) with `credentials`
// laid over them. A file that cannot be read is replaced.
Json merged_document(const fs::path& target, const Credentials& credentials) {
  auto existing = read_config_object(target);
  Json doc = existing ? Json(std::move(existing).value()) : Json::object();
  for (const auto& [key, value] : credentials) doc[key] = value;
  return doc;
}

// Pretty JSON of the merged document. Its texts must be UTF-8, or the file
// could never be read back.
Result<std::string, std::string> serialise(const Json& doc) {
  for (const auto& [key, value] : doc.get_ref<const Json::object_t&>()) {
    if (!text::is_valid_utf8(key) || (value.is_string() && !text::is_valid_utf8(value.get_ref<const std::string&>())))
      return err(std::string("invalid UTF-8 in a key or value"));
  }
  return json_text::dump_pretty(doc);
}

// ---------------------------------------------------------- environment

// Names and values the environment can hold: setenv refuses an empty name or
// one with "=", and a NUL would silently cut the text short.
bool can_export(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

void export_value(const std::string& name, const Json& value, bool override_env, EnvValues& result) {
  if (value.is_null()) return;
  std::string text = value.is_string() ? value.get<std::string>() : json_text::dump_compact(value);
  if (!can_export(name, text)) return;
  {
    auto guard = env::lock();
    if (override_env || !env::get(name)) env::set(name, text);
  }
  result.insert_or_assign(name, std::move(text));
}

std::string current_dir_text() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return text::utf8_lossy(cwd.native());
}

}  // namespace

// ------------------------------------------------------------------ paths

fs::path get_config_dir() { return utils::orvan_home_dir(); }
fs::path get_config_path() { return utils::orvan_user_config_path(); }

// -------------------------------------------------------------- API keys

std::optional<std::string> get_api_key_from_env(std::optional<std::string_view> name) {
  return env::get_nonblank(name.value_or(kApiKeyEnv));
}

std::optional<std::string> get_api_key(std::optional<std::string_view> name) {
  const std::string_view key = name.value_or(kApiKeyEnv);
  if (auto from_env = get_api_key_from_env(key)) return from_env;
  auto stored = load_credentials();
  if (!stored) return std::nullopt;
  auto it = stored->find(std::string(key));
  if (it == stored->end() || text::is_blank(it->second)) return std::nullopt;
  return it->second;
}

// ----------------------------------------------------------- credentials

CoreResult<Credentials> load_credentials(const std::optional<fs::path>& path) {
  auto doc = read_config_object(path.value_or(get_config_path()));
  if (!doc) return err(std::move(doc).error());
  Credentials out;
  for (auto& [key, value] : *doc) {
    if (value.is_string()) out.emplace(key, std::move(value.get_ref<std::string&>()));
  }
  return out;
}

CoreResult<void> store_credentials(const Credentials& credentials, const std::optional<fs::path>& path) {
  const fs::path target = path.value_or(get_config_path());
  // Such a path names another file: nothing may be created or written.
  if (utils::has_nul(target.native()))
    return err(CoreError::config("failed to write config: " + std::string(utils::kNulInPath)));
  if (auto parent = parent_dir(target)) {
    if (int e = create_dir_all(*parent)) return err(CoreError::config("failed to create config dir: " + os_text(e)));
  }
  auto bytes = serialise(merged_document(target, credentials));
  if (!bytes) return err(CoreError::config("failed to serialize config: " + bytes.error()));

  // Restrict the file before the key reaches it: an existing file may be
  // readable by others, and a new one would otherwise follow the umask.
  int fd = utils::open_for_writing(target.native(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(CoreError::config("failed to write config: " + os_text(errno)));
  (void)::fchmod(fd, 0600);
  const int e = write_all(fd, *bytes);
  ::close(fd);
  if (e) return err(CoreError::config("failed to write config: " + os_text(e)));
  return {};
}

CoreResult<void> store_credentials_atomic(const Credentials& credentials, const std::optional<fs::path>& path) {
  const fs::path target = path.value_or(get_config_path());
  if (utils::has_nul(target.native()))
    return err(CoreError::config("failed to write: " + std::string(utils::kNulInPath)));
  const std::optional<fs::path> parent = parent_dir(target);
  if (parent) {
    if (auto r = utils::ensure_private_dir(*parent); !r)
      return err(CoreError::config("failed to create config dir: " + r.error().message));
  }
  auto bytes = serialise(merged_document(target, credentials));
  if (!bytes) return err(CoreError::config("failed to serialize: " + bytes.error()));
  if (!parent) return err(CoreError::config("no parent directory"));

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = (*parent / (".tmp" + random_alnum(6))).native();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return err(CoreError::config("failed to create temp file: " + os_text(errno)));
  (void)::fchmod(fd, 0600);

  auto discard = [&](std::string what, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(CoreError::config(std::move(what) + os_text(code)));
  };
  if (int e = write_all(fd, *bytes)) return discard("failed to write: ", e);
  if (int e = sync_file(fd)) return discard("failed to sync: ", e);
  ::close(fd);
  fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return discard("failed to persist: ", errno);
  return {};
}

// ---------------------------------------------------------- user settings

CoreResult<UserConfig> load_user_config() {
  auto doc = read_config_object(get_config_path());
  if (!doc) return err(std::move(doc).error());
  UserConfig out;
  for (auto& [key, value] : *doc) out.emplace(key, std::move(value));
  return out;
}

CoreResult<void> save_user_config(const UserConfig& settings) {
  Json doc = Json::object();
  for (const auto& [key, value] : settings) doc[key] = value;
  // Settings nested deeper than the reader accepts would leave a file that
  // no later call could read: refuse them before anything is written.
  if (auto back = json_text::parse(json_text::dump_pretty(doc)); !back)
    return err(CoreError::config("failed to write config: the settings could not be read back: " + back.error().message));
  if (auto r = utils::write_private_json(get_config_path(), doc); !r)
    return err(CoreError::config("failed to write config: " + r.error().message));
  return {};
}

CoreResult<UserConfig> update_user_config(const UserConfig& updates) {
  auto settings = load_user_config();
  if (!settings) return settings;
  for (const auto& [key, value] : updates) settings->insert_or_assign(key, value);
  if (auto r = save_user_config(*settings); !r) return err(std::move(r).error());
  return settings;
}

// ------------------------------------------------------------ environment

CoreResult<EnvValues> load_user_env_with(bool override_env) {
  EnvValues result;
  auto settings = load_user_config();
  if (!settings) return err(std::move(settings).error());
  for (const auto& [name, value] : *settings) export_value(name, value, override_env, result);

  const fs::path container_path = get_config_dir() / "container_config.json";
  if (!path_exists(container_path)) return result;
  auto content = utils::read_text_file(container_path);
  if (!content) return err(CoreError::config("failed to read container config: " + content.error()));
  auto doc = json_text::parse(*content);
  if (!doc || !doc->is_object()) return result;
  auto apps = doc->find("apps");
  if (apps == doc->end() || !apps->is_object()) return result;
  const Json* entry = select_container_entry(*apps);
  if (entry == nullptr) return result;
  auto modal = entry->find("modal");
  if (modal == entry->end() || !modal->is_object()) return result;

  static constexpr std::pair<std::string_view, std::string_view> kExports[] = {
      {"base_url", "CONTAINER_BASE_URL"},
      {"app_name", "CONTAINER_NAME"},
      {"secret_name", "CONTAINER_SECRET_NAME"},
  };
  for (const auto& [key, name] : kExports) {
    auto it = modal->find(std::string(key));
    if (it != modal->end()) export_value(std::string(name), *it, override_env, result);
  }
  return result;
}

const Json* select_container_entry(const Json& apps) {
  if (!apps.is_object() || apps.empty()) return nullptr;
  if (const std::string cwd = current_dir_text(); !cwd.empty()) {
    auto it = apps.find(cwd);
    if (it != apps.end() && it->is_object()) return &*it;
  }
  // Timestamps in a fixed-width form sort chronologically as text; an entry
  // without one is never "most recent".
  const Json* best = nullptr;
  std::string_view best_used;
  for (const auto& [key, entry] : apps.get_ref<const Json::object_t&>()) {
    if (!entry.is_object()) continue;
    std::string_view used;
    if (auto lu = entry.find("last_used"); lu != entry.end() && lu->is_string())
      used = lu->get_ref<const std::string&>();
    if (used > best_used) {
      best = &entry;
      best_used = used;
    }
  }
  return best;
}

// ---------------------------------------------------------------- display

std::string mask_str(std::string_view s) {
  if (s.size() < 9) return std::string(s.size(), '*');
  std::string out(s.substr(0, text::floor_char_boundary(s, 8)));
  out += "...";
  return out;
}

}  // namespace auth
