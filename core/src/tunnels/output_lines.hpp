// What the tunnel client's output lines tell: its quick-tunnel address, a
// registered connection, or a known failure. Kept apart from the code that
// runs the client so that these readers build and get tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnels::cloudflared {

// The first quick-tunnel address in `line`, if any.
std::optional<std::string> find_quick_tunnel_url(std::string_view line);
// Whether a line reports a registered connection to the edge.
bool is_connection_line(std::string_view line);

}  // namespace tunnels::cloudflared

namespace tunnels::connector {

// Which known failure a line reports ("Connection failed", "Invalid token",
// "Tunnel not found", "Unauthorized", "Rate limited"), if any.
std::optional<std::string> error_line(std::string_view line);

}  // namespace tunnels::connector
