// The port helpers with host names that the resolver would read otherwise
// than they were given.
#include <gtest/gtest.h>

#include <string>

#include "tunnels/ports.hpp"

namespace {

TEST(TunnelPorts, AHostWithANulResolvesToNothing) {
  using namespace std::string_literals;
  auto free = tunnels::ports::find_available_port(20000, "127.0.0.1", 1000);
  ASSERT_TRUE(free.ok());
  const std::uint16_t port = *free;
  ASSERT_TRUE(tunnels::ports::is_port_available(port, "127.0.0.1"));
  for (const std::string& host : {"127.0.0.1\0"s, "127.0.0.1\0.example"s, "\0"s, "0.0.0.0\0x"s}) {
    EXPECT_FALSE(tunnels::ports::is_port_available(port, host)) << host.size();
    auto found = tunnels::ports::find_available_port(port, host, 2);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().display(), "tunnel config error: no available port found starting from " +
                                           std::to_string(port));
  }
}

}  // namespace
