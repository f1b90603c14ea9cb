/*
 * Opens and closes leased tunnels for the process by coordinating the lease API, the process-wide
 * gateway and the shared connector. open creates a lease and adds its route to the gateway,
 * starting the gateway if needed. It then optionally checks the local app, starts the connector
 * with the lease token, optionally polls the public ready path, sends a first heartbeat and leaves
 * a heartbeat loop running. Each completed step is recorded in an Undo, so a failure or
 * cancellation rolls it back in reverse, and each singleton's own AsyncMutex is held around its
 * calls. close stops the heartbeat, drops the route, releases the lease and unregisters it from
 * the connector.
 */
#include "tunnels/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "env.hpp"
#include "http_engine.hpp"
#include "text.hpp"
#include "urls.hpp"
#include "utils.hpp"
#include "uuid.hpp"
#include "tunnels/client_instance_id.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/per_process.hpp"
#include "tunnels/test_hooks.hpp"
#include "tunnels/verify.hpp"

namespace tunnels::manager {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Without an absolute HOME the id is a fresh per-session value and nothing is written; otherwise a
// stored id is reused, or a new one is written to ~/.orvan/client_instance_id, with directory or
// write failures ignored, so the new id serves this process but may not persist.
std::string load_client_instance_id() {
  auto home = env::get("HOME");
  if (!home || home->empty() || (*home)[0] != '/') return "session-" + uuid::v4_simple();
  const std::string dir = *home + "/.orvan";
  const std::string file = dir + "/client_instance_id";
  if (auto stored = read_stored_client_instance_id(file)) return std::move(*stored);
  (void)utils::create_dir_all(dir);
  std::string id = "client-" + uuid::v4_simple();
  if (int fd = utils::open_for_writing(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
    (void)utils::write_all(fd, id);
    ::close(fd);
  }
  return id;
}

TunnelManager::TunnelManager(std::optional<std::string> api_key, std::optional<std::string> backend_url)
    : client_instance_id_(load_client_instance_id()), api_key_(std::move(api_key)), backend_url_(std::move(backend_url)) {}

void TunnelManager::set_credentials(std::optional<std::string> api_key, std::optional<std::string> backend_url) {
  std::lock_guard lock(credentials_mutex_);
  if (api_key) api_key_ = std::move(api_key);
  if (backend_url) backend_url_ = std::move(backend_url);
}

// The first successful build is cached in client_ and returned by later calls even after
// set_credentials changes the key or URL; credentials are copied under the mutex, ORVAN_API_KEY
// fills a missing key, the URL defaults to backend_url_base, and the timeout is 30 seconds.
asio::awaitable<TunnelResult<LeaseClient>> TunnelManager::client() {
  if (client_) co_return *client_;
  std::optional<std::string> key, url;
  {
    std::lock_guard lock(credentials_mutex_);
    key = api_key_;
    url = backend_url_;
  }
  if (!key) key = env::get("ORVAN_API_KEY");
  if (!key) co_return err(TunnelError::config("ORVAN_API_KEY missing"));
  auto made = LeaseClient::create(*key, url ? *url : urls::backend_url_base(), 30);
  if (!made) co_return err(std::move(made).error());
  client_ = *made;
  co_return std::move(*made);
}

namespace {

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// What an opening has done so far, undone in reverse when it fails.
struct Undo {
  // Needed only for the release; with leased set but no client, run skips the release.
  std::optional<LeaseClient> client;
  std::string lease_id;
  std::optional<std::string> route_prefix;
  bool registered = false;
  bool leased = false;

  // Undoes in reverse of open's order: connector registration, then the gateway route, then the
  // lease itself, each singleton locked only for its own step and the release result ignored; the
  // flags are cleared at the end, so a second run does nothing.
  asio::awaitable<void> run() {
    if (registered) {
      auto& c = connector::get_connector();
      auto guard = co_await c.lock().lock();
      c.unregister_lease(lease_id);
    }
    if (route_prefix) {
      auto& g = gateway::get_gateway();
      auto guard = co_await g.lock().lock();
      g.remove_route(*route_prefix);
    }
    if (leased && client) (void)co_await client->release(lease_id);
    registered = false;
    route_prefix.reset();
    leased = false;
  }
};

// Undoes on the runtime when the opening ends without finishing, also when
// it is cancelled.
class UndoGuard {
 public:
  UndoGuard() : undo_(std::make_shared<Undo>()) {}
  // If neither now nor dismiss ran, the undo is spawned detached on the runtime executor; the
  // shared_ptr copied into that coroutine keeps Undo alive after the guard is gone, which is how a
  // cancelled opening still rolls back.
  ~UndoGuard() {
    if (!undo_) return;
    auto u = undo_;
    asio::co_spawn(async_runtime::executor(), [u]() -> asio::awaitable<void> { co_await u->run(); }, asio::detached);
  }
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;
  Undo& operator*() { return *undo_; }
  Undo* operator->() { return undo_.get(); }
  // Runs the undo inline and clears the pointer first, so the destructor spawns nothing more.
  asio::awaitable<void> now() {
    auto u = std::exchange(undo_, nullptr);
    co_await u->run();
  }
  void dismiss() noexcept { undo_.reset(); }

 private:
  std::shared_ptr<Undo> undo_;
};

// Sleeps before each beat, so this loop's first heartbeat comes one interval after open's own;
// errors are ignored, local_ready is always reported true, and the loop runs until its task is
// aborted.
asio::awaitable<void> heartbeat_loop(LeaseClient client, std::string lease_id, std::chrono::milliseconds interval) {
  for (;;) {
    co_await sleep_for(interval);
    const bool connected = connector::get_connector().connected_to_edge();
    const bool running = gateway::get_gateway().state() == GatewayState::Running;
    (void)co_await client.heartbeat(lease_id, connected, running, true, std::nullopt);
  }
}

}  // namespace

asio::awaitable<TunnelResult<TunnelHandle>> TunnelManager::open(std::optional<std::string> api_key,
                                                               std::string local_host, std::uint16_t local_port,
                                                               bool verify_local, bool verify_dns, bool progress) {
  (void)progress;
  auto c = co_await client();
  if (!c) co_return err(std::move(c).error());
  LeaseClient lc = std::move(*c);
  // Every lease asks for a TTL of 3600 seconds and reuse of the connector, with no app name or
  // idempotency key.
  auto created = co_await lc.create_lease(client_instance_id_, local_host, local_port, std::nullopt, 3600, true,
                                          std::nullopt);
  if (!created) co_return err(std::move(created).error());
  LeaseInfo lease = std::move(*created);

  // From here on, any early return, exception or cancellation triggers the guard's rollback;
  // leased is set first because the lease already exists at the backend.
  UndoGuard undo;
  undo->client = lc;
  undo->lease_id = lease.lease_id;
  undo->leased = true;

  auto& gw = gateway::get_gateway();
  {
    auto guard = co_await gw.lock().lock();
    // The gateway is started only by an opening that finds it not running while holding its lock,
    // so concurrent openings start it once.
    if (gw.state() != GatewayState::Running) {
      auto started = co_await gw.start();
      if (!started) {
        // The lock is released before the rollback runs, since Undo::run takes the gateway and
        // connector locks itself.
        guard.unlock();
        co_await undo.now();
        co_return err(std::move(started).error());
      }
    }
    gw.add_route(lease.route_prefix, local_host, local_port);
    // Recorded only after add_route, so a failed start leaves no route for the rollback to remove.
    undo->route_prefix = lease.route_prefix;
  }

  if (verify_local) {
    // Waits up to 30 seconds for the local app; the api_key given to open is used only here.
    auto healthy = co_await cloudflared::wait_for_health_check(local_host, local_port, api_key, 30.0);
    if (!healthy) {
      co_await undo.now();
      co_return err(std::move(healthy).error());
    }
  }

  auto& conn = connector::get_connector();
  {
    auto guard = co_await conn.lock().lock();
    // The connector is started with this lease's token and a 60-second limit; register_lease
    // follows only on success.
    auto started = co_await conn.start(lease.tunnel_token, std::chrono::seconds(60));
    if (!started) {
      guard.unlock();
      co_await undo.now();
      co_return err(std::move(started).error());
    }
    conn.register_lease(lease.lease_id);
    undo->registered = true;
  }

  if (verify_dns) {
    auto ready = co_await verify_public_ready(lease.hostname, lease.route_prefix);
    if (!ready) {
      co_await undo.now();
      co_return err(std::move(ready).error());
    }
  }

  // The process may have died during the public check.
  auto beat = co_await lc.heartbeat(lease.lease_id, conn.connected_to_edge(), true, true, std::nullopt);
  // A failed heartbeat at this point rolls back the route, registration and lease just as the
  // earlier failures do.
  if (!beat) {
    co_await undo.now();
    co_return err(std::move(beat).error());
  }

  TunnelHandle handle;
  {
    // Status snapshots are taken under each singleton's lock, one lock at a time.
    auto guard = co_await conn.lock().lock();
    handle.connector = conn.status();
  }
  {
    auto guard = co_await gw.lock().lock();
    handle.gateway = gw.status();
  }
  handle.url = lease.public_url;
  handle.hostname = lease.hostname;
  handle.local_port = local_port;
  handle.backend = TunnelBackend::CloudflareManagedLease;
  handle.lease = lease;
  // Dismissed before the handle is stored, so a finished opening is never rolled back.
  undo.dismiss();

  handles_.insert_or_assign(lease.lease_id, handle);
  const auto interval = test_hooks::heartbeat_interval().value_or(kHeartbeatInterval);
  // Reopening the same lease id replaces its handle and aborts the previous heartbeat task,
  // leaving one loop per lease.
  if (auto old = heartbeats_.find(lease.lease_id); old != heartbeats_.end()) old->second.abort();
  std::string id = lease.lease_id;
  heartbeats_.insert_or_assign(
      lease.lease_id, spawn_task([lc, id, interval]() { return heartbeat_loop(lc, id, interval); }));
  co_return handle;
}

asio::awaitable<TunnelResult<void>> TunnelManager::close(std::string lease_id) {
  if (auto it = heartbeats_.find(lease_id); it != heartbeats_.end()) {
    it->second.abort();
    heartbeats_.erase(it);
  }
  if (auto it = handles_.find(lease_id); it != handles_.end()) {
    std::optional<std::string> prefix;
    if (it->second.lease) prefix = it->second.lease->route_prefix;
    handles_.erase(it);
    if (prefix) {
      auto& gw = gateway::get_gateway();
      auto guard = co_await gw.lock().lock();
      gw.remove_route(*prefix);
    }
  }
  // Release and unregister run whether or not this process holds a handle for the id; the release
  // result is ignored, and only a failure to build the client fails close.
  auto c = co_await client();
  if (!c) co_return err(std::move(c).error());
  (void)co_await c->release(lease_id);
  auto& conn = connector::get_connector();
  auto guard = co_await conn.lock().lock();
  conn.unregister_lease(lease_id);
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<void>> verify_public_ready(std::string hostname, std::string route_prefix) {
  // Targets the readiness path under the route prefix, which the gateway answers by probing that
  // prefix's app.
  const std::string url = "https://" + hostname + route_prefix + "/__orvan/ready";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The host name is resolved once through explicit resolvers; when that succeeds, each attempt
  // pins the host to that address (bracketed when it holds a colon, as IPv6 does) instead of
  // resolving it again.
  auto address = co_await cloudflared::resolve_hostname_with_explicit_resolvers(hostname);
  // Each attempt may take up to 10 seconds and is followed by a 1-second pause; any status other
  // than 200, or any send error, just leads to another try until the 60-second deadline.
  while (Clock::now() < deadline) {
    http_engine::ClientConfig cfg;
    cfg.total_timeout = std::chrono::seconds(10);
    if (address) {
      std::string pinned = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
      cfg.pinned_hosts.push_back(http_engine::PinnedHost{hostname, cloudflared::default_port("https"), pinned});
    }
    auto client = http_engine::Client::create(std::move(cfg));
    if (!client) co_return err(TunnelError::dns(std::move(client).error().text));
    http_engine::Request req;
    req.url = url;
    if (const auto port = test_hooks::https_port()) {
      req.url = "https://" + hostname + ":" + std::to_string(*port) + route_prefix + "/__orvan/ready";
    }
    auto resp = co_await client->send(std::move(req));
    if (resp && resp->status == 200) co_return TunnelResult<void>{};
    co_await sleep_for(std::chrono::seconds(1));
  }
  // Reaching the deadline without a 200 still returns success, so the opening goes on; only a
  // failure to build the HTTP client returns an error.
  co_return TunnelResult<void>{};
}

namespace {
PerProcess<TunnelManager> g_manager;
}

// The manager is created on first call with no credentials; any key or URL passed to this or a
// later call goes through set_credentials, which replaces only the values that are present.
TunnelManager& get_manager(std::optional<std::string> api_key, std::optional<std::string> backend_url) {
  TunnelManager& m = g_manager.get([] { return TunnelManager(std::nullopt, std::nullopt); });
  if (api_key || backend_url) m.set_credentials(std::move(api_key), std::move(backend_url));
  return m;
}

}  // namespace tunnels::manager
