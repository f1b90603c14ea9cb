#include "http_engine.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <ada.h>

#include <algorithm>
#include <cstdio>
#include <climits>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_runtime.hpp"
#include "env.hpp"

namespace http_engine {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Header fields and validation

namespace {

bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A received field value as passed on: CR, LF and NUL, which would end or
// cut the field where it is written again, become spaces.
std::string field_value_text(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return value;
}

}  // namespace

bool is_valid_header_name(std::string_view name) noexcept { return is_token(name); }

bool is_valid_header_value(std::string_view value) noexcept {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_mime_type(std::string_view s) noexcept {
  const std::size_t n = s.size();
  auto token_end = [&](std::size_t j) {
    while (j < n && is_tchar(static_cast<unsigned char>(s[j]))) ++j;
    return j;
  };
  auto skip_ows = [&](std::size_t j) {
    while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
    return j;
  };
  std::size_t j = token_end(0);
  if (j == 0 || j >= n || s[j] != '/') return false;
  std::size_t i = j + 1;
  j = token_end(i);
  if (j == i) return false;
  i = j;
  for (;;) {
    i = skip_ows(i);
    if (i == n) return true;
    if (s[i] != ';') return false;
    i = skip_ows(i + 1);
    j = token_end(i);
    if (j == i || j >= n || s[j] != '=') return false;
    i = j + 1;
    if (i < n && s[i] == '"') {
      bool closed = false;
      for (++i; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
          ++i;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
      }
      if (!closed) return false;
    } else {
      j = token_end(i);
      if (j == i) return false;
      i = j;
    }
  }
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) return std::nullopt;
  if (parsed->type != ada::scheme::HTTP && parsed->type != ada::scheme::HTTPS) return std::nullopt;
  return parsed->get_origin();
}

void HeaderMap::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HeaderMap::append_to_last(std::string_view more) {
  if (!entries_.empty()) entries_.back().second += more;
}

void HeaderMap::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return header_name_equals(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  auto first = it + 1;
  entries_.erase(std::remove_if(first, entries_.end(),
                                [&](const Entry& e) { return header_name_equals(e.first, it->first); }),
                 entries_.end());
}

void HeaderMap::remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return header_name_equals(e.first, name); }),
                 entries_.end());
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (header_name_equals(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (header_name_equals(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

std::optional<Request> Request::try_clone() const {
  if (std::holds_alternative<MultipartForm>(body)) return std::nullopt;
  return *this;
}

// ---------------------------------------------------------------------------
// Engine internals

namespace {

// The handler of a coroutine waiting for a transfer, with the executor it
// resumes on. The outcome is posted straight to that executor from the
// transfer's strand: no tracked-work object of the waiter's context is left
// on a runtime thread, where it could outlive the waiter's call.
template <class Value>
class Waiting {
 public:
  Waiting() = default;
  template <class Handler>
  explicit Waiting(Handler&& h)
      : executor_(asio::get_associated_executor(h, asio::system_executor())), handler_(std::forward<Handler>(h)) {}

  Waiting(Waiting&&) noexcept = default;
  Waiting& operator=(Waiting&&) = delete;  // any_completion_handler's recurses in Boost 1.81: swap instead

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }
  void swap(Waiting& other) noexcept {
    std::swap(executor_, other.executor_);
    handler_.swap(other.handler_);  // never move-assign: it recurses in Boost 1.81
  }
  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // Wrapping a handler installs the wrapper's own cancellation state in
  // the waiter's slot; this is that state's slot.
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler_);
  }

  void operator()(Value v) && { std::move(handler_)(std::move(v)); }

 private:
  asio::any_io_executor executor_;
  asio::any_completion_handler<void(Value)> handler_;
};

using ResponseHandler = Waiting<Result<Response, TransportError>>;
using HeadHandler = Waiting<std::optional<TransportError>>;
using ChunkHandler = Waiting<Result<std::optional<std::string>, TransportError>>;

// Past this much unread body the transfer pauses until the reader catches up.
constexpr std::size_t kStreamBufferLimit = 1 << 20;

// The trailer section may be as large as curl lets a head be.
constexpr std::size_t kMaxTrailerBytes = 300 * 1024;

long clamp_ms(std::chrono::milliseconds ms) noexcept {
  // curl reads 0 as "no limit": the shortest real limit stands in for it.
  if (ms.count() <= 0) return 1;
  if (ms.count() > LONG_MAX) return LONG_MAX;
  return static_cast<long>(ms.count());
}

struct ProxySnapshot {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> all;
  std::optional<std::string> no_proxy;
};

std::optional<std::string> env_nonempty(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    auto v = env::get(n);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Fixed for the client's life: everything read from the environment is read
// once here, so that curl never calls getenv while a request runs.
struct Settings {
  ClientConfig config;
  std::optional<long> total_timeout_ms;
  std::optional<long> connect_timeout_ms;
  ProxySnapshot proxy;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  curl_slist* resolve = nullptr;

  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() { curl_slist_free_all(resolve); }
};

bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

class Multi;
void release_pool(std::shared_ptr<Multi> multi) noexcept;

// One transfer: the easy handle, its request storage and its answer. For an
// opened stream this is also the state behind `BodyStream`. Everything but
// construction runs on the owning multi's strand.
struct BodyStream::State : std::enable_shared_from_this<BodyStream::State> {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool streaming = false;
  bool in_multi = false;
  bool finished = false;
  // The handle ran its transfer to a clean end and can serve another.
  bool reusable = false;
  // The transfer's hold on itself while its handle is in the multi handle,
  // which finds it again through the handle's private pointer.
  std::shared_ptr<BodyStream::State> in_flight;

  // The answer being read.
  std::uint16_t status = 0;
  HeaderMap headers;
  bool block_has_location = false;
  std::string body;
  // The blank line that ends the current header block has arrived: without
  // it the connection closed inside the head, whatever curl reports.
  bool head_complete = false;
  // The head that ended was the final answer's: every later line is a
  // trailer, whatever it starts with.
  bool final_head = false;
  // The last line of the head was a field that was kept: a folded line
  // that follows continues its value.
  bool fold_target = false;

  // Why a callback ended the transfer, when one did.
  enum class Halt : std::uint8_t {
    none,
    out_of_memory,
    body_too_large,
    trailers_too_large,
    left_origin,
    bad_content_length,
    // An error answer's body reached the request's error_body_limit: the
    // answer is complete with what was kept.
    error_body_kept
  };
  // Request::error_body_limit.
  std::optional<std::size_t> error_body_limit;
  Halt halt = Halt::none;
  std::size_t trailer_bytes = 0;
  // A HEAD request: its answers carry no body, whatever their head says.
  bool head_only = false;
  // Requests whose redirects stay within one origin: that origin, and the
  // URL of the last request sent.
  std::optional<std::string> bound_origin;
  std::string sent_to;

  // Whole-body requests.
  ResponseHandler done_handler;
  asio::cancellation_slot done_slot;

  // Streams: the head as it was when delivered, then the chunks.
  bool head_delivered = false;
  std::uint16_t head_status = 0;
  HeaderMap head_headers;
  HeadHandler head_handler;
  asio::cancellation_slot head_slot;
  // Drained whole by each hand-over, so a vector serves as the queue (and
  // costs nothing for a transfer that is not a stream).
  std::vector<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  std::optional<TransportError> error;
  ChunkHandler chunk_handler;
  asio::cancellation_slot chunk_slot;

  ~State();
};

using Transfer = BodyStream::State;

namespace {

// Hands the outcome to the waiting handler on its own executor, later:
// the caller may be inside curl. Only a caller outside every curl call
// passes `may_run_here`, which runs a handler whose executor is the
// current thread's at once. The handler's cancellation slot belongs to the
// waiting side, which may be emitting on it right now from its own thread:
// it is cleared there, just before the handler runs.
template <class Executor, class Handler, class Value>
void complete(const Executor&, Handler& handler, asio::cancellation_slot& slot, Value value, bool may_run_here = false) {
  asio::cancellation_slot owned = std::exchange(slot, asio::cancellation_slot());
  Handler h;
  h.swap(handler);
  const asio::any_io_executor ex = h.executor();
  auto run = [h = std::move(h), owned, value = std::move(value)]() mutable {
    if (owned.is_connected()) owned.clear();
    std::move(h)(std::move(value));
  };
  if (may_run_here) {
    asio::dispatch(ex, std::move(run));
  } else {
    asio::post(ex, std::move(run));
  }
}

TransportError error_from(CURLcode rc, const Transfer& t) {
  TransportError e;
  e.text = curl_easy_strerror(rc);
  if (t.errbuf[0] != '\0') {
    e.text += ": ";
    e.text += t.errbuf;
  }
  e.is_timeout = rc == CURLE_OPERATION_TIMEDOUT;
  curl_off_t connect_us = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  e.is_connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                 rc == CURLE_COULDNT_RESOLVE_PROXY || (e.is_timeout && connect_us == 0);
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0 && code < 65536) e.status = static_cast<std::uint16_t>(code);
  return e;
}

// The error of a transfer that failed, in our words when one of our
// callbacks ended it.
TransportError halted_error(CURLcode rc, const Transfer& t) {
  TransportError e = error_from(rc, t);
  // An announced length past the limit is refused by curl before reading.
  const Transfer::Halt halt = rc == CURLE_FILESIZE_EXCEEDED ? Transfer::Halt::body_too_large : t.halt;
  switch (halt) {
    case Transfer::Halt::none:
      break;
    case Transfer::Halt::out_of_memory:
      e.text = "out of memory reading the answer";
      break;
    case Transfer::Halt::body_too_large:
      e.text = "answer body larger than " + std::to_string(t.settings->config.max_body_size) + " bytes";
      break;
    case Transfer::Halt::trailers_too_large:
      e.text = "answer trailers larger than " + std::to_string(kMaxTrailerBytes) + " bytes";
      break;
    case Transfer::Halt::left_origin:
      e.text = "request would leave its origin";
      break;
    case Transfer::Halt::bad_content_length:
      // The words curl uses for the forms it refuses itself ("abc", "-1"),
      // so that every unusable length reads alike.
      e.text = std::string(curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY)) + ": Invalid Content-Length: value";
      break;
    case Transfer::Halt::error_body_kept:
      break;  // an answer, never a failure (finish)
  }
  return e;
}

// Whether the body being read is an error answer's, of which a request
// with an error body limit keeps only the start.
bool keeps_error_body_start(const Transfer& t) {
  return t.error_body_limit && t.final_head && (t.status < 200 || t.status > 299);
}

// Whether a transfer that ended early still has its answer: an error
// answer, whose head came whole, of a request that wants only the start of
// such a body. Its status and what was read of the body are the answer,
// whatever cut the body short (the limit, the connection, the clock).
bool error_answer_kept(const Transfer& t) {
  return keeps_error_body_start(t) && t.head_complete &&
         (t.halt == Transfer::Halt::none || t.halt == Transfer::Halt::error_body_kept);
}

// Whether the final answer's Content-Length can tell where its body ends:
// every field, and every item of a comma-separated list, one decimal
// number, all the same. curl on its own takes the leading digits of "2e3",
// the last of several differing fields and the first item of "2, 3", and
// reads an overlong number as no length at all: each of these can make a
// cut answer look whole. A length says nothing of the body of a HEAD
// request, a 1xx, 204 or 304 answer, or one sent with Transfer-Encoding.
bool framing_usable(const Transfer& t) {
  if (t.head_only || t.status < 200 || t.status == 204 || t.status == 304) return true;
  if (t.headers.contains("transfer-encoding")) return true;
  std::optional<std::uint64_t> agreed;
  for (std::string_view field : t.headers.get_all("content-length")) {
    for (;;) {
      const auto comma = field.find(',');
      // Digits only (no sign, no blanks), and a size curl can hold.
      const auto n = text::parse_u64(trim_ows(field.substr(0, comma)));
      if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) return false;
      if (agreed && *agreed != *n) return false;
      agreed = n;
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return true;
}

bool is_followed_redirect(const Transfer& t, unsigned code) {
  if (t.settings->config.max_redirects == 0 || !t.block_has_location) return false;
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  // Runs one handler at a time: a strand, made here or given by the
  // client's configuration.
  using Strand = asio::any_io_executor;
  using Clock = asio::steady_timer::clock_type;

  Multi(const asio::any_io_executor& ex, const Settings& settings, std::uint64_t generation)
      : strand_(settings.config.executor ? *settings.config.executor : Strand(asio::make_strand(ex))),
        timer_(strand_),
        generation_(generation) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::min<std::size_t>(
                                                        settings.config.max_idle_connections, LONG_MAX)));
  }

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  ~Multi() {
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      // Closes the cached connections, through on_close.
      curl_multi_cleanup(multi_);
    }
    for (auto& [fd, sock] : socks_) forget(*sock);
    error_code ec;
    timer_.cancel(ec);
    for (CURL* e : idle_easy_) curl_easy_cleanup(e);
  }

  bool usable() const noexcept { return multi_ != nullptr; }

  // A handle for a new transfer: one that served an earlier transfer of
  // this pool (reset to the library's defaults), or a new one. Making and
  // freeing a handle per request costs more than the rest of a small
  // exchange on a kept-alive connection. Any thread.
  CURL* take_easy() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_easy_.empty()) {
        CURL* e = idle_easy_.back();
        idle_easy_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  // Takes back the handle of a transfer that ended cleanly and has left
  // the pool's multi handle. Any thread.
  void recycle_easy(CURL* e) {
    // Drops every option, and with them every pointer into the transfer.
    curl_easy_reset(e);
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_easy_.size() < kIdleHandles) {
        idle_easy_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // Every socket curl closes comes here (set on each handle), so that a
  // socket stays registered with the reactor while its connection waits
  // in the cache between transfers instead of being registered anew for
  // each one; the registration ends here, just before the close.
  static int on_close(void* clientp, curl_socket_t s) {
    auto* self = static_cast<Multi*>(clientp);
    auto it = self->socks_.find(s);
    if (it == self->socks_.end()) return ::close(s);
    std::shared_ptr<Sock> sock = std::move(it->second);
    self->socks_.erase(it);
    sock->alive = false;
    error_code ec;
    sock->d.close(ec);
    return ec ? -1 : 0;
  }

  const Strand& strand() const noexcept { return strand_; }
  // The fork generation of the runtime this pool belongs to.
  std::uint64_t generation() const noexcept { return generation_; }

  // Runs at once when the caller is on the strand already (a server that
  // forwards through its own thread), else on the strand.
  void start(std::shared_ptr<Transfer> t) {
    asio::dispatch(strand_, [self = shared_from_this(), t = std::move(t)] {
      if (t->finished) return;  // cancelled before it started
      self->starting_ = true;
      self->run_now_ = false;
      CURLMcode rc = curl_multi_add_handle(self->multi_, t->easy);
      self->starting_ = false;
      if (rc != CURLM_OK) {
        self->fail(*t, TransportError{curl_multi_strerror(rc), false, false, std::nullopt});
        return;
      }
      t->in_multi = true;
      t->in_flight = t;
      self->in_start_ = true;
      if (std::exchange(self->run_now_, false)) {
        self->socket_action(CURL_SOCKET_TIMEOUT, 0);
      } else {
        self->arm_changed();
      }
      self->in_start_ = false;
    });
  }

  // Ends a transfer early (cancellation, a dropped stream).
  void abort(std::shared_ptr<Transfer> t, TransportError e) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t), e = std::move(e)]() mutable {
      if (t->finished) return;
      self->detach(*t);
      self->fail(*t, std::move(e));
    });
  }

  // Registers the reader's handler on the strand (where the transfer's
  // state is touched) and serves it at once if a chunk is waiting.
  void want_chunk(std::shared_ptr<Transfer> t, ChunkHandler handler, asio::cancellation_slot slot) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t), h = std::move(handler), slot]() mutable {
      h.swap(t->chunk_handler);  // never move-assign: it recurses in Boost 1.81
      t->chunk_slot = slot;
      self->serve_chunk(*t);
    });
  }

  // Called by the write callback while a stream is being read.
  void serve_chunk(Transfer& t) {
    if (!t.chunk_handler) return;
    if (!t.chunks.empty()) {
      // Everything that has arrived goes to the reader at once: a reader
      // that lags behind catches up in one hand-over instead of one per
      // piece the library delivered.
      std::string chunk = std::move(t.chunks.front());
      chunk.reserve(t.buffered);
      for (std::size_t i = 1; i < t.chunks.size(); ++i) chunk += t.chunks[i];
      t.chunks.clear();
      t.buffered -= chunk.size();
      complete(strand_, t.chunk_handler, t.chunk_slot,
               Result<std::optional<std::string>, TransportError>(std::optional<std::string>(std::move(chunk))));
      if (t.paused && t.in_multi && t.buffered < kStreamBufferLimit) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        arm_changed();
      }
      return;
    }
    if (t.error) {
      complete(strand_, t.chunk_handler, t.chunk_slot, Result<std::optional<std::string>, TransportError>(err(*t.error)));
    } else if (t.finished) {
      complete(strand_, t.chunk_handler, t.chunk_slot,
               Result<std::optional<std::string>, TransportError>(std::optional<std::string>()));
    } else if (t.paused && t.in_multi) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      arm_changed();
    }
  }

  void deliver_head(Transfer& t) {
    if (t.head_delivered) return;
    t.head_delivered = true;
    t.head_status = t.status;
    t.head_headers = t.headers;
    if (t.head_handler) complete(strand_, t.head_handler, t.head_slot, std::optional<TransportError>());
  }

 private:
  struct Sock {
    Sock(const Strand& strand, curl_socket_t s) : fd(s), d(strand) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor d;
    bool want_read = false;
    bool want_write = false;
    bool read_armed = false;
    bool write_armed = false;
    bool alive = true;
    // Its wishes changed since it was last armed.
    bool changed = false;
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      // No transfer uses the socket now, but its connection may serve the
      // next one: it stays registered until curl closes it (on_close). A
      // wait still pending ends without telling curl.
      auto it = self->socks_.find(s);
      if (it != self->socks_.end()) {
        it->second->want_read = false;
        it->second->want_write = false;
      }
      return 0;
    }
    // Nothing may unwind through curl.
    try {
      auto& sock = self->socks_[s];
      if (!sock) {
        sock = std::make_shared<Sock>(self->strand_, s);
        error_code ec;
        sock->d.assign(s, ec);
        if (ec) {
          self->socks_.erase(s);
          return -1;
        }
      }
      sock->want_read = (what & CURL_POLL_IN) != 0;
      sock->want_write = (what & CURL_POLL_OUT) != 0;
      // Armed once curl returns (arm_changed): within one call curl often
      // asks for one direction and then the other, and every wait started
      // costs a system call.
      if (!sock->changed) {
        self->changed_.push_back(sock);
        sock->changed = true;
      }
      return 0;
    } catch (const std::bad_alloc&) {
      auto it = self->socks_.find(s);
      if (it != self->socks_.end() && !it->second) self->socks_.erase(it);
      return -1;
    }
  }

  // curl moves its deadline with every transfer that starts or ends, most
  // often to a later time. The timer is not moved for that: it fires at
  // the earlier time and then waits for the rest, so that a busy pool does
  // not cancel and re-arm a timer (a system call each) per request.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (timeout_ms < 0) {
      self->due_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->due_.reset();
      if (self->starting_) {
        // A transfer being added on the strand: start() runs it next.
        self->run_now_ = true;
        return 0;
      }
      // Due at once: run it on the strand right after the current handler,
      // without a trip through the timer queue and another thread.
      asio::post(self->strand_, [w = self->weak_from_this()] {
        if (auto me = w.lock()) me->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    const auto due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    self->due_ = due;
    if (!self->armed_ || *self->armed_ > due) self->arm_timer(due);
    return 0;
  }

  void arm_timer(Clock::time_point at) {
    armed_ = at;
    const std::uint64_t round = ++timer_round_;
    timer_.expires_at(at);
    timer_.async_wait(asio::bind_executor(strand_, [w = weak_from_this(), round](error_code ec) {
      if (ec) return;
      auto me = w.lock();
      // A wait replaced by a later arm_timer may still complete.
      if (!me || round != me->timer_round_) return;
      me->armed_.reset();
      if (!me->due_) return;
      if (Clock::now() < *me->due_) {
        me->arm_timer(*me->due_);
        return;
      }
      me->due_.reset();
      me->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void forget(Sock& sock) {
    sock.alive = false;
    error_code ec;
    sock.d.cancel(ec);
    // The descriptor belongs to curl, which closes it itself.
    if (sock.d.is_open()) (void)sock.d.release();
  }

  void arm(const std::shared_ptr<Sock>& sock) {
    if (sock->want_read && !sock->read_armed) {
      sock->read_armed = true;
      sock->d.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_executor(strand_, [w = weak_from_this(), sock](error_code ec) {
                           sock->read_armed = false;
                           if (ec == asio::error::operation_aborted || !sock->alive || !sock->want_read) return;
                           if (auto me = w.lock()) {
                             me->socket_action(sock->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                             if (sock->alive) me->arm(sock);
                           }
                         }));
    }
    if (sock->want_write && !sock->write_armed) {
      sock->write_armed = true;
      sock->d.async_wait(asio::posix::descriptor_base::wait_write,
                         asio::bind_executor(strand_, [w = weak_from_this(), sock](error_code ec) {
                           sock->write_armed = false;
                           if (ec == asio::error::operation_aborted || !sock->alive || !sock->want_write) return;
                           if (auto me = w.lock()) {
                             me->socket_action(sock->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                             if (sock->alive) me->arm(sock);
                           }
                         }));
    }
  }

  void socket_action(curl_socket_t s, int ev) {
    int running = 0;
    curl_multi_socket_action(multi_, s, ev, &running);
    drain();
    arm_changed();
  }

  // After every call into curl that can tell of sockets (see on_socket).
  void arm_changed() {
    if (changed_.empty()) return;
    std::vector<std::shared_ptr<Sock>> socks;
    socks.swap(changed_);
    for (auto& sock : socks) {
      sock->changed = false;
      if (sock->alive) arm(sock);
    }
    socks.clear();
    if (changed_.empty()) changed_.swap(socks);  // keeps the capacity
  }

  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      const CURLcode rc = m->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* raw = reinterpret_cast<Transfer*>(priv);
      if (raw == nullptr || !raw->in_flight) continue;
      std::shared_ptr<Transfer> t = raw->in_flight;
      detach(*t);
      finish(*t, rc);
    }
  }

  void detach(Transfer& t) {
    if (!t.in_multi) return;
    t.in_multi = false;
    curl_multi_remove_handle(multi_, t.easy);
    // The caller holds the transfer too.
    t.in_flight.reset();
    arm_changed();
  }

  void finish(Transfer& t, CURLcode rc) {
    // A bound request stopped before following a redirect elsewhere: that
    // redirect is its answer.
    const bool stopped_at_redirect = t.halt == Transfer::Halt::left_origin && t.status != 0;
    if (rc != CURLE_OK && !stopped_at_redirect && !error_answer_kept(t)) {
      fail(t, halted_error(rc, t));
      return;
    }
    if (!t.head_complete) {
      // curl counts any header line received as an answer, also when the
      // connection closed before the head was whole.
      fail(t, TransportError{"connection closed before the end of the answer's header block", false, false,
                             t.status != 0 ? std::optional<std::uint16_t>(t.status) : std::nullopt});
      return;
    }
    t.finished = true;
    t.reusable = rc == CURLE_OK && t.mime == nullptr;
    if (!t.streaming) {
      if (t.done_handler) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        Response r;
        r.status = static_cast<std::uint16_t>(code > 0 && code < 65536 && !stopped_at_redirect ? code : t.status);
        r.headers = std::move(t.headers);
        r.body = std::move(t.body);
        if (stopped_at_redirect) {
          r.url = std::move(t.sent_to);
        } else {
          char* url = nullptr;
          curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
          if (url != nullptr) r.url = url;
        }
        // A waiter on this very thread (a server forwarding through its own
        // thread) goes on at once, saving a trip through the queue; never
        // from inside a start or another such hand-over, so that this does
        // not nest.
        const bool here = !in_start_ && !handing_over_;
        handing_over_ = true;
        complete(strand_, t.done_handler, t.done_slot, Result<Response, TransportError>(std::move(r)), here);
        handing_over_ = false;
      }
      return;
    }
    deliver_head(t);
    serve_chunk(t);
  }

  void fail(Transfer& t, TransportError e) {
    t.finished = true;
    if (!t.streaming) {
      if (t.done_handler) complete(strand_, t.done_handler, t.done_slot, Result<Response, TransportError>(err(std::move(e))));
      return;
    }
    if (!t.head_delivered) {
      t.head_delivered = true;
      if (t.head_handler) complete(strand_, t.head_handler, t.head_slot, std::optional<TransportError>(e));
    }
    t.error = std::move(e);
    serve_chunk(t);
  }

  // Handles kept for reuse: enough for the transfers a pool usually has in
  // flight at once, few enough that idle pools hold little memory.
  static constexpr std::size_t kIdleHandles = 16;

  Strand strand_;
  asio::steady_timer timer_;
  // When curl wants to be called, and when the timer fires (never later).
  std::optional<Clock::time_point> due_;
  std::optional<Clock::time_point> armed_;
  std::uint64_t timer_round_ = 0;
  // start() is adding a transfer, and curl asked to be called at once.
  bool starting_ = false;
  bool run_now_ = false;
  // start() is running curl, or a finished transfer is being handed to
  // its waiter: no waiter is run in place then (see finish).
  bool in_start_ = false;
  bool handing_over_ = false;
  std::uint64_t generation_;
  CURLM* multi_ = nullptr;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_easy_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::vector<std::shared_ptr<Sock>> changed_;
};

// The handle has left its pool by now (a transfer holds itself while its
// handle is in the pool), so it is independent of it.
BodyStream::State::~State() {
  if (easy != nullptr) {
    if (reusable && multi && multi->generation() == async_runtime::generation()) {
      multi->recycle_easy(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }
  curl_mime_free(mime);
  curl_slist_free_all(header_list);
  release_pool(std::move(multi));
}

// ---------------------------------------------------------------------------
// Client

// Drops a reference to a pool where the pool's own work runs: its last
// owner may be a caller's thread, and tearing it down there would race
// with socket handlers running on the runtime.
void release_pool(std::shared_ptr<Multi> multi) noexcept {
  if (!multi) return;
  if (multi->generation() != async_runtime::generation()) {
    async_runtime::abandon(std::move(multi));
    return;
  }
  // At once when this runs on the strand already.
  const auto strand = multi->strand();
  asio::dispatch(strand, [m = std::move(multi)] {});
}

namespace {

// Guards every client's pool slot. One lock for all clients: it is held for
// a few instructions per request, and a single lock can be kept consistent
// across fork (a thread holding it when another forks would otherwise leave
// it locked in the child forever).
std::mutex g_pool_mutex;

void register_fork_handlers() {
  static const bool done = [] {
    pthread_atfork([] { g_pool_mutex.lock(); }, [] { g_pool_mutex.unlock(); }, [] { g_pool_mutex.unlock(); });
    return true;
  }();
  (void)done;
}

}  // namespace

struct Client::Impl {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Multi> multi;  // guarded by g_pool_mutex

  // The pool lives on the process-wide runtime, whichever thread asks. A
  // pool inherited across fork belongs to the parent's runtime: it is
  // abandoned and a fresh one made for this process.
  std::shared_ptr<Multi> pool() {
    register_fork_handlers();
    auto ex = async_runtime::executor();
    const std::uint64_t gen = async_runtime::generation();
    std::lock_guard lock(g_pool_mutex);
    if (multi && multi->generation() != gen) async_runtime::abandon(std::move(multi));
    if (!multi) multi = std::make_shared<Multi>(ex, *settings, gen);
    return multi;
  }

  ~Impl() { release_pool(std::move(multi)); }
};

namespace {

size_t on_header(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  // Nothing may unwind through curl: a failed allocation ends the transfer.
  try {
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // curl hands on a status line only where a block starts: first, or
    // after the blank line of an interim answer or of a redirect it
    // follows. A line that starts so anywhere else (inside a head, among
    // the trailers) is a field line: taken for a status line it would drop
    // the fields before it, give the head a status curl never read, and
    // lift the trailer bound.
    const bool block_starts = t->status == 0 || (t->head_complete && !t->final_head);
    if (block_starts && line.substr(0, 5) == "HTTP/") {
      // A new header block: an interim answer, a redirect, or the final one.
      t->headers = HeaderMap();
      t->headers.reserve(16);
      t->block_has_location = false;
      t->head_complete = false;
      t->fold_target = false;
      auto sp = line.find(' ');
      unsigned code = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + static_cast<unsigned>(line[i] - '0');
        }
      }
      t->status = static_cast<std::uint16_t>(code);
      return len;
    }
    if (t->head_complete) {
      // Trailers after a chunked or HTTP/2 body. Nothing reads them, but
      // curl keeps them all, without the bound it sets on the head.
      t->trailer_bytes += len;
      if (t->trailer_bytes > kMaxTrailerBytes) {
        t->halt = Transfer::Halt::trailers_too_large;
        return 0;
      }
      return len;
    }
    if (line.empty()) {
      t->head_complete = true;
      const bool final_answer = t->status >= 200 && !is_followed_redirect(*t, t->status);
      t->final_head = final_answer;
      if (final_answer && !framing_usable(*t)) {
        t->halt = Transfer::Halt::bad_content_length;
        return 0;
      }
      if (t->streaming && !t->head_delivered && final_answer) t->multi->deliver_head(*t);
      return len;
    }
    // What the head holds goes on to callers that may write it into
    // another message (the gateway does): no line of it may become more
    // than one field there. A line that starts with white space continues
    // the field before it (the obsolete line folding) and is joined to its
    // value with one space; before any kept field it continues nothing and
    // is dropped. A field whose name is no token is dropped, and CR and NUL
    // inside a value (curl splits lines at LF only) become spaces.
    if (line.front() == ' ' || line.front() == '\t') {
      if (t->fold_target) {
        std::string more = " ";
        more += trim_ows(line);
        t->headers.append_to_last(field_value_text(std::move(more)));
      }
      return len;
    }
    t->fold_target = false;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return len;
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (header_name_equals(name, "location")) t->block_has_location = true;
    t->headers.add(std::string(name), field_value_text(std::string(value)));
    t->fold_target = true;
    return len;
  } catch (const std::bad_alloc&) {
    t->halt = Transfer::Halt::out_of_memory;
    return 0;
  }
}

// A body whose length is announced goes into one allocation of that size
// instead of one that doubles as it grows. False for an announced length
// past the limit (which curl refuses by itself where no error body limit
// lets it read on).
bool reserve_announced(Transfer& t) {
  curl_off_t announced = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > 0 && static_cast<std::uint64_t>(announced) > t.settings->config.max_body_size) return false;
  if (announced > 0) t.body.reserve(static_cast<std::size_t>(announced));
  return true;
}

size_t on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  try {
    if (!t->streaming) {
      if (keeps_error_body_start(*t)) {
        // Only the start, which the error quotes; the rest is never read.
        const std::size_t room = *t->error_body_limit - t->body.size();
        t->body.append(data, std::min(len, room));
        if (len < room) return len;
        t->halt = Transfer::Halt::error_body_kept;
        return 0;
      }
      if (len > t->settings->config.max_body_size - t->body.size()) {
        t->halt = Transfer::Halt::body_too_large;
        return 0;
      }
      if (t->body.empty() && !reserve_announced(*t)) {
        t->halt = Transfer::Halt::body_too_large;
        return 0;
      }
      t->body.append(data, len);
      return len;
    }
    t->multi->deliver_head(*t);
    if (t->buffered >= kStreamBufferLimit) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, len);
    t->buffered += len;
    t->multi->serve_chunk(*t);
    return len;
  } catch (const std::bad_alloc&) {
    t->halt = Transfer::Halt::out_of_memory;
    return 0;
  }
}

// For requests bound to their origin. curl calls it once connected, right
// before it sends a request, also each one after a redirect; the URL it then
// reports is the one it resolved itself, so no second reading of a Location
// can disagree with where the request is going.
int on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  try {
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr && t->bound_origin && origin_of(url) == t->bound_origin) {
      t->sent_to = url;
      return CURL_PREREQFUNC_OK;
    }
    t->halt = Transfer::Halt::left_origin;
  } catch (const std::bad_alloc&) {
    t->halt = Transfer::Halt::out_of_memory;
  }
  return CURL_PREREQFUNC_ABORT;
}

TransportError build_error(std::string text) { return TransportError{std::move(text), false, false, std::nullopt}; }


// Quotes a form field or file name the way browsers do: the quote becomes
// \" and line breaks are percent-encoded, so a name cannot end the header.
std::string quote_form_name(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  out += '"';
  return out;
}

// `line` is scratch space, kept between calls for its capacity.
Result<void, TransportError> add_header(curl_slist*& list, std::string_view name, std::string_view value,
                                        std::string& line) {
  // "Name;" sends an empty value; "Name:" would remove the field.
  line.assign(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return err(build_error("out of memory building request headers"));
  list = next;
  return {};
}

Result<void, TransportError> prepare(Transfer& t, Request& req) {
  const Settings& s = *t.settings;
  const ClientConfig& cfg = s.config;

  if (!is_token(req.method)) return err(build_error("invalid HTTP method"));
  if (req.request_target) {
    const std::string& target = *req.request_target;
    const bool clean = !target.empty() && std::all_of(target.begin(), target.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c > 0x20 && c != 0x7F;
    });
    if (!clean) return err(build_error("invalid request target"));
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_valid_header_name(name)) return err(build_error("invalid header name: " + name));
    if (!is_valid_header_value(value)) return err(build_error("invalid header value for " + name));
  }

  // URLs are read the way browsers read them (WHATWG), so that what curl
  // sees is already normalised and percent-encoded.
  auto parsed = ada::parse<ada::url_aggregator>(req.url);
  if (!parsed) return err(build_error("builder error: invalid URL"));
  std::string url(parsed->get_href());

  if (!global_init_ok()) return err(build_error("failed to initialise the HTTP library"));
  t.easy = t.multi->take_easy();
  if (t.easy == nullptr) return err(build_error("failed to create a transfer handle"));
  CURL* e = t.easy;

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (req.request_target) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, req.request_target->c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.multi.get());
  t.error_body_limit = req.error_body_limit;
  if (!t.streaming && !t.error_body_limit) {
    // curl refuses an announced length above this before reading any of it
    // (an error answer too: with an error body limit, the first write of a
    // 2xx body refuses it instead, and an error answer is read in part).
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(cfg.max_body_size, std::numeric_limits<curl_off_t>::max())));
  }
  if (req.redirects_within_origin) {
    t.bound_origin = origin_of(url);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  if (s.total_timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, *s.total_timeout_ms);
  if (s.connect_timeout_ms) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, *s.connect_timeout_ms);
  if (cfg.idle_connection_lifetime) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(cfg.idle_connection_lifetime->count()));
  }
  if (cfg.tcp_keepalive) {
    long secs = std::max<long>(1, static_cast<long>(cfg.tcp_keepalive->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, cfg.tcp_nodelay ? 1L : 0L);
  // A streamed body is handed to its reader one piece per read: larger
  // reads mean fewer hand-overs between threads for a fast stream.
  if (t.streaming) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (cfg.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, cfg.max_redirects);
  }
  if (!cfg.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (s.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file->c_str());
  if (s.ca_dir) curl_easy_setopt(e, CURLOPT_CAPATH, s.ca_dir->c_str());
  if (s.resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, s.resolve);

  // Proxies as captured when the client was built; "" turns curl's own
  // environment lookup off.
  const std::optional<std::string>* proxy = &s.proxy.all;
  std::string scheme(parsed->get_protocol());
  if (!scheme.empty()) scheme.pop_back();  // the ':'

  if (scheme == "https" && s.proxy.https) proxy = &s.proxy.https;
  if (scheme == "http" && s.proxy.http) proxy = &s.proxy.http;
  curl_easy_setopt(e, CURLOPT_PROXY, *proxy ? (*proxy)->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, s.proxy.no_proxy ? s.proxy.no_proxy->c_str() : "");

  // Method and body.
  const std::string& m = req.method;
  bool has_bytes = std::holds_alternative<std::string>(req.body);
  bool is_form = std::holds_alternative<MultipartForm>(req.body);
  t.head_only = m == "HEAD";
  if (t.head_only) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !has_bytes && !is_form) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m != "POST" || (!has_bytes && !is_form)) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (has_bytes) {
    t.request_body = std::move(std::get<std::string>(req.body));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
  } else if (is_form) {
    t.mime = curl_mime_init(e);
    if (t.mime == nullptr) return err(build_error("failed to build the multipart form"));
    for (const auto& p : std::get<MultipartForm>(req.body).parts) {
      curl_mimepart* part = curl_mime_addpart(t.mime);
      if (part == nullptr) return err(build_error("failed to build the multipart form"));
      curl_mime_data(part, p.data.data(), p.data.size());
      // The disposition is written here rather than by curl so that curl
      // does not guess a content type from the file name's extension.
      std::string disposition = "Content-Disposition: form-data; name=" + quote_form_name(p.name);
      if (p.filename) disposition += "; filename=" + quote_form_name(*p.filename);
      curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
      if (part_headers == nullptr) return err(build_error("failed to build the multipart form"));
      curl_mime_headers(part, part_headers, 1);
      if (p.content_type && is_valid_mime_type(*p.content_type)) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  // Header fields: the request's own, then defaults it does not override.
  std::string line;
  for (const auto& [name, value] : req.headers) {
    auto r = add_header(t.header_list, name, value, line);
    if (!r) return err(std::move(r).error());
  }
  for (const auto& [name, value] : cfg.default_headers) {
    if (req.headers.contains(name)) continue;
    auto r = add_header(t.header_list, name, value, line);
    if (!r) return err(std::move(r).error());
  }
  // `removal` is the field's name followed by ':'.
  auto remove_default = [&](std::string_view removal) -> Result<void, TransportError> {
    const std::string_view name = removal.substr(0, removal.size() - 1);
    if (req.headers.contains(name) || cfg.default_headers.contains(name)) return {};
    curl_slist* next = curl_slist_append(t.header_list, removal.data());
    if (next == nullptr) return err(build_error("out of memory building request headers"));
    t.header_list = next;
    return {};
  };
  // curl would otherwise label a raw body as a url-encoded form and delay
  // large bodies with "Expect: 100-continue".
  if (has_bytes || (m == "POST" && !is_form)) {
    auto r = remove_default("Content-Type:");
    if (!r) return err(std::move(r).error());
  }
  {
    auto r = remove_default("Expect:");
    if (!r) return err(std::move(r).error());
  }
  if (req.without_default_accept) {
    auto r = remove_default("Accept:");
    if (!r) return err(std::move(r).error());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

Result<std::shared_ptr<Transfer>, TransportError> make_transfer(const std::shared_ptr<const Settings>& settings,
                                                                std::shared_ptr<Multi> multi, Request& req,
                                                                bool streaming) {
  auto t = std::make_shared<Transfer>();
  t->settings = settings;
  t->streaming = streaming;
  t->multi = std::move(multi);
  auto r = prepare(*t, req);
  if (!r) return err(std::move(r).error());
  if (!t->multi->usable()) return err(build_error("failed to create the connection pool"));
  return t;
}

// Lets a cancellation of the awaiting operation abort the transfer; `keep`
// holds the slot so that completion can clear it. The handler must already
// be type-erased: wrapping installs the wrapper's own cancellation state in
// the slot, which would replace anything assigned before.
template <class Handler>
void abort_on_cancel(const std::shared_ptr<Transfer>& t, Handler& handler, asio::cancellation_slot& keep) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  std::weak_ptr<Transfer> w = t;
  slot.assign([w](asio::cancellation_type) {
    if (auto tt = w.lock()) tt->multi->abort(tt, build_error("operation canceled"));
  });
  keep = slot;
}

}  // namespace

Result<Client, TransportError> Client::create(ClientConfig config) {
  for (const auto& [name, value] : config.default_headers) {
    if (!is_valid_header_name(name)) return err(build_error("invalid default header name: " + name));
    if (!is_valid_header_value(value)) return err(build_error("invalid default header value for " + name));
  }
  auto s = std::make_shared<Settings>();
  if (config.total_timeout) s->total_timeout_ms = clamp_ms(*config.total_timeout);
  if (config.connect_timeout) s->connect_timeout_ms = clamp_ms(*config.connect_timeout);
  if (config.proxy_from_environment) {
    auto lock = env::lock();
    // Only the lower-case http_proxy: a CGI request can set HTTP_PROXY.
    s->proxy.http = env_nonempty({"http_proxy"});
    s->proxy.https = env_nonempty({"https_proxy", "HTTPS_PROXY"});
    s->proxy.all = env_nonempty({"all_proxy", "ALL_PROXY"});
    s->proxy.no_proxy = env_nonempty({"no_proxy", "NO_PROXY"});
  }
  // OpenSSL's own trust-store overrides, which curl does not read.
  s->ca_file = env::get_nonblank("SSL_CERT_FILE");
  s->ca_dir = env::get_nonblank("SSL_CERT_DIR");
  for (const auto& pin : config.pinned_hosts) {
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":" + pin.address;
    curl_slist* next = curl_slist_append(s->resolve, entry.c_str());
    if (next == nullptr) return err(build_error("out of memory building host pins"));
    s->resolve = next;
  }
  s->config = std::move(config);
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(s);
  return Client(std::move(impl));
}

// The initiation lambdas below capture a raw pointer and re-acquire the
// shared state inside: g++ 12 releases an owning capture of a lambda
// temporary inside a co_await expression one time too many.
asio::awaitable<Result<Response, TransportError>> Client::send(Request request) const {
  auto made = make_transfer(impl_->settings, impl_->pool(), request, false);
  if (!made) co_return err(std::move(made).error());
  std::shared_ptr<Transfer> t = std::move(made).value();

  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response, TransportError>)>(
      [raw = t.get()](auto handler) {
        std::shared_ptr<Transfer> t = raw->shared_from_this();
        ResponseHandler(std::move(handler)).swap(t->done_handler);  // never move-assign: it recurses in Boost 1.81
        abort_on_cancel(t, t->done_handler, t->done_slot);
        t->multi->start(t);
      },
      asio::use_awaitable);
}

asio::awaitable<Result<BodyStream, TransportError>> Client::open(Request request) const {
  auto made = make_transfer(impl_->settings, impl_->pool(), request, true);
  if (!made) co_return err(std::move(made).error());
  std::shared_ptr<Transfer> t = std::move(made).value();

  // Owning the stream from here on means an abandoned open aborts the transfer.
  BodyStream stream(t);
  std::optional<TransportError> failed =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<TransportError>)>(
          [raw = t.get()](auto handler) {
            std::shared_ptr<Transfer> t = raw->shared_from_this();
            HeadHandler(std::move(handler)).swap(t->head_handler);  // never move-assign: it recurses in Boost 1.81
            abort_on_cancel(t, t->head_handler, t->head_slot);
            t->multi->start(t);
          },
          asio::use_awaitable);
  if (failed) co_return err(std::move(*failed));
  co_return std::move(stream);
}

// ---------------------------------------------------------------------------
// BodyStream

BodyStream::BodyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    BodyStream dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

BodyStream::~BodyStream() {
  if (!state_ || !state_->multi) return;
  if (state_->multi->generation() != async_runtime::generation()) {
    // A transfer of the parent process: its handle belongs to the parent's
    // pool, which is never touched here.
    async_runtime::abandon(std::move(state_));
    return;
  }
  state_->multi->abort(state_, build_error("body stream dropped"));
}

std::uint16_t BodyStream::status() const noexcept { return state_ ? state_->head_status : 0; }

asio::any_io_executor BodyStream::executor() const noexcept {
  if (!state_ || !state_->multi) return {};
  return state_->multi->strand();
}

const HeaderMap& BodyStream::headers() const noexcept {
  static const HeaderMap empty;
  return state_ ? state_->head_headers : empty;
}

bool BodyStream::ready() const noexcept {
  if (!state_) return true;  // next_chunk fails at once
  return !state_->chunks.empty() || state_->error || state_->finished;
}

asio::awaitable<Result<std::optional<std::string>, TransportError>> BodyStream::next_chunk() {
  if (!state_) co_return err(build_error("body stream moved from"));
  std::shared_ptr<State> t = state_;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(Result<std::optional<std::string>, TransportError>)>(
      [raw = t.get()](auto handler) {
        std::shared_ptr<Transfer> t = raw->shared_from_this();
        ChunkHandler wrapped(std::move(handler));
        asio::cancellation_slot slot;
        abort_on_cancel(t, wrapped, slot);
        t->multi->want_chunk(t, std::move(wrapped), slot);
      },
      asio::use_awaitable);
}

asio::awaitable<Result<std::string, TransportError>> BodyStream::read_to_end(std::size_t max_bytes) {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return err(std::move(chunk).error());
    if (!*chunk) co_return out;
    if ((*chunk)->size() > max_bytes - out.size()) {
      co_return err(build_error("answer body larger than " + std::to_string(max_bytes) + " bytes"));
    }
    out += **chunk;
  }
}

asio::awaitable<Result<std::string, TransportError>> BodyStream::read_prefix(std::size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return err(std::move(chunk).error());
    if (!*chunk) break;
    out.append(**chunk, 0, max_bytes - out.size());
  }
  co_return out;
}

asio::awaitable<Result<void, TransportError>> BodyStream::skip_to_end() {
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return err(std::move(chunk).error());
    if (!*chunk) co_return Result<void, TransportError>{};
  }
}

// ---------------------------------------------------------------------------
// Status texts

const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status) {
  const char* phrase = reason_phrase(status);
  char code[8];
  std::snprintf(code, sizeof code, "%03u", static_cast<unsigned>(status));
  return std::string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace http_engine
