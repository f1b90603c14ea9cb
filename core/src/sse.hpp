// Server-sent-event requests: one HTTP request to any URL whose answer body
// is read as an event stream, item by item. It knows nothing of jobs.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "http_engine.hpp"
#include "sse_decoder.hpp"

namespace sse {

// One item of a stream: an event, or a failure while reading ("UTF8 error:
// ...", "Parse error: ...", "Transport error: ..." as CoreError::Protocol).
// A failure does not end the stream by itself.
using SseItem = Result<SseEvent, CoreError>;

// The body of a 2xx answer read as events. Move-only; dropping it closes the
// connection. One consumer at a time, on any thread of the runtime.
class EventStream {
 public:
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;

  // The next item, or none at the end of the stream (after which it stays
  // ended). A transport failure is reported once and ends the stream.
  boost::asio::awaitable<std::optional<SseItem>> next();
  // Every item decoded from the next piece of the body (possibly none: a
  // piece may end inside an event), or none at the end of the stream. For
  // readers that hand items on in batches. A piece is a bounded slice of
  // what has arrived, so a batch stays small however much the connection
  // buffered.
  boost::asio::awaitable<std::optional<std::vector<SseItem>>> next_batch();

  // Whether next_batch completes without waiting for the network. Only on
  // executor().
  bool ready() const noexcept { return !ready_.empty() || ended_ || holds_undecoded() || body_.ready(); }
  // Whether bytes that have arrived still wait to be decoded: the next
  // batch then comes from them, without a read from the connection.
  bool holds_undecoded() const noexcept { return undecoded_at_ < undecoded_.size(); }

  std::uint16_t status() const noexcept { return body_.status(); }
  // Where the connection's work runs (see BodyStream::executor).
  boost::asio::any_io_executor executor() const noexcept { return body_.executor(); }

 private:
  friend boost::asio::awaitable<CoreResult<EventStream>> stream_sse_request(std::string, std::string,
                                                                            http_engine::HeaderMap,
                                                                            std::optional<nlohmann::json>,
                                                                            std::optional<std::chrono::nanoseconds>);
  explicit EventStream(http_engine::BodyStream body) : body_(std::move(body)) {}
  // Decodes the next piece of the body, reading from the connection only
  // when nothing received is left undecoded, and queues its items.
  boost::asio::awaitable<void> read_piece();
  // Decodes undecoded bytes, a slice at a time, until a piece's worth of
  // items or bytes is done or none are left.
  void decode_undecoded();
  void queue_decoded();

  http_engine::BodyStream body_;
  Decoder decoder_;
  std::deque<SseItem> ready_;
  // The last chunk from the connection and how far it is decoded. A chunk
  // holds everything buffered since the last read (a megabyte or more),
  // which tiny events turn into hundreds of thousands of items: decoded at
  // once they would cost hundreds of bytes each, far beyond what any reader
  // holds back.
  std::string undecoded_;
  std::size_t undecoded_at_ = 0;
  std::vector<DecodedItem> decoded_;  // scratch, kept for its capacity
  bool ended_ = false;
};

// Sends `method` to `url` with exactly `headers` (plus the fields HTTP
// itself needs, and no Accept or User-Agent of the library's) and, when
// given, `body` as compact JSON ("application/json" unless the headers name
// a content type). `timeout` bounds the whole exchange, the life of the
// stream included; none means no limit. Resolves when the answer's head has
// arrived: a 2xx answer gives the stream, any other status
// CoreError::HttpResponse "sse_stream_failed" with the start of its body.
boost::asio::awaitable<CoreResult<EventStream>> stream_sse_request(std::string url, std::string method,
                                                                   http_engine::HeaderMap headers,
                                                                   std::optional<nlohmann::json> body,
                                                                   std::optional<std::chrono::nanoseconds> timeout);

// The same with the method as text; a text that is no HTTP method token
// fails with CoreError::InvalidInput before anything is sent.
boost::asio::awaitable<CoreResult<EventStream>> stream_sse_events(std::string url, std::string_view method,
                                                                  http_engine::HeaderMap headers,
                                                                  std::optional<nlohmann::json> body,
                                                                  std::optional<std::chrono::nanoseconds> timeout);

// Where the connection work of every stream runs: the runtime's server
// thread. Reading a stream is a chain of short steps (socket, transfer,
// decoder, a reader's task); on one thread each step follows the last at
// once, where on the shared workers each would wake another thread. A task
// that reads a stream runs best here too.
boost::asio::any_io_executor stream_executor();

// True for a standard method name or any other RFC 9110 token.
bool is_valid_method(std::string_view method) noexcept;

}  // namespace sse
