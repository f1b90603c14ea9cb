// The pooled HTTP client for callers that are not backend API clients
// (device authorization, demo keys): the backend client's connection
// settings without its identity headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "http_engine.hpp"

namespace shared_client {

// Largest whole answer body a pooled client reads (64 MiB).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// The connection settings shared by every pooled client: at most 200 idle
// connections kept for 90 s, 30 s to connect, TCP keep-alive 60 s, no delay,
// answers of at most kMaxBodyBytes.
http_engine::ClientConfig pooled_settings();

// Those settings with a total timeout of `timeout_secs` (300 s when none).
// Never fails: should the settings be refused, the library's defaults serve.
http_engine::Client build_pooled_client(std::optional<std::uint64_t> timeout_secs);

}  // namespace shared_client
