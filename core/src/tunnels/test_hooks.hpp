// Seams for the test builds only. Tunnels talk to fixed outside services
// (public DNS resolvers, the tunnel client's update service, the public
// HTTPS port of the tunnel edge, the relay behind public certificates) and
// run on fixed local settings (gateway port 8016, long timers). A build configured with ORVAN_TEST_HOOKS reads
// replacements for them from environment variables at each use, so the test
// suites can point everything at stand-ins on 127.0.0.1; any other build
// compiles every hook to "not set".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tunnels::test_hooks {

struct ServerAddress {
  std::string ip;
  std::uint16_t port = 53;
};

// ORVAN_TEST_CLOUDFLARED_LAUNCHER_URL: the update service's base address.
std::optional<std::string> launcher_url();
// ORVAN_TEST_DNS_SERVERS ("127.0.0.1:5353,127.0.0.1:5354"): the name servers
// used in place of the public resolvers and of the default configuration.
std::optional<std::vector<ServerAddress>> dns_servers();
// ORVAN_TEST_GATEWAY_PORT: the local gateway's port.
std::optional<std::uint16_t> gateway_port();
// ORVAN_TEST_HTTPS_PORT: the port that stands for 443 when a tunnel host is
// probed at its resolved address.
std::optional<std::uint16_t> https_port();
// ORVAN_TEST_CONNECTOR_IDLE_MS, ORVAN_TEST_HEARTBEAT_MS.
std::optional<std::chrono::milliseconds> connector_idle();
std::optional<std::chrono::milliseconds> heartbeat_interval();
// ORVAN_TEST_RELAY_CA_FILE: a PEM file of certificates trusted beside the
// built-in roots for the relay's TLS.
std::optional<std::string> relay_ca_file();
// ORVAN_TEST_RELAY_CONNECT_MS, ORVAN_TEST_RELAY_CLOSE_MS: the bounds on
// reaching the relay and on closing the connection to it.
std::optional<std::chrono::milliseconds> relay_connect_limit();
std::optional<std::chrono::milliseconds> relay_close_limit();
// ORVAN_TEST_RELAY_MAX_BODY: the largest relayed request body, in bytes.
std::optional<std::size_t> relay_max_request_body();

}  // namespace tunnels::test_hooks
