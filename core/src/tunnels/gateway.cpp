#include "tunnels/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <iterator>

#include "async_runtime.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "tunnels/offload.hpp"
#include "tunnels/per_process.hpp"
#include "tunnels/ports.hpp"
#include "tunnels/test_hooks.hpp"
#include "utils.hpp"

namespace tunnels::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = bhttp::request<bhttp::string_body>;

// ------------------------------------------------------------------ routes

namespace {

std::string host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

std::string url_of(const Target& t) { return "http://" + host_for_url(t.host) + ":" + std::to_string(t.port) + "/"; }

}  // namespace

void Routes::add(std::string prefix, Target target) {
  std::string url = url_of(target);
  auto route = std::make_shared<const Route>(Route{prefix, std::move(target), std::move(url)});
  std::unique_lock lock(mutex_);
  table_.insert_or_assign(std::move(prefix), std::move(route));
}

bool Routes::remove(std::string_view prefix) {
  std::unique_lock lock(mutex_);
  auto it = table_.find(prefix);
  if (it == table_.end()) return false;
  table_.erase(it);
  return true;
}

std::optional<Target> Routes::exact(std::string_view prefix) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(prefix);
  if (it == table_.end()) return std::nullopt;
  return it->second->target;
}

std::shared_ptr<const Route> Routes::match(std::string_view path) const {
  std::shared_lock lock(mutex_);
  const std::shared_ptr<const Route>* best = nullptr;
  for (const auto& [prefix, route] : table_) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    if (best == nullptr || prefix.size() > (*best)->prefix.size()) best = &route;
  }
  if (best == nullptr) return nullptr;
  return *best;
}

std::vector<GatewayRoute> Routes::list() const {
  std::shared_lock lock(mutex_);
  std::vector<GatewayRoute> out;
  out.reserve(table_.size());
  for (const auto& [prefix, route] : table_) out.push_back(GatewayRoute{prefix, route->target.host, route->target.port});
  return out;
}

// ------------------------------------------------------------ the server

struct TunnelGateway::Shared {
  Routes routes;
  Limits limits;
  // The runtime's server thread, for the listener, every connection and
  // the forwarding pool (see async_runtime::Runtime::server_context): it
  // serves as a single-worker reverse proxy does.
  asio::any_io_executor executor;
  std::optional<http_engine::Client> forwarder;
};

namespace {

using Clock = std::chrono::steady_clock;

// An answer as it goes on the wire: the head (status line and fields) and
// the body, sent together in one gathered write. Written directly rather
// than through a response object and its serializer, which cost more than
// the rest of a small forwarded exchange; laid out as Beast lays out its
// answers (its reason phrases, "Name: value" lines in insertion order).
struct Answer {
  Answer(unsigned status, unsigned version) {
    head.reserve(256);
    head += "HTTP/";
    head += static_cast<char>('0' + version / 10);
    head += '.';
    head += static_cast<char>('0' + version % 10);
    head += ' ';
    head += static_cast<char>('0' + status / 100);
    head += static_cast<char>('0' + status / 10 % 10);
    head += static_cast<char>('0' + status % 10);
    head += ' ';
    // A status Beast does not know (an app's 299 or 520) goes out without a
    // reason phrase, which the status line allows and clients ignore,
    // rather than with Beast's placeholder text.
    if (bhttp::int_to_status(status) != bhttp::status::unknown) {
      const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      head.append(reason.data(), reason.size());
    }
    head += "\r\n";
    this->version = version;
  }

  void field(std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }

  void content_length(std::size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // The connection field the version needs for `keep` (none when its
  // default applies), then the blank line that ends the head.
  void finish(bool keep) {
    if (version < 11 && keep) field("Connection", "keep-alive");
    if (version >= 11 && !keep) field("Connection", "close");
    head += "\r\n";
  }

  std::string head;
  std::string body;
  unsigned version;
};

Answer json_answer(unsigned status, std::string body, unsigned version) {
  Answer a(status, version);
  a.field("Content-Type", "application/json");
  a.content_length(body.size());
  a.body = std::move(body);
  return a;
}

std::string json_string(std::string_view s) {
  std::string out;
  json_text::append_quoted(out, s);
  return out;
}

asio::awaitable<Answer> ready_probe(std::string prefix, const Target& t, unsigned version) {
  http_engine::ClientConfig cfg;
  cfg.total_timeout = std::chrono::seconds(5);
  cfg.connect_timeout = std::chrono::seconds(30);
  cfg.max_idle_connections = 20;
  cfg.proxy_from_environment = false;
  cfg.max_redirects = 0;
  cfg.max_body_size = 1 << 20;
  bool ok = false;
  if (auto client = http_engine::Client::create(std::move(cfg))) {
    http_engine::Request r;
    r.url = url_of(t);
    auto resp = co_await client->send(std::move(r));
    ok = resp && resp->status < 500;
  }
  if (!ok) co_return json_answer(503, R"({"status":"unavailable","error":"target_unreachable"})", version);
  const std::string target = t.host + ":" + std::to_string(t.port);
  co_return json_answer(200, R"({"status":"ok","route":)" + json_string(prefix) + R"(,"target":)" + json_string(target) + "}",
                        version);
}

// A status whose answer never has a body, nor a length.
bool bodiless(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// The app's request for `req`, whose head held `head`: hop-by-hop fields
// (those its Connection fields name included) dropped, the body moved.
http_engine::Request app_request(HttpRequest& req, const bhttp::fields& head, std::string_view path,
                                 const Route& route) {
  http_engine::Request r;
  r.method = std::string(req.method_string());
  r.url = route.url;
  r.request_target = forwarded_target(path, route.prefix, target_query(req.target()));
  r.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  HopByHop hop;
  for (auto [it, end] = head.equal_range(bhttp::field::connection); it != end; ++it) hop.add_connection(it->value());
  for (const auto& field : head) {
    const std::string_view name = field.name_string();
    if (hop.drops(name)) continue;
    r.headers.add(std::string(name), std::string(field.value()));
  }
  if (!req.body().empty()) r.body = std::move(req.body());
  return r;
}

// The client's answer for the app's: hop-by-hop fields (those its
// Connection fields name included) dropped, the length the one of the body
// passed on. Not only the framing fields are dropped: the others, too,
// describe the app's connection to the gateway, not the client's.
Answer client_answer(http_engine::Response& resp, bool head, unsigned version) {
  Answer a(resp.status, version);
  std::optional<std::string_view> head_length;
  HopByHop hop;
  hop.add_connection_fields(resp.headers);
  for (const auto& [name, value] : resp.headers) {
    if (http_engine::header_name_equals(name, "content-length")) {
      head_length = value;
      continue;
    }
    if (hop.drops(name)) continue;
    a.field(name, value);
  }
  if (head) {
    // The answer to HEAD announces the length GET would have.
    if (head_length) a.field("Content-Length", *head_length);
    return a;
  }
  if (!bodiless(resp.status)) {
    a.content_length(resp.body.size());
    a.body = std::move(resp.body);
  }
  return a;
}

// The forwarding is awaited here rather than in a coroutine of its own:
// each level of coroutine costs a frame per request. `head`: the fields of
// the request's head (see serve).
asio::awaitable<Answer> handle_req(HttpRequest& req, const bhttp::fields& head, TunnelGateway::Shared& sh) {
  const unsigned version = req.version();
  const std::string_view path = target_path(req.target());
  if (path == kHealthPath) co_return json_answer(200, R"({"status":"ok","gateway":"running"})", version);
  if (path.size() >= kReadySuffix.size() && path.substr(path.size() - kReadySuffix.size()) == kReadySuffix) {
    std::string_view prefix = path;
    while (prefix.size() >= kReadySuffix.size() && prefix.substr(prefix.size() - kReadySuffix.size()) == kReadySuffix)
      prefix.remove_suffix(kReadySuffix.size());
    auto target = sh.routes.exact(prefix);
    if (!target) co_return json_answer(404, R"({"status":"not_found","error":"route_not_found"})", version);
    co_return co_await ready_probe(std::string(prefix), *target, version);
  }
  auto route = sh.routes.match(path);
  if (!route) co_return json_answer(404, R"({"error":"no_route","message":"No route found"})", version);
  if (!sh.forwarder) co_return json_answer(502, R"({"error":"bad_gateway"})", version);
  auto resp = co_await sh.forwarder->send(app_request(req, head, path, *route));
  if (!resp) co_return json_answer(502, R"({"error":"bad_gateway"})", version);
  co_return client_answer(*resp, req.method() == bhttp::verb::head, version);
}

bool expects_continue(const HttpRequest& req) {
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && http_engine::header_name_equals(it->value(), "100-continue");
}

// A client connection, shared by the coroutine serving it and its
// watchdog. Each phase (a request's head, its body, the answer's write, the
// wait for the next request) has a deadline; the watchdog closes the socket
// once the current one has passed. Setting a deadline costs nothing: the
// watchdog wakes at most every `period` and compares, and is re-armed only
// for a deadline nearer than its next wake (an error answer's).
struct Conn {
  Conn(tcp::socket s, Clock::duration period)
      : socket(std::move(s)), watchdog(socket.get_executor()), period(period) {}

  tcp::socket socket;
  asio::steady_timer watchdog;
  Clock::duration period;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point wakes = Clock::time_point::max();
  bool done = false;
};

void watch(const std::shared_ptr<Conn>& c) {
  c->watchdog.expires_at(c->wakes);
  c->watchdog.async_wait([c](boost::system::error_code ec) {
    if (ec || c->done) return;
    const auto now = Clock::now();
    if (now >= c->deadline) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
      return;
    }
    c->wakes = c->deadline - now > c->period ? now + c->period : c->deadline;
    watch(c);
  });
}

// `limit` from now on; none while the answer is being fetched (the
// forwarding has its own limit).
void set_deadline(const std::shared_ptr<Conn>& c, std::optional<Clock::duration> limit) {
  if (!limit) {
    c->deadline = Clock::time_point::max();
    return;
  }
  const auto now = Clock::now();
  c->deadline = now + *limit;
  if (c->deadline < c->wakes) {
    c->wakes = c->deadline;
    watch(c);
  }
}

// Ends the head and sends head and body in one gathered write.
auto send_answer(Conn& c, Answer& a, bool keep) {
  a.finish(keep);
  return asio::async_write(c.socket, std::array<asio::const_buffer, 2>{asio::buffer(a.head), asio::buffer(a.body)},
                           asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> write_and_close(const std::shared_ptr<Conn>& c, Answer a) {
  set_deadline(c, std::chrono::seconds(10));
  (void)co_await send_answer(*c, a, false);
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<TunnelGateway::Shared> sh) {
  const Limits& lim = sh->limits;
  // Never 0: a watchdog with a zero period would spin.
  const Clock::duration period =
      std::max<Clock::duration>(std::min<Clock::duration>(lim.header_timeout, lim.idle_timeout), std::chrono::milliseconds(10));
  auto c = std::make_shared<Conn>(std::move(socket), period);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(lim.max_header_bytes, UINT32_MAX)));
    parser.body_limit(lim.max_request_body);
    set_deadline(c, first ? lim.header_timeout : lim.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(c->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::header_limit) {
      co_await write_and_close(c, json_answer(431, R"({"error":"header_too_large"})", 11));
      break;
    }
    if (ec == bhttp::error::body_limit) {
      co_await write_and_close(c, json_answer(413, R"({"error":"body_too_large"})", 11));
      break;
    }
    if (ec) break;
    // The trailer fields after a chunked body are not forwarded: the parser
    // adds them to the head's own fields (each next to a head field of its
    // name, not after them all), where they would pass for fields the
    // client's head held, a later Authorization or Host among them, and
    // the app gets the body with a length and so no trailer section to
    // carry them in. The head of a chunked request is therefore kept as it
    // was read, before its body; other requests have no trailers.
    std::optional<bhttp::fields> chunked_head;
    if (parser.chunked()) chunked_head.emplace(static_cast<const bhttp::fields&>(parser.get()));
    // Read from the head alone too: a trailing Connection field is no more
    // the client's word on its connection than on anything else.
    const bool keep = parser.get().keep_alive();
    set_deadline(c, lim.header_timeout);
    if (!parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      auto [bec, bn] = co_await bhttp::async_read(c->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == bhttp::error::body_limit) {
        co_await write_and_close(c, json_answer(413, R"({"error":"body_too_large"})", parser.get().version()));
        break;
      }
      if (bec) break;
    }
    set_deadline(c, std::nullopt);
    HttpRequest req = parser.release();
    Answer a = co_await handle_req(req, chunked_head ? *chunked_head : static_cast<const bhttp::fields&>(req), *sh);
    set_deadline(c, lim.idle_timeout);
    auto [wec, wn] = co_await send_answer(*c, a, keep);
    if (wec || !keep) break;
  }
  c->done = true;
  boost::system::error_code ignored;
  c->watchdog.cancel();
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<TunnelGateway::Shared> sh) {
  auto ex = acceptor->get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(sh->executor, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: give the process a moment rather
      // than spin on the listener.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(sh->executor, serve(std::move(socket), sh), asio::detached);
  }
}

}  // namespace

TunnelGateway::TunnelGateway(std::uint16_t port, Limits limits) : port_(port), shared_(std::make_shared<Shared>()) {
  shared_->limits = limits;
  shared_->executor = async_runtime::get().server_context().get_executor();
  http_engine::ClientConfig cfg;
  cfg.executor = shared_->executor;
  cfg.total_timeout = limits.forward_timeout;
  cfg.connect_timeout = std::chrono::seconds(30);
  cfg.max_idle_connections = 50;
  cfg.proxy_from_environment = false;
  cfg.max_redirects = 0;
  cfg.max_body_size = limits.max_response_body;
  if (auto client = http_engine::Client::create(std::move(cfg))) shared_->forwarder.emplace(std::move(*client));
}

asio::awaitable<TunnelResult<void>> TunnelGateway::start() {
  if (state_.load() == GatewayState::Running) co_return TunnelResult<void>{};
  state_.store(GatewayState::Starting);
  const std::uint16_t port = port_;
  if (port != 0) {
    auto probe = [port](const std::atomic<bool>&) { return ports::is_port_available(port, "127.0.0.1"); };
    const bool free = co_await on_blocking_pool(std::move(probe));
    if (!free) {
      auto evict = [port](const std::atomic<bool>&) { return ports::kill_port(port); };
      (void)co_await on_blocking_pool(std::move(evict));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  auto acceptor = std::make_shared<tcp::acceptor>(shared_->executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return err(TunnelError::gateway(utils::os_text(ec.value())));
  port_ = acceptor->local_endpoint(ec).port();
  asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, shared_), asio::detached);
  state_.store(GatewayState::Running);
  co_return TunnelResult<void>{};
}

void TunnelGateway::add_route(std::string prefix, std::string host, std::uint16_t port) {
  shared_->routes.add(std::move(prefix), Target{std::move(host), port});
}

bool TunnelGateway::remove_route(std::string_view prefix) { return shared_->routes.remove(prefix); }

GatewayStatus TunnelGateway::status() const {
  return GatewayStatus{state_.load(), port_, shared_->routes.list(), error_};
}

namespace {
PerProcess<TunnelGateway> g_gateway;
}

TunnelGateway& get_gateway() {
  return g_gateway.get([] { return TunnelGateway(test_hooks::gateway_port().value_or(kDefaultPort)); });
}

}  // namespace tunnels::gateway
