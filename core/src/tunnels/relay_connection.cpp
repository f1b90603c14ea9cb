#include "tunnels/relay_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async_runtime.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "urls.hpp"
#include "tunnels/client_instance_id.hpp"
#include "tunnels/public_roots.hpp"
#include "tunnels/test_hooks.hpp"

namespace tunnels::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// ------------------------------------------------------------ send links

class SendLink {
 public:
  explicit SendLink(asio::any_io_executor ex) : done(std::move(ex), kSendWindow) {}
  std::atomic<bool> aborted{false};
  // The outcomes of the link's messages in order: "" when one was written,
  // else why not.
  asio::experimental::concurrent_channel<void(error_code, std::string)> done;
  // Queued and not yet collected from `done`; the sender's own count.
  std::size_t outstanding = 0;
  std::string failure;

  // Collects one outcome; false when the wait itself was cancelled.
  asio::awaitable<bool> collect() {
    auto [ec, outcome] = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    --outstanding;
    if (!outcome.empty() && failure.empty()) failure = std::move(outcome);
    co_return true;
  }
};

std::shared_ptr<SendLink> make_send_link() { return std::make_shared<SendLink>(async_runtime::executor()); }

void abort_sends(SendLink& link) noexcept { link.aborted.store(true); }

// ------------------------------------------------------ frame descriptions

namespace {

void append_bytes(std::string& out, std::string_view payload) {
  constexpr std::size_t kShown = 64;
  out += '[';
  for (std::size_t i = 0; i < payload.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  if (payload.size() > kShown) out += ", ...";
  out += ']';
}

}  // namespace

std::string Incoming::describe() const {
  std::string out;
  switch (kind) {
    case Kind::Text:
      out = "Text(";
      json_text::append_quoted(out, data);
      break;
    case Kind::Binary:
    case Kind::Ping:
    case Kind::Pong:
      out = kind == Kind::Binary ? "Binary(" : kind == Kind::Ping ? "Ping(" : "Pong(";
      append_bytes(out, data);
      break;
    case Kind::Close:
      if (close_code == 0) return "Close(None)";
      out = "Close(Some(CloseFrame { code: " + std::to_string(close_code) + ", reason: ";
      json_text::append_quoted(out, data);
      out += " })";
      break;
    case Kind::Ended:
      return "End";
    case Kind::Error:
      out = "Error(";
      json_text::append_quoted(out, data);
      break;
  }
  out += ')';
  return out;
}

// ------------------------------------------------------------ connections

namespace {

constexpr std::size_t kQueueCapacity = std::size_t{1} << 20;
// The most frames written as one transmission.
constexpr std::size_t kBatchFrames = 64;

std::chrono::steady_clock::duration connect_limit() {
  return test_hooks::relay_connect_limit().value_or(kConnectLimit);
}
std::chrono::steady_clock::duration close_limit() { return test_hooks::relay_close_limit().value_or(kCloseLimit); }

// Where and how to open the WebSocket.
struct Target {
  bool tls = false;
  std::string host;         // for the resolver, SNI and certificate checks (no brackets)
  std::string port;         // decimal
  std::string host_header;  // host[:explicit port]
  std::string target;       // path and query
  std::string authorization;
};

struct Outgoing {
  std::string text;
  std::shared_ptr<SendLink> link;
  bool close = false;
};

void complete(const Outgoing& item, std::string outcome) {
  if (item.link) (void)item.link->done.try_send(error_code{}, std::move(outcome));
}

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// The state every connection has, whatever its transport.
class ImplBase : public std::enable_shared_from_this<ImplBase> {
 public:
  explicit ImplBase(asio::any_io_executor strand)
      : strand_(strand), queue_(strand, kQueueCapacity), done_timer_(strand), kill_timer_(strand) {
    done_timer_.expires_at(asio::steady_timer::time_point::max());
  }
  virtual ~ImplBase() = default;

  asio::any_io_executor executor() const { return strand_; }

  // Opens TCP, TLS and the WebSocket; the error text on failure.
  virtual asio::awaitable<std::optional<std::string>> open(const Target& t) = 0;
  virtual asio::awaitable<Incoming> read() = 0;
  // From now on a ping or pong ends the pending read (the attach accepts
  // nothing but the acknowledgement as the relay's first frame).
  virtual void refuse_control_frames() = 0;
  virtual void accept_control_frames() = 0;

  // The writer, started once the WebSocket is open.
  void start() {
    auto writer = [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->write_loop(); };
    asio::co_spawn(strand_, std::move(writer), asio::detached);
  }

  asio::awaitable<Result<void, std::string>> send(std::string text, std::shared_ptr<SendLink> link, bool wait) {
    while (link->outstanding >= kSendWindow) {
      const bool collected = co_await link->collect();
      if (!collected) co_return err(std::string("aborted"));
    }
    if (link->aborted.load()) co_return err(std::string("aborted"));
    if (closing_.load()) co_return err(std::string("connection closed"));
    if (!queue_.try_send(error_code{}, Outgoing{std::move(text), link, false})) {
      co_return err(std::string("connection closed"));
    }
    ++link->outstanding;
    while (wait && link->outstanding > 0) {
      const bool collected = co_await link->collect();
      if (!collected) co_return err(std::string("aborted"));
    }
    if (!link->failure.empty()) co_return err(std::exchange(link->failure, std::string()));
    co_return Result<void, std::string>{};
  }

  // On the strand.
  void close() {
    if (closing_.exchange(true)) return;
    if (!queue_.try_send(error_code{}, Outgoing{{}, nullptr, true})) {
      abandon();
      return;
    }
    kill_timer_.expires_after(close_limit());
    kill_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->writer_done_) self->shut_socket();
    });
  }

  // On the strand: the connection is dropped without a close frame.
  void abandon() {
    closing_.store(true);
    shut_socket();
    fail_queued();
    queue_.close();
  }

  asio::awaitable<void> closed() {
    if (writer_done_) co_return;
    (void)co_await done_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 protected:
  virtual asio::awaitable<error_code> write_text(std::string_view text) = 0;
  virtual asio::awaitable<void> close_handshake() = 0;
  virtual void shut_socket() noexcept = 0;
  // Holds partial segments back until uncorked (Linux); false when that
  // is not to be had, and then frames go out as they are written.
  virtual bool cork(bool on) noexcept = 0;

  asio::any_io_executor strand_;

 private:
  void fail_queued() {
    while (queue_.try_receive([](error_code, Outgoing item) { complete(item, "connection closed"); })) {
    }
  }

  asio::awaitable<void> write_loop() {
    std::string failure;
    // What the writer takes from the queue to write as one transmission;
    // room made once, so that the writer allocates nothing while it runs.
    std::vector<Outgoing> batch;
    batch.reserve(kBatchFrames);
    for (bool open = true; open;) {
      auto [ec, first] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Whatever else is queued by now goes out with it, as one
      // transmission: the frames stay whole and in order, but the relay
      // is woken once for them, and what each frame would cost on its own
      // in the TCP stack is paid once. Frames queue up while others are
      // written when many requests are answered at once; a lone answer's
      // frames are written as they come, so that the relay can start on
      // its head while the body is still being read.
      batch.push_back(std::move(first));
      while (batch.size() < kBatchFrames && !batch.back().close &&
             queue_.try_receive([&batch](error_code, Outgoing item) { batch.push_back(std::move(item)); })) {
      }
      const bool corked = batch.size() > 1 && cork(true);
      for (Outgoing& item : batch) {
        if (item.close) {
          if (corked) cork(false);
          fail_queued();
          co_await close_handshake();
          shut_socket();
          open = false;
          break;
        }
        // A sender aborted since it queued this: nothing more of it goes out.
        if (item.link && item.link->aborted.load()) {
          complete(item, "aborted");
          continue;
        }
        if (!failure.empty()) {
          complete(item, failure);
          continue;
        }
        const error_code wec = co_await write_text(item.text);
        if (wec) failure = wec.message();
        complete(item, wec ? failure : std::string());
      }
      if (corked && open) cork(false);
      batch.clear();
    }
    closing_.store(true);
    fail_queued();
    queue_.close();
    writer_done_ = true;
    kill_timer_.cancel();
    done_timer_.cancel();
  }

  asio::experimental::concurrent_channel<void(error_code, Outgoing)> queue_;
  std::atomic<bool> closing_{false};
  bool writer_done_ = false;
  asio::steady_timer done_timer_;
  asio::steady_timer kill_timer_;
};

// Keeps the public roots, and a test build's extra CA, in `ctx`'s store.
void trust_public_roots(ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  BIO* bio = BIO_new_mem_buf(kPublicRootsPem, static_cast<int>(kPublicRootsPemSize));
  if (bio != nullptr) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  if (auto extra = test_hooks::relay_ca_file()) {
    error_code ignored;
    ctx.load_verify_file(*extra, ignored);
  }
}

std::unique_ptr<ssl::context> tls_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  trust_public_roots(*ctx);
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

template <bool kTls>
class Impl final : public ImplBase {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit Impl(asio::any_io_executor strand) : ImplBase(strand), ctx_(make_context()), ws_(make_stream(strand)) {
    // A client masks what it sends: larger masking rounds, fewer writes.
    ws_.write_buffer_bytes(128 * 1024);
  }

  asio::awaitable<std::optional<std::string>> open(const Target& t) override {
    tcp::resolver resolver(strand_);
    // The resolver has no per-operation cancellation; a cancelled opening
    // cancels the resolver itself.
    auto cs = co_await asio::this_coro::cancellation_state;
    auto slot = cs.slot();
    if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    if (rec) co_return rec.message();

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return cec.message();
    keep_alive(tcp_layer.socket());

    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      if (!is_ip_literal(t.host)) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return hec.message();
    }

    ws_.set_option(websocket::stream_base::decorator(
        [auth = t.authorization](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
    websocket::response_type res;
    auto [wec] = co_await ws_.async_handshake(res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
    if (wec == websocket::error::upgrade_declined) co_return "HTTP error: " + http_engine::status_text(res.result_int());
    if (wec) co_return wec.message();
    co_return std::nullopt;
  }

  asio::awaitable<Incoming> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    Incoming in;
    if (first_control_) {
      in = std::move(*first_control_);
      first_control_.reset();
    } else if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      in.kind = Incoming::Kind::Close;
      in.close_code = reason.code;
      in.data.assign(reason.reason.data(), reason.reason.size());
    } else if (is_end_of_stream(ec)) {
      in.kind = Incoming::Kind::Ended;
    } else if (ec) {
      in.kind = Incoming::Kind::Error;
      in.data = ec.message();
    } else {
      in.kind = ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
      in.data = beast::buffers_to_string(buffer_.data());
    }
    co_return in;
  }

  void refuse_control_frames() override {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close || first_control_) return;
      Incoming in;
      in.kind = kind == websocket::frame_type::ping ? Incoming::Kind::Ping : Incoming::Kind::Pong;
      in.data.assign(payload.data(), payload.size());
      first_control_ = std::move(in);
      // Ends the read under way (and the connection, which is dropped).
      shut_socket();
    });
  }

  void accept_control_frames() override { ws_.control_callback(); }

 protected:
  asio::awaitable<error_code> write_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<void> close_handshake() override {
    if (!ws_.is_open()) co_return;
    (void)co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  void shut_socket() noexcept override {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  bool cork(bool on) noexcept override {
#if defined(TCP_CORK)
    error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>(on),
                                                     ec);
    return !ec;
#else
    (void)on;
    return false;
#endif
  }

 private:
  static std::unique_ptr<ssl::context> make_context() {
    if constexpr (kTls) return tls_context();
    return nullptr;
  }
  websocket::stream<Next> make_stream(asio::any_io_executor strand) {
    if constexpr (kTls) {
      return websocket::stream<Next>(strand, *ctx_);
    } else {
      return websocket::stream<Next>(strand);
    }
  }

  // A far end that vanished without closing (a dead NAT entry, a host
  // gone) is found by keep-alive probes after about a minute.
  static void keep_alive(tcp::socket& s) {
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ignored);
    s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
    s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
#endif
  }

  std::unique_ptr<ssl::context> ctx_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::optional<Incoming> first_control_;
};

// The shared handle: dropping the last one drops the connection.
class Handle final : public Connection {
 public:
  explicit Handle(std::shared_ptr<ImplBase> impl) : impl_(std::move(impl)) {}
  ~Handle() override {
    auto impl = std::move(impl_);
    asio::post(impl->executor(), [impl] { impl->abandon(); });
  }

  asio::awaitable<Incoming> read() override { return impl_->read(); }
  asio::awaitable<Result<void, std::string>> send(std::string text, std::shared_ptr<SendLink> link,
                                                  bool wait) override {
    return impl_->send(std::move(text), std::move(link), wait);
  }
  void close() override { impl_->close(); }
  asio::awaitable<void> closed() override { return impl_->closed(); }

  ImplBase& impl() noexcept { return *impl_; }

 private:
  std::shared_ptr<ImplBase> impl_;
};

TunnelError ws_error(std::string message) { return TunnelError::websocket(std::move(message)); }

// A header value as the WebSocket client takes it: no control bytes but
// tab, no DEL.
bool is_header_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The attach's rule for the relay's first frame.
std::optional<std::string> ack_failure(const Incoming& first) {
  using Kind = Incoming::Kind;
  switch (first.kind) {
    case Kind::Text: break;
    case Kind::Ended: return "ws closed before ATTACH_ACK";
    case Kind::Error: return "ws recv error: " + first.data;
    default: return "expected text ATTACH_ACK, got: " + first.describe();
  }
  auto value = json_text::parse(first.data);
  if (!value) return "bad ATTACH_ACK json: " + value.error().display();
  const json_text::Json* type = nullptr;
  if (value->is_object()) {
    auto it = value->find("type");
    if (it != value->end()) type = &*it;
  }
  if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "ATTACH_ACK") return std::nullopt;
  return "expected ATTACH_ACK, got: " + (type != nullptr ? json_text::dump_compact(*type) : std::string("null"));
}

}  // namespace

asio::awaitable<TunnelResult<void>> send_msg(const ConnectionPtr& sink, const AgentOutbound& message,
                                             std::shared_ptr<SendLink> link, bool wait) {
  auto text = write_outbound(message);
  if (!text) co_return err(ws_error("serialize error: " + text.error()));
  auto sent = co_await sink->send(std::move(*text), std::move(link), wait);
  if (!sent) co_return err(ws_error("ws send error: " + sent.error()));
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<ConnectionPtr>> connect_and_attach(const OrvanTunnelConfig& config,
                                                                asio::any_io_executor strand) {
  // Nothing touches the network before the URL and the token have passed.
  auto url = urls::parse(config.ws_url);
  if (!url) co_return err(ws_error("invalid ws url: " + url.error().message()));
  if (url->hostname().empty()) co_return err(ws_error("invalid ws url: empty host"));
  Target t;
  t.authorization = "Bearer " + config.agent_token;
  if (!is_header_value(t.authorization)) co_return err(ws_error("bad token header: failed to parse header value"));
  const std::string_view scheme = url->scheme();
  if (scheme != "ws" && scheme != "wss") co_return err(ws_error("ws connect failed: URL scheme not supported"));
  t.tls = scheme == "wss";
  t.host = std::string(url->hostname());
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::to_string(url->port().value_or(t.tls ? 443 : 80));
  t.host_header = std::string(url->host());
  t.target = std::string(url->path());
  if (auto q = url->query()) {
    t.target += '?';
    t.target += *q;
  }

  std::shared_ptr<ImplBase> impl;
  if (t.tls) {
    impl = std::make_shared<Impl<true>>(strand);
  } else {
    impl = std::make_shared<Impl<false>>(strand);
  }
  {
    asio::steady_timer limit(strand, connect_limit());
    auto opening = impl->open(t);
    auto opened = co_await (std::move(opening) || limit.async_wait(asio::use_awaitable));
    std::optional<std::string> failure;
    if (opened.index() == 1) {
      failure = "timed out";
    } else {
      failure = std::move(std::get<0>(opened));
    }
    if (failure) {
      impl->abandon();
      co_return err(ws_error("ws connect failed: " + *failure));
    }
  }
  impl->refuse_control_frames();
  impl->start();
  auto conn = std::make_shared<Handle>(impl);

  // The id is looked up anew for every attach, once a connection exists.
  AgentOutbound attach =
      Attach{get_client_instance_id(), config.lease_id, config.local_host, config.local_port, config.max_inflight};
  auto link = make_send_link();
  auto sent = co_await send_msg(conn, attach, std::move(link));
  if (!sent) co_return err(std::move(sent).error());

  asio::steady_timer limit(strand, kAttachAckLimit);
  auto first_frame = impl->read();
  auto first = co_await (std::move(first_frame) || limit.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return err(ws_error("ATTACH_ACK timeout (10s)"));
  if (auto failure = ack_failure(std::get<0>(first))) co_return err(ws_error(std::move(*failure)));
  impl->accept_control_frames();
  co_return ConnectionPtr(std::move(conn));
}

}  // namespace tunnels::relay
