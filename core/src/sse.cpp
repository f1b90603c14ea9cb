#include "sse.hpp"

#include <algorithm>
#include <vector>

#include "async_runtime.hpp"
#include "http.hpp"
#include "json_text.hpp"

namespace sse {

namespace asio = boost::asio;

namespace {

std::chrono::milliseconds whole_ms(std::chrono::nanoseconds d) {
  // Rounded up, so that a positive timeout never becomes zero.
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

asio::any_io_executor stream_executor() { return async_runtime::get().server_context().get_executor(); }

bool is_valid_method(std::string_view method) noexcept {
  // A header name and a method are both RFC 9110 tokens.
  return http_engine::is_valid_header_name(method);
}

namespace {

// The most bytes fed to the decoder at once, and how much one piece decodes:
// a piece ends after the slice that brings it to kPieceItems items or
// kPieceBytes bytes. An item takes at least three bytes of the stream, so a
// piece is at most kPieceItems + kSliceBytes / 3 items.
constexpr std::size_t kSliceBytes = std::size_t{4} << 10;
constexpr std::size_t kPieceItems = 256;
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

}  // namespace

void EventStream::queue_decoded() {
  for (DecodedItem& item : decoded_) {
    if (auto* e = std::get_if<SseEvent>(&item)) {
      ready_.emplace_back(std::move(*e));
    } else {
      DecodeError& d = std::get<DecodeError>(item);
      const char* prefix = d.kind == DecodeError::Kind::Utf8 ? "UTF8 error: " : "Parse error: ";
      ready_.emplace_back(err(CoreError::protocol(prefix + d.text)));
    }
  }
  decoded_.clear();
}

void EventStream::decode_undecoded() {
  const std::string_view rest = std::string_view(undecoded_).substr(undecoded_at_);
  std::size_t used = 0;
  while (used < rest.size() && used < kPieceBytes && decoded_.size() < kPieceItems) {
    const std::size_t n = std::min(kSliceBytes, rest.size() - used);
    decoder_.feed(rest.substr(used, n), decoded_);
    used += n;
  }
  undecoded_at_ += used;
  if (undecoded_at_ == undecoded_.size()) {
    std::string().swap(undecoded_);  // a chunk can be large: not kept for its capacity
    undecoded_at_ = 0;
  }
  queue_decoded();
}

asio::awaitable<void> EventStream::read_piece() {
  if (!holds_undecoded()) {
    auto chunk = co_await body_.next_chunk();
    if (!chunk) {
      ended_ = true;
      ready_.emplace_back(err(CoreError::protocol("Transport error: " + chunk.error().text)));
      co_return;
    }
    if (!*chunk) {
      ended_ = true;
      decoder_.finish(decoded_);
      queue_decoded();
      co_return;
    }
    undecoded_ = std::move(**chunk);
    undecoded_at_ = 0;
  }
  decode_undecoded();
}

asio::awaitable<std::optional<SseItem>> EventStream::next() {
  while (ready_.empty()) {
    if (ended_) co_return std::nullopt;
    co_await read_piece();
  }
  SseItem item = std::move(ready_.front());
  ready_.pop_front();
  co_return std::optional<SseItem>(std::move(item));
}

asio::awaitable<std::optional<std::vector<SseItem>>> EventStream::next_batch() {
  if (ready_.empty()) {
    if (ended_) co_return std::nullopt;
    co_await read_piece();
  }
  std::vector<SseItem> out;
  out.reserve(ready_.size());
  for (SseItem& item : ready_) out.push_back(std::move(item));
  ready_.clear();
  co_return std::optional<std::vector<SseItem>>(std::move(out));
}

asio::awaitable<CoreResult<EventStream>> stream_sse_request(std::string url, std::string method,
                                                            http_engine::HeaderMap headers,
                                                            std::optional<nlohmann::json> body,
                                                            std::optional<std::chrono::nanoseconds> timeout) {
  // A client for this request only: the engine's defaults, no user agent,
  // no default headers.
  http_engine::ClientConfig settings;
  if (timeout) settings.total_timeout = whole_ms(*timeout);
  settings.executor = stream_executor();
  auto client = http_engine::Client::create(std::move(settings));
  if (!client) co_return err(CoreError::http(client.error().text));

  http_engine::Request req;
  req.method = std::move(method);
  req.url = url;
  req.headers = std::move(headers);
  req.without_default_accept = true;  // exactly the caller's fields
  if (body) {
    if (!req.headers.contains("Content-Type")) req.headers.add("content-type", "application/json");
    req.body = json_text::dump_compact(*body);
  }

  auto opened = co_await client->open(std::move(req));
  if (!opened) co_return err(CoreError::http(HttpTransportError{opened.error().text, opened.error().status}));
  http_engine::BodyStream stream = std::move(opened).value();
  const std::uint16_t status = stream.status();
  if (status >= 200 && status <= 299) co_return EventStream(std::move(stream));

  // Of a refusal only the start is read: the answer can be any size.
  const std::string shown = co_await http::error_body_snippet(stream);
  co_return err(CoreError::http_response(status, std::move(url), "sse_stream_failed", shown));
}

asio::awaitable<CoreResult<EventStream>> stream_sse_events(std::string url, std::string_view method,
                                                           http_engine::HeaderMap headers,
                                                           std::optional<nlohmann::json> body,
                                                           std::optional<std::chrono::nanoseconds> timeout) {
  if (!is_valid_method(method)) {
    co_return err(CoreError::invalid_input("invalid HTTP method " + std::string(method) + ": invalid HTTP method"));
  }
  co_return co_await stream_sse_request(std::move(url), std::string(method), std::move(headers), std::move(body),
                                        timeout);
}

}  // namespace sse
