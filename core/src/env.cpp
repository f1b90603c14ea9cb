#include "env.hpp"

#include <pthread.h>

#include <cstdlib>
#include <unistd.h>
#include <new>

#include "text.hpp"

namespace env {
namespace {

std::recursive_mutex& env_mutex() {
  static std::recursive_mutex m;
  // A thread that holds the lock while another one forks would leave it
  // locked forever in the child: the fork waits for it instead. The child
  // starts from a fresh lock, since a recursive lock cannot be released
  // there (its owner is recorded by the parent's thread id).
  static const bool fork_safe = [] {
    pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { new (&m) std::recursive_mutex; });
    return true;
  }();
  (void)fork_safe;
  return m;
}

// A name with NUL would be cut short by the C library and read another
// variable; one with "=" cannot name a variable at all.
bool is_variable_name(std::string_view name) noexcept {
  return !name.empty() && name.find('\0') == std::string_view::npos && name.find('=') == std::string_view::npos;
}

std::optional<std::string> get_bytes_locked(std::string_view name) {
  if (!is_variable_name(name)) return std::nullopt;
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_locked(std::string_view name) {
  std::optional<std::string> value = get_bytes_locked(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(env_mutex()); }

std::optional<std::string> get(std::string_view name) {
  auto guard = lock();
  return get_locked(name);
}

std::optional<std::string> get_bytes(std::string_view name) {
  auto guard = lock();
  return get_bytes_locked(name);
}

std::optional<std::string> get_nonblank(std::string_view name) {
  auto value = get(name);
  if (value && text::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> first_set(std::initializer_list<std::string_view> names) {
  auto guard = lock();
  for (auto name : names) {
    if (auto v = get_locked(name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> first_nonblank(std::initializer_list<std::string_view> names) {
  auto guard = lock();
  for (auto name : names) {
    if (auto v = get_nonblank(name)) return v;
  }
  return std::nullopt;
}

void set(std::string_view name, std::string_view value) {
  if (!is_variable_name(name) || value.find('\0') != std::string_view::npos) return;
  auto guard = lock();
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::vector<std::string> snapshot() {
  auto guard = lock();
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void unset(std::string_view name) {
  if (!is_variable_name(name)) return;
  auto guard = lock();
  ::unsetenv(std::string(name).c_str());
}

}  // namespace env
