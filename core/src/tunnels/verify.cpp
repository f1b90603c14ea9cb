/*
 * Checks that a tunnel's public hostname resolves and answers, and that a local app's health
 * endpoint responds. Each name lookup runs as a blocking c-ares loop on a fresh channel inside a
 * job on the blocking pool; the explicit resolvers are asked one per stage in turn, then the
 * library's default configuration. The first address found, IPv4 preferred, is pinned into an HTTP
 * client that sends the probe to the URL. Both checks poll until an accepted status or their
 * deadline, and the stop flag given to each blocking job lets a lookup end early.
 */
#include "tunnels/verify.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <ada.h>

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_engine.hpp"
#include "text.hpp"
#include "tunnels/cloudflared.hpp"
#include "tunnels/offload.hpp"

namespace tunnels::cloudflared {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Two independent public resolvers, asked in this order.
const std::vector<test_hooks::ServerAddress>& public_resolvers() {
  // Allocated and never freed, so the list stays usable while static objects are destroyed at
  // exit.
  static const auto* const kList = new std::vector<test_hooks::ServerAddress>{{"1.1.1.1", 53}, {"8.8.8.8", 53}};
  return *kList;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void add_container_auth(http_engine::Request& req, const std::optional<std::string>& key) {
  if (!key) return;
  std::string value = "Bearer " + *key;
  // A key that cannot be a header value is not sent at all.
  if (http_engine::is_valid_header_value(value)) req.headers.add(kContainerAuthHeader, std::move(value));
}

// ----------------------------------------------------------------- c-ares

bool ares_ready() {
  // Initialises the library once, on first use, and caches the outcome; a failed initialisation is
  // not retried, so every later lookup reports it.
  static const bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ok;
}

// Filled by on_addrinfo: `done` is what ends drive's loop, and `status` keeps the library's result
// even when no address came back.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// Converts each IPv4 and IPv6 result into text in the order the library returned them, skipping
// other families, and frees the result list whatever the status.
void on_addrinfo(void* arg, int status, int, struct ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (n->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (n->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      l->addresses.emplace_back(buf);
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

// Drives the channel until the lookup ends or `stop` is set.
void drive(ares_channel ch, Lookup& l, const std::atomic<bool>& stop) {
  while (!l.done) {
    if (stop.load()) {
      ares_cancel(ch);  // completes the lookup with ARES_ECANCELLED
      continue;
    }
    // Asks the channel which sockets it is waiting on and builds a poll set from them; a socket
    // with neither bit set is left out.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval max_wait{0, 100'000};  // look at `stop` at least every 100 ms
    timeval tv{};
    // ares_timeout gives the sooner of max_wait and the channel's next retry, so the {0, 100000}
    // cap becomes a 100 ms poll, while a query due in 30 ms shortens it to 30 ms.
    timeval* t = ares_timeout(ch, &max_wait, &tv);
    const int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    const int ready = ::poll(fds, n, ms);
    // On a timeout or a poll error, the call with no sockets lets the library expire and resend
    // the queries that are due.
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const auto r = fds[i].revents;
      ares_process_fd(ch, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

std::string server_csv(const std::vector<test_hooks::ServerAddress>& servers) {
  std::string csv;
  for (const auto& s : servers) {
    if (!csv.empty()) csv += ',';
    if (s.ip.find(':') != std::string::npos) {
      csv += "[" + s.ip + "]";
    } else {
      csv += s.ip;
    }
    csv += ':';
    csv += std::to_string(s.port);
  }
  return csv;
}

// One lookup on a fresh channel: A first, AAAA when that fails or is empty.
Result<std::vector<std::string>, std::string> resolve_blocking(const std::vector<test_hooks::ServerAddress>& servers,
                                                               const std::string& host, const std::atomic<bool>& stop) {
  if (!ares_ready()) return err(std::string("failed to initialise the DNS resolver"));
  ares_options opts{};
  // NOSEARCH asks for the name as given, without appending search domains; each query waits 5000
  // ms and is tried twice.
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  opts.flags = ARES_FLAG_NOSEARCH;
  if (!servers.empty()) opts.flags |= ARES_FLAG_IGNTC;  // one server over UDP only
  opts.timeout = 5000;
  opts.tries = 2;
  char lookups[] = "fb";  // the hosts file before any query
  opts.lookups = lookups;
  ares_channel ch = nullptr;
  int rc = ares_init_options(&ch, &opts, mask);
  if (rc != ARES_SUCCESS) return err(std::string(ares_strerror(rc)));
  struct Close {
    ares_channel c;
    ~Close() { ares_destroy(c); }
  } close{ch};
  if (!servers.empty()) {
    rc = ares_set_servers_ports_csv(ch, server_csv(servers).c_str());
    if (rc != ARES_SUCCESS) return err(std::string(ares_strerror(rc)));
  }
  int last = ARES_ENODATA;
  for (int family : {AF_INET, AF_INET6}) {
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_flags = ARES_AI_NOSORT;
    Lookup l;
    ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, &on_addrinfo, &l);
    drive(ch, l, stop);
    if (l.status == ARES_SUCCESS && !l.addresses.empty()) return std::move(l.addresses);
    last = l.status;
    // A stop set during the A lookup skips AAAA, and the cancelled status becomes the error.
    if (stop.load()) break;
  }
  // Unless stopped early, only the AAAA status counts here: an AAAA lookup that succeeds with no
  // address gives an empty list, which the callers treat as not resolved.
  if (last == ARES_SUCCESS) return std::vector<std::string>{};
  return err(std::string(ares_strerror(last)));
}

// Prefers the first IPv4 text (no colon) over any IPv6 one; the callers only pass a non-empty
// list, as front() needs.
std::string choose(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    if (a.find(':') == std::string::npos) return a;
  }
  return addresses.front();
}

// Debug notation of an optional text: None, or Some("...") with quotes and
// backslashes escaped.
std::string debug_optional(const std::optional<std::string>& v) {
  // Used in the timeout message, e.g. Some("status 503"), or None when no probe result was
  // recorded.
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace

// Any scheme other than http, https included, gets the HTTPS port, which a test build may replace.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  return test_hooks::https_port().value_or(443);
}

asio::awaitable<Result<std::vector<std::string>, std::string>> resolve_with(
    std::vector<test_hooks::ServerAddress> servers, std::string hostname) {
  // The job owns its inputs, so nothing it uses points into this coroutine's frame; the flag it
  // receives is the one drive watches.
  auto job = [servers = std::move(servers), hostname = std::move(hostname)](const std::atomic<bool>& stop) {
    return resolve_blocking(servers, hostname, stop);
  };
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

asio::awaitable<TunnelResult<std::string>> resolve_hostname_with_explicit_resolvers(std::string hostname) {
  // Test builds may replace every server with stand-ins on this machine.
  const auto injected = test_hooks::dns_servers();
  // One stage per server, each on its own channel, so an unreachable first resolver is given up
  // after its own retries before the next one is asked.
  std::vector<std::vector<test_hooks::ServerAddress>> stages;
  if (injected) {
    for (const auto& s : *injected) stages.push_back({s});
  } else {
    for (const auto& s : public_resolvers()) stages.push_back({s});
  }
  for (auto& servers : stages) {
    auto r = co_await resolve_with(std::move(servers), hostname);
    // A failure or an empty answer only moves on to the next stage; only the last attempt's error
    // is reported.
    if (r && !r->empty()) co_return choose(*r);
  }
  // Last resort: the resolver library's default configuration (or, in a
  // test build, the first stand-in again).
  std::vector<test_hooks::ServerAddress> fallback;
  // An injected but empty list leaves `fallback` empty too, so even a test build then uses the
  // default configuration.
  if (injected && !injected->empty()) fallback.push_back(injected->front());
  auto r = co_await resolve_with(std::move(fallback), hostname);
  if (!r) co_return err(TunnelError::dns(std::move(r).error()));
  if (r->empty()) co_return err(TunnelError::dns("no ip resolved"));
  co_return choose(*r);
}

asio::awaitable<TunnelResult<void>> wait_for_health_check(std::string host, std::uint16_t port,
                                                         std::optional<std::string> api_key, double timeout_s) {
  // Probes over plain HTTP at host:port/health, without taking proxies from the environment.
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/health";
  http_engine::ClientConfig cfg;
  cfg.total_timeout = std::chrono::seconds(5);
  cfg.connect_timeout = std::chrono::seconds(5);
  cfg.max_idle_connections = 10;
  cfg.proxy_from_environment = false;
  auto client = http_engine::Client::create(std::move(cfg));
  if (!client) co_return err(TunnelError::local_app(std::move(client).error().text));
  const auto start = Clock::now();
  const auto limit = seconds_to_duration(timeout_s);
  for (;;) {
    // The deadline is checked before each attempt, so a zero timeout fails without any request,
    // and one slow attempt can run past the limit by up to its 5 s bound plus the 500 ms pause.
    if (Clock::now() - start >= limit) {
      co_return err(TunnelError::local_app("health check failed: " + url + " not ready after " +
                                           text::format_fixed_shortest(timeout_s) + "s"));
    }
    http_engine::Request req;
    req.url = url;
    add_container_auth(req, api_key);
    auto resp = co_await client->send(std::move(req));
    // Both 200 and 400 count as ready; any other status or a transport error is retried after 500
    // ms.
    if (resp && (resp->status == 200 || resp->status == 400)) co_return TunnelResult<void>{};
    co_await sleep_for(std::chrono::milliseconds(500));
  }
}

asio::awaitable<TunnelResult<void>> verify_tunnel_dns_resolution(std::string url, double timeout_s,
                                                                std::optional<std::string> api_key) {
  auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) co_return err(TunnelError::dns("invalid url: relative URL without a base"));
  std::string host(parsed->get_hostname());
  if (host.empty()) co_return err(TunnelError::dns("missing hostname"));
  // Local hosts need no DNS check and pass at once; only these two spellings are recognised.
  if (host == "localhost" || host == "127.0.0.1") co_return TunnelResult<void>{};
  // The name to pin: an IPv6 literal loses its brackets.
  std::string name = host;
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  std::string scheme(parsed->get_protocol());
  if (!scheme.empty()) scheme.pop_back();
  std::uint16_t port = default_port(scheme);
  if (parsed->has_port()) {
    // The URL parser accepts only ports up to 65535, so the narrowing keeps the value.
    port = static_cast<std::uint16_t>(std::stoi(std::string(parsed->get_port())));
  } else if (port != (scheme == "http" ? 80 : 443)) {
    // A test build's stand-in edge listens elsewhere than the default port.
    parsed->set_port(std::to_string(port));
    url = std::string(parsed->get_href());
  }

  // Each round resolves afresh, so a record that appears during the wait is picked up; a
  // resolution error ends the check at once instead of being retried.
  const auto deadline = Clock::now() + seconds_to_duration(timeout_s);
  std::optional<std::string> last_error;
  for (;;) {
    if (Clock::now() > deadline) {
      co_return err(TunnelError::dns("dns verification timeout: " + host + " (" + debug_optional(last_error) + ")"));
    }
    auto address = co_await resolve_hostname_with_explicit_resolvers(name);
    if (!address) co_return err(std::move(address).error());
    http_engine::ClientConfig cfg;
    cfg.total_timeout = std::chrono::seconds(5);
    cfg.connect_timeout = std::chrono::seconds(5);
    cfg.max_idle_connections = 10;
    // The client reaches the resolved address under the URL's own name and port with certificate
    // checks off, so the probe tests the DNS answer and the server reply rather than the
    // certificate.
    cfg.verify_tls = false;
    std::string pinned = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
    cfg.pinned_hosts.push_back(http_engine::PinnedHost{name, port, pinned});
    auto client = http_engine::Client::create(std::move(cfg));
    if (!client) co_return err(TunnelError::dns(std::move(client).error().text));
    http_engine::Request req;
    req.url = url;
    // Certificates are not checked here, so no credential is sent.
    (void)api_key;
    auto resp = co_await client->send(std::move(req));
    if (resp) {
      switch (resp->status) {
        // Any of these statuses means a server answered for the name, so the check passes; any
        // other status, such as 503, is kept as "status 503" for the timeout message and retried
        // after a second.
        case 200: case 400: case 401: case 403: case 404: case 405: case 502:
          co_return TunnelResult<void>{};
        default:
          last_error = "status " + std::to_string(resp->status);
      }
    } else {
      // A transport failure's text replaces any earlier status, so the message shows whichever
      // came last.
      last_error = std::move(resp).error().text;
    }
    co_await sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace tunnels::cloudflared
