/*
 * Turns the test environment variables into typed overrides. In a build with ORVAN_TEST_HOOKS each
 * hook reads its variable afresh on every call, and a missing, blank, unparsable or out-of-range
 * value counts as not set. In any other build every hook returns not set without reading anything.
 */
#include "tunnels/test_hooks.hpp"

#include "env.hpp"
#include "text.hpp"

namespace tunnels::test_hooks {

#ifdef ORVAN_TEST_HOOKS
namespace {

// Parses the trimmed variable as an unsigned number; a value above `max` is treated like an absent
// one rather than clamped, so 70000 given for a port yields no override.
std::optional<std::uint64_t> number(const char* name, std::uint64_t max) {
  auto v = env::get_nonblank(name);
  if (!v) return std::nullopt;
  auto n = text::parse_u64(text::trim(*v));
  if (!n || *n > max) return std::nullopt;
  return n;
}

std::optional<std::chrono::milliseconds> millis(const char* name) {
  // The cap is 86,400,000 ms, one day.
  auto n = number(name, 86'400'000);
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(*n);
}

}  // namespace

std::optional<std::string> launcher_url() { return env::get_nonblank("ORVAN_TEST_CLOUDFLARED_LAUNCHER_URL"); }

std::optional<std::vector<ServerAddress>> dns_servers() {
  auto v = env::get_nonblank("ORVAN_TEST_DNS_SERVERS");
  if (!v) return std::nullopt;
  std::vector<ServerAddress> out;
  std::string_view rest = *v;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = text::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    ServerAddress a;
    // The port follows the last colon; when it does not parse or exceeds 65535, the whole item,
    // colon included, is kept as the address with the default port 53.
    auto colon = item.rfind(':');
    if (colon != std::string_view::npos) {
      auto port = text::parse_u64(item.substr(colon + 1));
      if (port && *port <= 65535) {
        a.port = static_cast<std::uint16_t>(*port);
        item = item.substr(0, colon);
      }
    }
    a.ip = std::string(item);
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::uint16_t> gateway_port() {
  auto n = number("ORVAN_TEST_GATEWAY_PORT", 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint16_t> https_port() {
  auto n = number("ORVAN_TEST_HTTPS_PORT", 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::chrono::milliseconds> connector_idle() { return millis("ORVAN_TEST_CONNECTOR_IDLE_MS"); }

std::optional<std::chrono::milliseconds> heartbeat_interval() { return millis("ORVAN_TEST_HEARTBEAT_MS"); }

std::optional<std::string> relay_ca_file() { return env::get_nonblank("ORVAN_TEST_RELAY_CA_FILE"); }

std::optional<std::chrono::milliseconds> relay_connect_limit() { return millis("ORVAN_TEST_RELAY_CONNECT_MS"); }

std::optional<std::chrono::milliseconds> relay_close_limit() { return millis("ORVAN_TEST_RELAY_CLOSE_MS"); }

std::optional<std::size_t> relay_max_request_body() {
  // The bound is 2^40 bytes.
  auto n = number("ORVAN_TEST_RELAY_MAX_BODY", std::size_t{1} << 40);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

#else

std::optional<std::string> launcher_url() { return std::nullopt; }
std::optional<std::vector<ServerAddress>> dns_servers() { return std::nullopt; }
std::optional<std::uint16_t> gateway_port() { return std::nullopt; }
std::optional<std::uint16_t> https_port() { return std::nullopt; }
std::optional<std::chrono::milliseconds> connector_idle() { return std::nullopt; }
std::optional<std::chrono::milliseconds> heartbeat_interval() { return std::nullopt; }
std::optional<std::string> relay_ca_file() { return std::nullopt; }
std::optional<std::chrono::milliseconds> relay_connect_limit() { return std::nullopt; }
std::optional<std::chrono::milliseconds> relay_close_limit() { return std::nullopt; }
std::optional<std::size_t> relay_max_request_body() { return std::nullopt; }

#endif

}  // namespace tunnels::test_hooks
