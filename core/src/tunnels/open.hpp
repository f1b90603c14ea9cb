// The one way in that makes a local app reachable, whatever the kind of
// tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tunnels/errors.hpp"
#include "tunnels/types.hpp"

namespace tunnels {

// "localhost": http://localhost:{port}, nothing started. "cloudflare_quick":
// a quick tunnel, tracked. "cloudflare_managed": the backend rotates the
// port's tunnel (api_key required), the client runs it until connected,
// tracked. "cloudflare_managed_lease": the tunnel manager's leased tunnel.
// "orvan_tunnel" is refused: the relay agent has its own start.
boost::asio::awaitable<TunnelResult<TunnelHandle>> open_tunnel(TunnelBackend backend, std::uint16_t local_port,
                                                               std::optional<std::string> api_key,
                                                               std::optional<std::string> backend_url,
                                                               bool verify_local, bool verify_dns, bool progress);

// A quick tunnel's host name: the URL without leading "https://" and
// "http://" (each as often as repeated) and without trailing "/".
std::string hostname_of(std::string_view url);

}  // namespace tunnels
