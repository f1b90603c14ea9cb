// Process environment access. Every read and write of the environment in the
// core goes through here, under one process-wide (recursive) lock, because getenv and
// setenv are not safe against each other.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// The raw value when the variable is set and holds valid UTF-8. A name that
// cannot name a variable (empty, or holding NUL or "=") is never set.
std::optional<std::string> get(std::string_view name);

// The value as the bytes it is, UTF-8 or not (for paths, which are bytes).
std::optional<std::string> get_bytes(std::string_view name);

// The value, untrimmed, when the variable "counts": set, valid UTF-8 and not
// blank after trimming Unicode white space.
std::optional<std::string> get_nonblank(std::string_view name);

// The first of `names` that is set with valid UTF-8, even when empty or
// blank (the rule for deployment-mode selectors).
std::optional<std::string> first_set(std::initializer_list<std::string_view> names);

// The first of `names` that counts (see get_nonblank).
std::optional<std::string> first_nonblank(std::initializer_list<std::string_view> names);

// Both do nothing for a name that cannot name a variable; `set` also does
// nothing for a value holding NUL (it would be cut short).
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// Every "NAME=value" entry, as a child process started now would inherit
// them.
std::vector<std::string> snapshot();

// Holds the environment lock for a compound read-modify-write.
std::unique_lock<std::recursive_mutex> lock();

}  // namespace env
