// The one HTTP engine of the core: libcurl's multi interface driven from
// Boost.Asio. Every HTTP user (backend client, task-app client, uploads,
// server-sent events, tunnels) goes through `http_engine::Client`.
//
// A request is an awaitable operation; its completion runs on the executor
// of the coroutine that awaits it. A client's connection pool lives on the
// process-wide runtime (async_runtime.hpp), whichever thread makes the
// requests, so a client and its streams can be used from any thread (one
// awaiting coroutine per stream at a time).
//
// This header keeps Asio and curl out of its surface except for the
// awaitable type itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "result.hpp"
#include "text.hpp"

namespace http_engine {

// Header fields in arrival (or insertion) order; names compare without
// regard to ASCII case, several values per name are allowed.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a field, keeping any others of the same name.
  void add(std::string name, std::string value);
  // Extends the value of the last field (a folded line's continuation).
  void append_to_last(std::string_view more);
  // Replaces every field of that name with one (at the first one's place).
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // Room for `n` fields, for a caller that knows about how many will come.
  void reserve(std::size_t n) { entries_.reserve(n); }
  bool contains(std::string_view name) const;
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Inline, so that readers of header names need not link the engine.
inline bool header_name_equals(std::string_view a, std::string_view b) noexcept { return text::ascii_iequals(a, b); }

// The standard reason phrase of a status code, or nullptr.
const char* reason_phrase(std::uint16_t status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// A field name must be an RFC 9110 token.
bool is_valid_header_name(std::string_view name) noexcept;
// Tab and the bytes 0x20..0xFF except 0x7F: no CR, LF or NUL can reach the
// wire and split the request.
bool is_valid_header_value(std::string_view value) noexcept;

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
  // Sent only when it is a well-formed MIME type.
  std::optional<std::string> content_type;
};

struct MultipartForm {
  std::vector<MultipartPart> parts;
};

// "type/subtype" with optional ";name=value" parameters, all RFC 9110 tokens
// (parameter values may be quoted strings).
bool is_valid_mime_type(std::string_view s) noexcept;

// "scheme://host[:port]" of an http or https URL as browsers read it: host
// in lower case (IDNA applied), the scheme's default port left out. None for
// anything else, so two URLs without an origin never compare equal.
std::optional<std::string> origin_of(std::string_view url);

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  // No body, bytes sent as they are, or a multipart form. A multipart body
  // is streamed to the connection and so cannot be sent twice.
  std::variant<std::monostate, std::string, MultipartForm> body;

  // Follow redirects only within the origin of `url`. A redirect elsewhere
  // ends the exchange before anything is sent there, and the redirect is
  // the answer. For requests that carry a credential meant for that origin
  // alone, which curl would otherwise forward (it strips only its own
  // authentication and cookies).
  bool redirects_within_origin = false;

  // Send no Accept field unless the request or the client's defaults name
  // one: the library otherwise adds "Accept: */*". For requests that must
  // carry exactly their caller's fields.
  bool without_default_accept = false;

  // Sent as the request line's target in place of the one derived from
  // `url` (which only names the server then): for forwarding a target
  // exactly as it was received, percent-encoding, dot segments and a bare
  // "?" included. Must be free of white space and control bytes.
  std::optional<std::string> request_target;

  // For `send`: of an answer outside 2xx only the first this many bytes of
  // the body are kept and read, and the answer is complete with them (also
  // when the body breaks off or times out after the head): an error answer
  // of any size costs only what its error quotes, and keeps its status.
  // None: every answer is read whole, within max_body_size. Streams read
  // through `open` ignore it.
  std::optional<std::size_t> error_body_limit;

  // A copy for a second send; none for a body that cannot be replayed.
  std::optional<Request> try_clone() const;
};

struct Response {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  // The URL that gave this answer, after any redirects.
  std::string url;
};

// A failure below HTTP: building the request, connecting, TLS, sending,
// timing out, reading the answer. The text is the library's own wording and
// never holds header values.
struct TransportError {
  std::string text;
  bool is_connect = false;
  bool is_timeout = false;
  // Set when a status line had been received before the failure.
  std::optional<std::uint16_t> status;
};

struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
};

struct ClientConfig {
  // Whole exchange, from connecting to the last body byte (for a stream,
  // its whole life). None: no limit. Zero is the shortest real limit, never
  // "no limit".
  std::optional<std::chrono::milliseconds> total_timeout;
  // Connection set-up (TCP and TLS). None: the library's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Largest answer body that `send` reads into memory; a larger one (or a
  // Content-Length that announces one) fails the request. Streams read
  // through `open` are not limited.
  std::size_t max_body_size = std::size_t{1} << 30;
  // Size of the idle connection cache.
  std::size_t max_idle_connections = 200;
  // Idle connections older than this are not reused. None: library default.
  std::optional<std::chrono::seconds> idle_connection_lifetime;
  // TCP keep-alive probe interval. None: keep-alive off.
  std::optional<std::chrono::seconds> tcp_keepalive;
  bool tcp_nodelay = true;
  // Added to every request that does not carry a field of the same name.
  HeaderMap default_headers;
  // Redirects followed; 0 does not follow them. Credentials are not
  // forwarded to another host.
  long max_redirects = 10;
  // Take the proxy from http_proxy / HTTPS_PROXY / ALL_PROXY / NO_PROXY as
  // they are when the client is built; false bypasses every proxy.
  bool proxy_from_environment = true;
  bool verify_tls = true;
  // Where the pool's own work runs: an executor that runs one handler at a
  // time (a strand of the runtime). None: a strand of its own on the
  // runtime. A server that forwards through the client passes the strand
  // its connections run on, so that a forwarded request and its answer
  // never wait for another thread to wake.
  std::optional<boost::asio::any_io_executor> executor;
  // Resolve these host:port pairs to a fixed address for the client's life.
  std::vector<PinnedHost> pinned_hosts;
};

class Client;

// The body of an answer read as it arrives. Move-only; dropping it aborts
// the transfer and closes the connection. One consumer at a time.
class BodyStream {
 public:
  struct State;

  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  std::uint16_t status() const noexcept;
  const HeaderMap& headers() const noexcept;
  // The strand (on the process-wide runtime) where the transfer's own work
  // runs. A reader whose task runs there gets each chunk without a hop to
  // another thread. Null for a moved-from stream.
  boost::asio::any_io_executor executor() const noexcept;

  // The next chunk of body bytes, or none at the end of the body. After an
  // error or the end, further calls repeat that outcome.
  boost::asio::awaitable<Result<std::optional<std::string>, TransportError>> next_chunk();
  // Whether next_chunk has its outcome at hand (body bytes have arrived, or
  // the transfer has ended), so that awaiting it waits for no network. Only
  // where the transfer's work runs (executor()).
  bool ready() const noexcept;
  // Everything that is left of the body, failing as `Client::send` does once
  // the body passes `max_bytes`: a stream is otherwise not limited, so every
  // reader names its bound.
  boost::asio::awaitable<Result<std::string, TransportError>> read_to_end(std::size_t max_bytes);
  // At most the next `max_bytes` of the body; reading stops there, and the
  // rest is never fetched (dropping the stream then ends the transfer). For
  // texts that quote only the start of an answer of any size.
  boost::asio::awaitable<Result<std::string, TransportError>> read_prefix(std::size_t max_bytes);
  // Reads what is left of the body and keeps none of it: whether the answer
  // arrived whole, for answers whose body no one reads.
  boost::asio::awaitable<Result<void, TransportError>> skip_to_end();

 private:
  friend class Client;
  explicit BodyStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A pooled HTTP/1.1 and HTTP/2 client. Copies share one connection pool.
class Client {
 public:
  // Fails only when the library refuses the settings.
  static Result<Client, TransportError> create(ClientConfig config);

  // Sends the request and reads the whole answer.
  boost::asio::awaitable<Result<Response, TransportError>> send(Request request) const;

  // Sends the request and resolves once the final status line and headers
  // have arrived; the body is then read from the stream.
  boost::asio::awaitable<Result<BodyStream, TransportError>> open(Request request) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace http_engine
