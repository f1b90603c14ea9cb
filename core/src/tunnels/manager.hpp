// The tunnel manager opens and closes leased managed tunnels: a lease from
// the backend, a route on the local gateway, the shared connector attached
// with the lease's token, and a heartbeat every 30 s until the tunnel is
// closed. An opening that fails undoes what it did, in reverse order, so no
// public address is left pointing at this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tunnels/async_mutex.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/lease_client.hpp"
#include "tunnels/task.hpp"
#include "tunnels/types.hpp"

namespace tunnels::manager {

inline constexpr std::chrono::milliseconds kHeartbeatInterval{30'000};

class TunnelManager {
 public:
  TunnelManager(std::optional<std::string> api_key, std::optional<std::string> backend_url);
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Held for the whole of open and close.
  AsyncMutex& lock() noexcept { return lock_; }

  const std::string& client_instance_id() const noexcept { return client_instance_id_; }
  // Replaces the key and the URL that are given; a lease client already
  // made keeps what it was made with.
  void set_credentials(std::optional<std::string> api_key, std::optional<std::string> backend_url);

  boost::asio::awaitable<TunnelResult<LeaseClient>> client();

  // `api_key` is the local app's key (X-Orvan-Container-Authorization on its
  // health check). `progress` has no effect.
  boost::asio::awaitable<TunnelResult<TunnelHandle>> open(std::optional<std::string> api_key, std::string local_host,
                                                          std::uint16_t local_port, bool verify_local, bool verify_dns,
                                                          bool progress);
  boost::asio::awaitable<TunnelResult<void>> close(std::string lease_id);

  std::size_t open_count() const noexcept { return handles_.size(); }

 private:
  AsyncMutex lock_;
  std::string client_instance_id_;
  mutable std::mutex credentials_mutex_;
  std::optional<std::string> api_key_;
  std::optional<std::string> backend_url_;
  std::optional<LeaseClient> client_;
  std::map<std::string, TunnelHandle> handles_;
  std::map<std::string, TaskHandle> heartbeats_;
};

// The client instance id: the trimmed content of $HOME/.orvan/client_instance_id
// when longer than 7 bytes, else a new "client-{32 hex}" written there;
// "session-{32 hex}" without HOME.
std::string load_client_instance_id();

// The process-wide manager, created on first use; records the key and URL
// that are given.
TunnelManager& get_manager(std::optional<std::string> api_key, std::optional<std::string> backend_url);

// GET https://{hostname}{route_prefix}/__orvan/ready (certificates checked,
// no credential sent) until it answers 200 or 60 s have passed; never fails
// for a missing answer.
boost::asio::awaitable<TunnelResult<void>> verify_public_ready(std::string hostname, std::string route_prefix);

}  // namespace tunnels::manager
