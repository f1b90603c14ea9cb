/*
 * Turns one open request into a TunnelHandle according to the backend kind. Every returned handle
 * carries the port and backend. Localhost starts nothing. The quick and managed Cloudflare kinds
 * start the client through the cloudflared helpers and keep only the tracked process id in the
 * handle. The leased kind is handed to the process-wide tunnel manager, under its lock. The relay
 * agent kind is refused. A helper's error comes back unchanged as the err result.
 */
#include "tunnels/open.hpp"

#include "tunnels/cloudflared.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/process.hpp"
#include "tunnels/provision.hpp"
#include "tunnels/verify.hpp"

namespace tunnels {

namespace asio = boost::asio;

std::string hostname_of(std::string_view url) {
  while (url.substr(0, 8) == "https://") url.remove_prefix(8);
  while (url.substr(0, 7) == "http://") url.remove_prefix(7);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

asio::awaitable<TunnelResult<TunnelHandle>> open_tunnel(TunnelBackend backend, std::uint16_t local_port,
                                                       std::optional<std::string> api_key,
                                                       std::optional<std::string> backend_url, bool verify_local,
                                                       bool verify_dns, bool progress) {
  TunnelHandle handle;
  handle.local_port = local_port;
  handle.backend = backend;
  switch (backend) {
    case TunnelBackend::Localhost:
      handle.url = "http://localhost:" + std::to_string(local_port);
      handle.hostname = "localhost";
      co_return handle;

    case TunnelBackend::CloudflareQuick: {
      auto quick = co_await cloudflared::open_quick_tunnel_with_dns_verification(local_port, 10.0, verify_dns,
                                                                                 std::nullopt);
      if (!quick) co_return err(std::move(quick).error());
      // The process object moves into the tracker and the handle keeps only the returned id. The
      // hostname must be taken from quick->url before the next line moves the URL out.
      handle.process_id = cloudflared::track_process(std::move(quick->process));
      handle.hostname = hostname_of(quick->url);
      handle.url = std::move(quick->url);
      co_return handle;
    }

    case TunnelBackend::CloudflareManaged: {
      // Checked before any backend call, so a missing key never triggers a rotation.
      if (!api_key) co_return err(TunnelError::config("api_key is required"));
      auto rotated = co_await cloudflared::rotate_tunnel(*api_key, local_port, std::move(backend_url));
      if (!rotated) co_return err(std::move(rotated).error());
      // The URL is set before the client starts because the DNS check below reads handle.url.
      handle.url = "https://" + rotated->hostname;
      handle.hostname = rotated->hostname;
      auto process = co_await cloudflared::open_managed_tunnel_with_connection_wait(rotated->tunnel_token, 30.0);
      if (!process) co_return err(std::move(process).error());
      if (verify_dns) {
        auto verified = co_await cloudflared::verify_tunnel_dns_resolution(handle.url, 60.0, std::nullopt);
        if (!verified) {
          // A managed tunnel whose check failed is stopped, not left running.
          process->child.kill();
          (void)co_await process->child.wait();
          // The output reader tasks are aborted only after the child has been killed and reaped.
          // The DNS error is what gets returned, not any outcome of the cleanup.
          if (process->stdout_task) process->stdout_task->abort();
          if (process->stderr_task) process->stderr_task->abort();
          co_return err(std::move(verified).error());
        }
      }
      // The process is handed to the tracker only once the optional DNS check has passed.
      handle.process_id = cloudflared::track_process(std::move(*process));
      co_return handle;
    }

    case TunnelBackend::CloudflareManagedLease: {
      auto& m = manager::get_manager(std::move(api_key), std::move(backend_url));
      auto guard = co_await m.lock().lock();
      co_return co_await m.open(std::nullopt, "127.0.0.1", local_port, verify_local, verify_dns, progress);
    }

    case TunnelBackend::OrvanTunnel:
      co_return err(TunnelError::config(
          "OrvanTunnel uses orvan_tunnel::start_agent() directly; do not call open_tunnel()"));
  }
  // Reached only for a value outside the enumerators, since every case returns.
  co_return err(TunnelError::config("unknown backend"));
}

}  // namespace tunnels
