// The backend's provisioning of managed tunnels: rotating the tunnel of a
// local port, or creating one under a subdomain. Each reply carries the
// token the tunnel client runs with and the tunnel's public host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/payloads.hpp"

namespace tunnels::cloudflared {

// The backend's base URL without trailing "/", then without one "/v1", then
// without one "/api" (each followed by trailing "/" again). Text only.
std::string normalize_backend_base(std::string_view base);

// POST {normalized base}/api/v1/tunnels/rotate.
boost::asio::awaitable<TunnelResult<TunnelRotateResponse>> rotate_tunnel(std::string api_key, std::uint16_t port,
                                                                          std::optional<std::string> backend_url);
// POST {backend api base}/v1/tunnels/.
boost::asio::awaitable<TunnelResult<TunnelCreateResponse>> create_tunnel(std::string api_key, std::uint16_t port,
                                                                          std::optional<std::string> subdomain);

}  // namespace tunnels::cloudflared
