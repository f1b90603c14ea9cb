/*
 * Builds the pooled HTTP client: pooled_settings fills in the shared connection limits and the
 * body cap, and build_pooled_client adds a total timeout and creates the client, falling back to a
 * default configuration if creation fails.
 */
#include "shared_client.hpp"

#include <limits>

namespace shared_client {

http_engine::ClientConfig pooled_settings() {
  using namespace std::chrono_literals;
  http_engine::ClientConfig c;
  c.max_idle_connections = 200;
  c.idle_connection_lifetime = 90s;
  c.connect_timeout = 30s;
  c.tcp_keepalive = 60s;
  c.tcp_nodelay = true;
  // Generous, but an answer can no longer exhaust memory.
  c.max_body_size = kMaxBodyBytes;
  return c;
}

http_engine::Client build_pooled_client(std::optional<std::uint64_t> timeout_secs) {
  // kMaxSecs is the largest second count whose millisecond product fits the milliseconds rep.
  // Larger counts saturate to milliseconds::max() instead of overflowing, so the default 300 s
  // becomes 300000 ms.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  std::uint64_t secs = timeout_secs.value_or(300);
  http_engine::ClientConfig config = pooled_settings();
  config.total_timeout = secs > kMaxSecs ? std::chrono::milliseconds::max()
                                         : std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
  if (auto client = http_engine::Client::create(std::move(config))) return std::move(client).value();
  // A default configuration holds nothing that can be refused.
  return std::move(http_engine::Client::create(http_engine::ClientConfig{})).value();
}

}  // namespace shared_client
