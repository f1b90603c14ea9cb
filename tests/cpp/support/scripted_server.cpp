/*
 * Runs the scripted test server. The constructor binds a loopback acceptor on a port the system
 * picks and starts an accept thread. Each accepted socket gets its own thread, which does a TLS
 * handshake when TLS is on, parses requests with Beast, records each one under the mutex and
 * writes back whatever the script's Answer describes. The destructor sets `stopping`, shuts down
 * every open socket and the acceptor so blocked reads and accepts return, wakes sleeping pauses,
 * and joins all threads. Every thread holds a shared_ptr to Impl, so Impl outlives them all.
 * TestCertificates::make runs openssl in a fresh temporary directory.
 */
#include "scripted_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Byte-wise ASCII comparison that ignores case, with lengths checked first. The cast to unsigned
// char keeps bytes above 0x7F from reaching tolower as negative values, which would be undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Scans the headers in arrival order, so when a header repeats, the first value wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Counts every matching field, so two "Cookie" lines give 2.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t c = 0;
  for (const auto& [n, v] : headers) c += iequals(n, name) ? 1 : 0;
  return c;
}

std::optional<TestCertificates> TestCertificates::make() {
  char tmpl[] = "/tmp/orvan-tls-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so after this call tmpl holds the created directory's
  // name.
  if (mkdtemp(tmpl) == nullptr) return std::nullopt;
  TestCertificates c;
  c.dir = tmpl;
  c.ca_file = c.dir + "/ca.pem";
  c.cert_file = c.dir + "/server.pem";
  c.key_file = c.dir + "/server.key";
  {
    std::ofstream ext(c.dir + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  }
  const std::string d = c.dir;
  // The steps are chained with &&, so the first failing step stops the rest and system() returns
  // nonzero, which gives nullopt.
  const std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=orvan-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

struct ScriptedServer::Impl : std::enable_shared_from_this<ScriptedServer::Impl> {
  Script script;
  bool use_tls = false;
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Guards stopping, requests, open_fds and connection_threads. The destructor notifies stop_cv.
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  // Descriptors of live connections, kept so the destructor can shut them down and unblock their
  // reads.
  std::vector<int> open_fds;
  std::atomic<std::size_t> accepted{0};
  std::thread accept_thread;
  std::vector<std::thread> connection_threads;

  // Sleeps unless the server is being stopped; false when it is.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate form returns true only when stopping became true. For example, a 500 ms pause
    // with no stop returns true after the timeout.
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  template <class Stream>
  void serve(Stream& stream) {
    // Declared outside the loop, so bytes read past one request carry over into the parse of the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      beast::http::read(stream, buffer, parser, ec);
      // Any read error ends the connection, including a peer close or the destructor's shutdown.
      if (ec) return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      {
        std::lock_guard lock(mutex);
        // The request is recorded before the script runs, so requests() lists it even when the
        // answer is delayed or never sent.
        requests.push_back(rec);
      }
      Answer a = script(rec);
      // A stop during the delay closes the connection without sending anything.
      if (a.delay.count() > 0 && !pause(a.delay)) return;
      // Raw bytes close the connection whatever keep-alive says, and a write error is ignored.
      if (a.raw) {
        asio::write(stream, asio::buffer(*a.raw), ec);
        return;
      }

      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\n";
      bool has_length = false;
      for (const auto& [n, v] : a.headers) {
        head += n + ": " + v + "\r\n";
        has_length = has_length || iequals(n, "content-length");
      }
      const bool chunked = !a.pieces.empty();
      const bool endless = a.hold_open.count() > 0;
      // Chunked pieces and hold_open both use chunked framing and skip `body`. Otherwise a
      // Content-Length is added unless the script gave one; for example, body "ok" gives
      // "Content-Length: 2".
      if (chunked || endless) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!has_length) {
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      }
      head += "\r\n";
      // A HEAD answer keeps the body's Content-Length but sends no body bytes.
      if (!chunked && !endless && rec.method != "HEAD") head += a.body;
      asio::write(stream, asio::buffer(head), ec);
      if (ec) return;
      for (const auto& [wait, piece] : a.pieces) {
        if (wait.count() > 0 && !pause(wait)) return;
        // Empty pieces are skipped because a zero-size chunk would end the body early.
        if (piece.empty()) continue;
        char size[32];
        // The chunk size is written in hex, so a 300-byte piece gets the line "12c".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        std::string frame = std::string(size) + piece + "\r\n";
        asio::write(stream, asio::buffer(frame), ec);
        if (ec) return;
      }
      // The final zero chunk is never sent, so the client sees a body that has not ended until the
      // hold expires or the server stops.
      if (endless) {
        pause(a.hold_open);
        return;
      }
      if (chunked) {
        asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
        if (ec) return;
      }
      // When the request asks to keep the connection alive, the loop reads the next request on the
      // same stream.
      if (!req.keep_alive()) return;
    }
  }

  void connection(tcp::socket sock) {
    // The descriptor is taken before the socket is moved into the TLS stream.
    int fd = sock.native_handle();
    if (use_tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve(stream);
    } else {
      serve(sock);
    }
    std::lock_guard lock(mutex);
    // Removing the descriptor here means the destructor shuts down only connections still being
    // served.
    std::erase(open_fds, fd);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      // Accept blocks until a client connects, or until the destructor shuts down the acceptor and
      // it returns an error.
      acceptor.accept(sock, ec);
      std::lock_guard lock(mutex);
      // This check runs under the same mutex the destructor holds while it sets `stopping` and
      // shuts down sockets. So any socket registered here is either shut down by the destructor or
      // never served.
      if (stopping) return;
      // Any other accept error is retried.
      if (ec) continue;
      accepted.fetch_add(1);
      open_fds.push_back(sock.native_handle());
      connection_threads.emplace_back(
          [self = shared_from_this(), s = std::move(sock)]() mutable { self->connection(std::move(s)); });
    }
  }
};

// The TLS context loads the chain and key with the throwing Asio overloads. Binding port 0 lets
// the system choose a free port, which the next lines read back.
ScriptedServer::ScriptedServer(Script script, const TestCertificates* tls) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  if (tls != nullptr) {
    impl_->use_tls = true;
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_file);
    impl_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_] { impl->accept_loop(); });
}

// Connection threads lock the mutex when they finish. The thread list is therefore swapped out
// under the lock and joined outside it, and joining while holding the lock would deadlock.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stop_cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->connection_threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::base_url() const {
  return std::string(impl_->use_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedServer::accepted() const { return impl_->accepted.load(); }

}  // namespace testsupport
