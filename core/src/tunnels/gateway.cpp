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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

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
using HttpResponse = bhttp::response<bhttp::string_body>;

// ------------------------------------------------------------------ routes

void Routes::add(std::string prefix, Target target) {
  std::unique_lock lock(mutex_);
  table_.insert_or_assign(std::move(prefix), std::move(target));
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
  return it->second;
}

std::optional<std::pair<std::string, Target>> Routes::match(std::string_view path) const {
  std::shared_lock lock(mutex_);
  const std::pair<const std::string, Target>* best = nullptr;
  for (const auto& entry : table_) {
    if (path.substr(0, entry.first.size()) != entry.first) continue;
    if (best == nullptr || entry.first.size() > best->first.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return std::pair<std::string, Target>(best->first, best->second);
}

std::vector<GatewayRoute> Routes::list() const {
  std::shared_lock lock(mutex_);
  std::vector<GatewayRoute> out;
  out.reserve(table_.size());
  for (const auto& [prefix, t] : table_) out.push_back(GatewayRoute{prefix, t.host, t.port});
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

HttpResponse json_answer(unsigned status, std::string body, unsigned version) {
  HttpResponse res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string json_string(std::string_view s) {
  std::string out;
  json_text::append_quoted(out, s);
  return out;
}

std::string host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

asio::awaitable<HttpResponse> ready_probe(std::string prefix, const Target& t, unsigned version) {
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
    r.url = "http://" + host_for_url(t.host) + ":" + std::to_string(t.port) + "/";
    auto resp = co_await client->send(std::move(r));
    ok = resp && resp->status < 500;
  }
  if (!ok) co_return json_answer(503, R"({"status":"unavailable","error":"target_unreachable"})", version);
  const std::string target = t.host + ":" + std::to_string(t.port);
  co_return json_answer(200, R"({"status":"ok","route":)" + json_string(prefix) + R"(,"target":)" + json_string(target) + "}",
                        version);
}

asio::awaitable<HttpResponse> forward(const HttpRequest& req, std::string_view path, const std::string& prefix,
                                      const Target& t, TunnelGateway::Shared& sh) {
  const unsigned version = req.version();
  if (!sh.forwarder) co_return json_answer(502, R"({"error":"bad_gateway"})", version);
  http_engine::Request r;
  r.method = std::string(req.method_string());
  r.url = "http://" + host_for_url(t.host) + ":" + std::to_string(t.port) + "/";
  r.request_target = forwarded_target(path, prefix, target_query(req.target()));
  for (const auto& field : req) {
    const std::string_view name = field.name_string();
    if (is_hop_by_hop(name)) continue;
    r.headers.add(std::string(name), std::string(field.value()));
  }
  if (!req.body().empty()) r.body = req.body();
  auto resp = co_await sh.forwarder->send(std::move(r));
  if (!resp) co_return json_answer(502, R"({"error":"bad_gateway"})", version);
  HttpResponse res{static_cast<bhttp::status>(resp->status), version};
  std::optional<std::string> head_length;
  for (const auto& [name, value] : resp->headers) {
    if (http_engine::header_name_equals(name, "content-length")) {
      head_length = value;
      continue;
    }
    if (is_hop_by_hop(name)) continue;
    res.insert(name, value);
  }
  if (req.method() == bhttp::verb::head) {
    // The answer to HEAD announces the length GET would have.
    if (head_length) res.set(bhttp::field::content_length, *head_length);
    co_return res;
  }
  res.body() = std::move(resp->body);
  res.prepare_payload();
  co_return res;
}

asio::awaitable<HttpResponse> handle_req(const HttpRequest& req, TunnelGateway::Shared& sh) {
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
  co_return co_await forward(req, path, route->first, route->second, sh);
}

bool expects_continue(const HttpRequest& req) {
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && http_engine::header_name_equals(it->value(), "100-continue");
}

asio::awaitable<void> write_and_close(beast::tcp_stream& stream, HttpResponse res) {
  res.keep_alive(false);
  stream.expires_after(std::chrono::seconds(10));
  (void)co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<TunnelGateway::Shared> sh) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const Limits& lim = sh->limits;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(lim.max_header_bytes, UINT32_MAX)));
    parser.body_limit(lim.max_request_body);
    stream.expires_after(first ? lim.header_timeout : lim.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::header_limit) {
      co_await write_and_close(stream, json_answer(431, R"({"error":"header_too_large"})", 11));
      break;
    }
    if (ec == bhttp::error::body_limit) {
      co_await write_and_close(stream, json_answer(413, R"({"error":"body_too_large"})", 11));
      break;
    }
    if (ec) break;
    stream.expires_after(lim.header_timeout);
    if (!parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == bhttp::error::body_limit) {
        co_await write_and_close(stream, json_answer(413, R"({"error":"body_too_large"})", parser.get().version()));
        break;
      }
      if (bec) break;
    }
    stream.expires_never();
    HttpRequest req = parser.release();
    const bool keep = req.keep_alive();
    HttpResponse res = co_await handle_req(req, *sh);
    res.keep_alive(keep);
    stream.expires_after(lim.idle_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
