// The tunnel client `cloudflared`: finding it, installing it from its update
// service, and running it as a quick tunnel (an anonymous public address
// learnt from its output) or a managed tunnel (run from a token the backend
// issued).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tunnels/errors.hpp"
#include "tunnels/output_lines.hpp"
#include "tunnels/process.hpp"

namespace tunnels::cloudflared {

namespace fs = std::filesystem;

// $HOME/.orvan/bin. HOME counts when it is set to an absolute path in UTF-8;
// otherwise "HOME not set".
TunnelResult<fs::path> orvan_bin_dir();

// The client to run, first found: $HOME/.orvan/bin/cloudflared; with
// `prefer_system`, the first executable "cloudflared" in an absolute PATH
// directory; /usr/local/bin/cloudflared, /opt/homebrew/bin/cloudflared,
// $HOME/bin/cloudflared. Nothing relative to the working directory is ever
// considered. Never fails.
std::optional<fs::path> get_cloudflared_path(bool prefer_system);

// get_cloudflared_path(true), or "cloudflared not found".
TunnelResult<fs::path> require_cloudflared();

// The path of a usable client: the one found (unless `force`), else the
// current stable build downloaded over HTTPS, checked and installed as
// $HOME/.orvan/bin/cloudflared.
boost::asio::awaitable<TunnelResult<fs::path>> ensure_cloudflared_installed(bool force);

// The installation steps, for tests: how the downloaded bytes become the
// executable (a gzip stream, a gzip-compressed tar holding "cloudflared",
// or the executable itself), written to `target` through a temporary file
// in its directory.
TunnelResult<void> install_payload(std::string_view payload, const fs::path& target);
// "{base}/v1/{os}/{arch}/versions/stable" for the platform built for.
std::string metadata_url(std::string_view base);

struct QuickTunnel {
  std::string url;
  ManagedProcess process;
};

boost::asio::awaitable<TunnelResult<QuickTunnel>> open_quick_tunnel(std::uint16_t port, double wait_s);
boost::asio::awaitable<TunnelResult<ManagedProcess>> open_managed_tunnel(std::string token);
boost::asio::awaitable<TunnelResult<ManagedProcess>> open_managed_tunnel_with_connection_wait(std::string token,
                                                                                                double timeout_s);
boost::asio::awaitable<TunnelResult<QuickTunnel>> open_quick_tunnel_with_dns_verification(
    std::uint16_t port, double wait_s, bool verify_dns, std::optional<std::string> api_key);

// The tunnel client's command line for a managed tunnel and the variables
// its environment gets: the token travels in TUNNEL_TOKEN, never in the
// arguments, which every local user can read.
std::vector<std::string> managed_command(const fs::path& client);
std::vector<std::pair<std::string, std::string>> managed_environment(std::string token);

// A wait in seconds as a duration: NaN and negative values are zero,
// anything past 10^9 s is 10^9 s.
std::chrono::steady_clock::duration seconds_to_duration(double s) noexcept;

}  // namespace tunnels::cloudflared
