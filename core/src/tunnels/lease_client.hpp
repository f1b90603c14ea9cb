// The client of the backend's lease API ("/api/v1/tunnels/lease..."): a
// lease grants one local app a public host name and a route prefix on a
// managed tunnel, with the token the shared connector runs with. The client
// keeps no per-lease state; copies share one connection pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http.hpp"
#include "http_engine.hpp"
#include "records.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/payloads.hpp"
#include "tunnels/types.hpp"

namespace tunnels {

inline constexpr std::uint16_t kDefaultGatewayPort = 8016;

class LeaseClient {
 public:
  // Fails only when the HTTP client cannot be built.
  static TunnelResult<LeaseClient> create(std::string api_key, std::string base_url, std::uint64_t timeout_secs);

  const std::string& base_url() const noexcept { return base_url_; }

  boost::asio::awaitable<TunnelResult<LeaseInfo>> create_lease(std::string client_instance_id, std::string local_host,
                                                               std::uint16_t local_port,
                                                               std::optional<std::string> app_name,
                                                               std::int64_t requested_ttl_seconds, bool reuse_connector,
                                                               std::optional<std::string> idempotency_key) const;
  // heartbeat and release put the lease id into the path as one encoded
  // segment; an id that names no lease ("", ".", "..") is refused with
  // TunnelError::Config before anything is sent.
  boost::asio::awaitable<TunnelResult<std::pair<std::string, std::int64_t>>> heartbeat(
      std::string lease_id, bool connected_to_edge, bool gateway_ready, bool local_ready,
      std::optional<std::string> last_error) const;
  boost::asio::awaitable<TunnelResult<void>> release(std::string lease_id) const;
  boost::asio::awaitable<TunnelResult<std::vector<LeaseInfo>>> list_leases(std::optional<std::string> client_instance_id,
                                                                           bool include_expired) const;

  // The one request routine: "{base}/api/v1/tunnels{path}". Of an error
  // answer only the start of the body is read; a success answer is read
  // whole, up to shared_client::kMaxBodyBytes.
  boost::asio::awaitable<TunnelResult<records::Json>> request(std::string method, std::string path,
                                                              std::optional<records::Json> body,
                                                              http::QueryPairs query) const;

 private:
  LeaseClient(std::string api_key, std::string base_url, http_engine::Client client)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string api_key_;
  std::string base_url_;
  http_engine::Client client_;
};

}  // namespace tunnels
