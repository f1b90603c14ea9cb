// The local gateway: a small HTTP/1.1 reverse proxy on 127.0.0.1 (port 8016)
// through which every leased tunnel of the process reaches its local app.
// Requests are dispatched by the leading part of their path (a lease's route
// prefix; the longest matching prefix wins) to the app registered for it.
// It also answers its own health path and a readiness path under each
// prefix, which probes the prefix's app.
//
// It faces the internet through the tunnel, so it bounds what it reads and
// buffers (header size, request and answer bodies, header-read and idle
// time), never follows the app's redirects (a 3xx is passed through, as
// reverse proxies do), never sends its loopback forwards through a proxy,
// and passes on no hop-by-hop field in either direction, those that a
// Connection field names included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tunnels/async_mutex.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/gateway_target.hpp"
#include "tunnels/types.hpp"

namespace tunnels::gateway {

inline constexpr std::uint16_t kDefaultPort = 8016;
inline constexpr std::string_view kHealthPath = "/__orvan/gateway/health";
inline constexpr std::string_view kReadySuffix = "/__orvan/ready";

// The largest request head the gateway reads; the relay agent holds a
// relayed request's header list to the same bound.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct Limits {
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_request_body = std::size_t{64} << 20;
  std::size_t max_response_body = std::size_t{64} << 20;
  // Time allowed for a request's head (and then for its body).
  std::chrono::milliseconds header_timeout{30'000};
  // Time a kept-alive connection may sit between requests.
  std::chrono::milliseconds idle_timeout{120'000};
  // A forwarded exchange, whole.
  std::chrono::milliseconds forward_timeout{60'000};
};

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// A route as added, never changed afterwards: a request holds it while it
// is forwarded, even if the route is replaced or removed meanwhile.
struct Route {
  std::string prefix;
  Target target;
  // Where its requests go: "http://host:port/".
  std::string url;
};

// The route table, shared with the connections being served.
class Routes {
 public:
  void add(std::string prefix, Target target);
  bool remove(std::string_view prefix);
  std::optional<Target> exact(std::string_view prefix) const;
  // The route whose prefix is the longest leading part of `path` (bytes).
  std::shared_ptr<const Route> match(std::string_view path) const;
  std::vector<GatewayRoute> list() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> table_;
};

class TunnelGateway {
 public:
  explicit TunnelGateway(std::uint16_t port, Limits limits = {});
  TunnelGateway(const TunnelGateway&) = delete;
  TunnelGateway& operator=(const TunnelGateway&) = delete;

  // Makes sure the gateway listens (a busy port is freed by force first).
  // The caller holds the gateway's lock.
  boost::asio::awaitable<TunnelResult<void>> start();

  void add_route(std::string prefix, std::string host, std::uint16_t port);
  bool remove_route(std::string_view prefix);
  GatewayStatus status() const;
  GatewayState state() const noexcept { return state_.load(); }
  std::uint16_t port() const noexcept { return port_; }

  // Held by callers of start, add_route, remove_route and status.
  AsyncMutex& lock() noexcept { return lock_; }

  struct Shared;

 private:
  std::uint16_t port_;
  std::atomic<GatewayState> state_{GatewayState::Stopped};
  std::optional<std::string> error_;
  std::shared_ptr<Shared> shared_;
  AsyncMutex lock_;
};

// The process-wide gateway (port 8016), created on first use.
TunnelGateway& get_gateway();

}  // namespace tunnels::gateway
