#include "env.hpp"

#include <cstdlib>

#include "text.hpp"

namespace env {
namespace {

std::recursive_mutex& env_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::optional<std::string> get_bytes_locked(std::string_view name) {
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
  auto guard = lock();
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset(std::string_view name) {
  auto guard = lock();
  ::unsetenv(std::string(name).c_str());
}

}  // namespace env
