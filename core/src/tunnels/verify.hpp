// Checks made before a tunnel is handed out: the local app answers its
// health route, and a tunnel's public host name resolves through public
// resolvers (never the machine's own, which may not have learnt a new name
// yet) and answers through the tunnel edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnels/errors.hpp"
#include "tunnels/test_hooks.hpp"

namespace tunnels::cloudflared {

// Polls GET http://{host}:{port}/health every 500 ms (no proxy) until it
// answers 200 or 400; "health check failed: {url} not ready after {t}s".
// With `api_key` each request carries X-Orvan-Container-Authorization.
boost::asio::awaitable<TunnelResult<void>> wait_for_health_check(std::string host, std::uint16_t port,
                                                                  std::optional<std::string> api_key,
                                                                  double timeout_s);

// One address of `hostname` (the first IPv4 address of the answer, else its
// first address), asked of two public resolvers in turn and then of the
// resolver library's default configuration; hosts file first, A before
// AAAA.
boost::asio::awaitable<TunnelResult<std::string>> resolve_hostname_with_explicit_resolvers(std::string hostname);

// Resolution through the given name servers only (no server: the default
// configuration). The addresses in answer order, or the resolver's error.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> resolve_with(
    std::vector<test_hooks::ServerAddress> servers, std::string hostname);

// Polls the tunnel's URL, connecting to the address resolved above with
// certificate checks off, until it answers 200, 400, 401, 403, 404, 405 or
// 502. The hosts "localhost" and "127.0.0.1" pass at once.
boost::asio::awaitable<TunnelResult<void>> verify_tunnel_dns_resolution(std::string url, double timeout_s,
                                                                         std::optional<std::string> api_key);

// "Bearer {key}" for the container authorization header, when the key can
// be a header value.
inline constexpr const char* kContainerAuthHeader = "X-Orvan-Container-Authorization";

// The port that stands for the scheme's default when a host is pinned to
// an address (443, or the test builds' replacement).
std::uint16_t default_port(std::string_view scheme);

}  // namespace tunnels::cloudflared
