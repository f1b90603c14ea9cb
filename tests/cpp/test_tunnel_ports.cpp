// The port helpers with host names that the resolver would read otherwise
// than they were given.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "tunnels/ports.hpp"

namespace {

// A port that was free a moment ago.
std::uint16_t some_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(TunnelPorts, AHostWithANulResolvesToNothing) {
  using namespace std::string_literals;
  const std::uint16_t port = some_free_port();
  ASSERT_TRUE(tunnels::ports::is_port_available(port, "127.0.0.1"));
  for (const std::string host : {"127.0.0.1\0"s, "127.0.0.1\0.example"s, "\0"s, "0.0.0.0\0x"s}) {
    EXPECT_FALSE(tunnels::ports::is_port_available(port, host)) << host.size();
    auto found = tunnels::ports::find_available_port(port, host, 2);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().display(), "tunnel config error: no available port found starting from " +
                                           std::to_string(port));
  }
}

}  // namespace
