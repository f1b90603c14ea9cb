#include "py_sse.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "async_runtime.hpp"
#include "frame/json_bridge.hpp"
#include "frame/runtime.hpp"
#include "json_text.hpp"
#include "polling.hpp"
#include "sse.hpp"
#include "text.hpp"

namespace py_sse {

namespace asio = boost::asio;
using frame::PyErrSet;
using frame::Ref;

// What the read-ahead task hands to __next__: an event's data, an error to
// raise, or the end of the iteration. The data is parsed by __next__,
// straight into Python objects: building a JSON value on the reading thread
// first would cost more than the Python objects themselves.
struct QueuedItem {
  enum class Kind : std::uint8_t { Event, Error, End };
  Kind kind = Kind::End;
  std::string data;
  std::optional<CoreError> error;
};

// Shared by the Python object and the read-ahead task. `stream` belongs to
// the task while `reading` is true, otherwise to whoever holds `mutex`.
struct StreamState {
  explicit StreamState(sse::EventStream s) : stream(std::move(s)), strand(stream->executor()) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<QueuedItem> queue;
  std::size_t queued_bytes = 0;
  bool reading = false;
  bool ended = false;   // the end is queued (or the stream is gone)
  bool closed = false;  // the Python object is gone
  std::optional<sse::EventStream> stream;
  // The connection's own strand: the task runs where the body arrives.
  asio::any_io_executor strand;
  // Emitted on the strand only, while a task runs.
  asio::cancellation_signal cancel;
  std::uint64_t generation = async_runtime::generation();
};

namespace {

// Read-ahead bounds: the task parks when either is reached and __next__
// wakes it again below half of them. The stream's batches are small (a
// bounded slice of the body each), so the queue passes them by one batch
// at most.
constexpr std::size_t kMaxQueuedItems = 1024;
constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;

bool below_low_water(const StreamState& st) {
  return st.queue.size() < kMaxQueuedItems / 2 && st.queued_bytes < kMaxQueuedBytes / 2;
}

// The queued form of one stream item ("[DONE]": the end).
QueuedItem queued_form(sse::SseItem item) {
  QueuedItem q;
  if (!item) {
    q.kind = QueuedItem::Kind::Error;
    q.error = std::move(item).error();
    return q;
  }
  std::string& data = item.value().data;
  if (text::trim(data) == "[DONE]") return q;
  q.kind = QueuedItem::Kind::Event;
  q.data = std::move(data);
  return q;
}

// Queues the items of one batch (none: the end of the stream) under one
// lock with one wake-up, so that a fast consumer is not woken for every
// event; `scratch` is kept between calls for its capacity. False when the
// reading stops: the end is queued, the queue is full, or Python has let go
// of the stream. Runs where the stream's work runs, which owns `stream`
// while `reading` is set.
bool hand_over(StreamState& st, std::optional<std::vector<sse::SseItem>> batch, std::vector<QueuedItem>& scratch) {
  scratch.clear();
  bool end = false;
  if (!batch) {
    scratch.emplace_back();  // the end of the stream
    end = true;
  } else {
    for (sse::SseItem& item : *batch) {
      scratch.push_back(queued_form(std::move(item)));
      end = scratch.back().kind == QueuedItem::Kind::End;
      if (end) break;  // what follows the end marker is never read
    }
  }
  if (scratch.empty()) return true;
  std::optional<sse::EventStream> finished;  // dropped after the lock is released
  bool keep_reading = true;
  {
    std::lock_guard lock(st.mutex);
    if (st.closed) {
      finished = std::move(st.stream);
      st.stream.reset();
      st.reading = false;
      return false;
    }
    for (QueuedItem& q : scratch) {
      st.queued_bytes += q.data.size();
      st.queue.push_back(std::move(q));
    }
    if (end) {
      st.ended = true;
      finished = std::move(st.stream);
      st.stream.reset();
    }
    if (end || st.queue.size() >= kMaxQueuedItems || st.queued_bytes >= kMaxQueuedBytes) {
      st.reading = false;
      keep_reading = false;
    }
  }
  st.ready.notify_all();
  return keep_reading;
}

asio::awaitable<void> read_ahead(std::shared_ptr<StreamState> st) {
  std::vector<QueuedItem> scratch;
  for (;;) {
    std::optional<std::vector<sse::SseItem>> batch = co_await st->stream->next_batch();
    if (!hand_over(*st, std::move(batch), scratch)) co_return;
  }
}

void spawn_on_strand(const std::shared_ptr<StreamState>& st) {
  asio::co_spawn(st->strand, read_ahead(st),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                   if (!e) return;
                   // Cancelled, or a broken invariant: the stream cannot go on.
                   {
                     std::lock_guard lock(st->mutex);
                     st->reading = false;
                     if (!st->closed && !st->ended) {
                       QueuedItem q;
                       q.kind = QueuedItem::Kind::Error;
                       q.error = CoreError::protocol("Transport error: the event stream was stopped");
                       st->queue.push_back(std::move(q));
                       st->queue.push_back(QueuedItem{});
                       st->ended = true;
                     }
                   }
                   st->ready.notify_all();
                 }));
}

// Starts the task; the caller has set `reading` under the lock. The
// cancellation slot is bound on the strand, where it is also emitted.
void start_reader(const std::shared_ptr<StreamState>& st) {
  asio::post(st->strand, [st] { spawn_on_strand(st); });
}

// Closes a stream that Python no longer holds: the read-ahead task is
// cancelled (it drops the stream on its own thread) or, when parked, the
// stream is dropped here.
void close_stream(std::shared_ptr<StreamState> st) noexcept {
  if (!st) return;
  if (st->generation != async_runtime::generation()) {
    // Inherited across fork: its lock and task belong to the parent.
    async_runtime::abandon(std::move(st));
    return;
  }
  std::optional<sse::EventStream> idle;
  bool task_running = false;
  {
    std::lock_guard lock(st->mutex);
    st->closed = true;
    task_running = st->reading;
    if (!task_running) {
      idle = std::move(st->stream);
      st->stream.reset();
    }
  }
  if (task_running) {
    try {
      asio::post(st->strand, [st] { st->cancel.emit(asio::cancellation_type::terminal); });
    } catch (...) {
      // Without the cancellation the task ends at the stream's next item.
    }
  }
}

// The iterator is made where the stream opens: one dropped on its way to
// Python (an open interrupted by a signal) closes its stream.
using Opened = CoreResult<SseEventIteratorPy>;

// Sends the request where the stream's connection work runs and starts
// reading there as soon as the answer's head is in: the events that came
// with the head are queued before the caller is woken, so the first
// __next__ (for a short stream, every one) finds them there instead of
// waking that thread and waiting for it once more. (An optional, since
// co_spawn wants a result it can make empty.)
asio::awaitable<std::optional<Opened>> open_and_read(std::string url, std::string method,
                                                     http_engine::HeaderMap headers,
                                                     std::optional<nlohmann::json> body,
                                                     std::optional<std::chrono::nanoseconds> timeout) {
  auto opened = co_await sse::stream_sse_request(std::move(url), std::move(method), std::move(headers),
                                                 std::move(body), timeout);
  if (!opened) co_return Opened(err(std::move(opened).error()));
  auto st = std::make_shared<StreamState>(std::move(opened).value());
  st->reading = true;  // nobody else sees it yet
  // What has arrived is decoded here, before the caller (who holds the
  // interpreter lock meanwhile) is woken: everything the connection has
  // delivered so far (one chunk, decoded in batches up to the read-ahead
  // bounds), and the end of a body that is already whole. The task reads
  // the rest.
  constexpr int kChunksBeforeWaking = 2;
  int chunks = 0;
  bool more = true;
  std::vector<QueuedItem> scratch;
  while (more && st->stream->ready()) {
    if (!st->stream->holds_undecoded() && chunks++ == kChunksBeforeWaking) break;
    std::optional<std::vector<sse::SseItem>> batch = co_await st->stream->next_batch();
    more = hand_over(*st, std::move(batch), scratch);
  }
  if (more) spawn_on_strand(st);
  co_return Opened(SseEventIteratorPy(std::move(st)));
}

asio::awaitable<Opened> open_stream(std::string url, std::string method, http_engine::HeaderMap headers,
                                    std::optional<nlohmann::json> body,
                                    std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<Opened> opened = co_await asio::co_spawn(
      sse::stream_executor(),
      open_and_read(std::move(url), std::move(method), std::move(headers), std::move(body), timeout),
      asio::use_awaitable);
  co_return std::move(*opened);
}

[[noreturn]] void raise_foreign_process() {
  frame::raise(PyExc_ValueError, "the event stream was opened by another process; open a new one here");
}

// The next item for __next__, waiting for the read-ahead task with the
// interpreter lock released while none is queued. Items already read ahead
// are taken without a wait and without waking anyone.
QueuedItem take_item(const std::shared_ptr<StreamState>& st) {
  QueuedItem item;
  bool restart = false;
  {
    // Nobody holds this lock while waiting for the interpreter lock, so
    // taking it here with the interpreter lock held cannot deadlock.
    std::unique_lock lock(st->mutex);
    for (;;) {
      if (!st->queue.empty()) {
        item = std::move(st->queue.front());
        st->queue.pop_front();
        st->queued_bytes -= item.data.size();
        if (!st->reading && !st->ended && below_low_water(*st)) restart = st->reading = true;
        break;
      }
      if (st->ended) break;  // the end, for this and every later call
      if (!st->reading) {
        st->reading = true;
        lock.unlock();
        start_reader(st);
        lock.lock();
        continue;
      }
      // A signal that raises ends the wait here; the task keeps its read
      // and queues the item for the next call.
      runtime::wait_until(st->ready, lock, [&] { return !st->queue.empty() || st->ended; }, true);
    }
  }
  if (restart) start_reader(st);
  return item;
}

// __next__; the frame's slot wrapper has refused an object that was never
// made by stream_sse_events.
PyObject* next_item(SseEventIteratorPy& self) {
  if (!self.state) return nullptr;  // ended: StopIteration
  std::shared_ptr<StreamState> st = self.state;  // kept for the whole call
  if (st->generation != async_runtime::generation()) raise_foreign_process();

  for (;;) {
    QueuedItem item = take_item(st);
    if (item.kind == QueuedItem::Kind::Error) frame::raise_core_err(*item.error);
    if (item.kind == QueuedItem::Kind::End) break;
    // Events whose data is no JSON object are skipped.
    json_text::ReadError error;
    PyObject* value = json_bridge::text_to_pyobject(item.data, error);
    if (value == nullptr) {
      if (error.message.empty()) throw PyErrSet{};  // a Python failure (memory), not the text
      continue;
    }
    if (PyDict_Check(value)) return value;
    Py_DECREF(value);
  }
  // Ended for good: later calls end at once.
  if (self.state == st) self.state.reset();
  return nullptr;
}

constexpr frame::Slot<SseEventIteratorPy> kNext{Py_tp_iternext, "SseEventIterator.__next__", frame::Access::Shared,
                                                &next_item};

std::optional<std::chrono::nanoseconds> timeout_arg(const frame::Args& a, std::size_t i) {
  const auto secs = frame::opt_f64_arg(a, i);
  if (!secs) return std::nullopt;
  const auto wait = polling::wait_from_seconds(*secs);
  if (!wait) {
    frame::raise(PyExc_ValueError,
                 fmt::format("timeout must be a finite, non-negative number of seconds, got {}", *secs));
  }
  return wait;
}

std::string utf8(PyObject* text) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text, &n);
  if (p == nullptr) throw PyErrSet{};
  return std::string(p, static_cast<std::size_t>(n));
}

// The caller's headers: str keys, values as str() of anything, names that
// are tokens (sent in lower case; a later entry replaces an earlier one of
// the same name), values without control bytes other than tab.
http_engine::HeaderMap headers_arg(PyObject* headers) {
  http_engine::HeaderMap out;
  if (headers == Py_None) return out;
  if (!PyDict_Check(headers)) frame::raise(PyExc_ValueError, "headers must be a dict");
  Ref items = frame::check_ref(PyDict_Items(headers));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(key)) {
      const char* full = Py_TYPE(key)->tp_name;
      const char* dot = std::strrchr(full, '.');
      frame::raise(PyExc_TypeError,
                   fmt::format("'{}' object cannot be converted to 'PyString'", dot ? dot + 1 : full));
    }
    std::string name = utf8(key);
    Ref value_text = PyUnicode_Check(value) ? Ref::borrow(value) : frame::check_ref(PyObject_Str(value));
    std::string text = utf8(value_text.get());
    if (!http_engine::is_valid_header_name(name)) frame::raise(PyExc_ValueError, "invalid header name: " + name);
    if (!http_engine::is_valid_header_value(text)) frame::raise(PyExc_ValueError, "invalid header value for " + name);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.set(std::move(name), std::move(text));
  }
  return out;
}

}  // namespace

SseEventIteratorPy::~SseEventIteratorPy() { close_stream(std::move(state)); }

std::vector<PyType_Slot> SseEventIteratorPy::slots() {
  return {{Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
          frame::slot<kNext>()};
}

PyObject* stream_sse_events(frame::Args& a) {
  std::string url(frame::str_arg(a, 0));
  const std::string method(frame::str_arg(a, 2));
  const auto timeout_secs = frame::opt_f64_arg(a, 4);
  http_engine::HeaderMap headers = headers_arg(a[1]);
  if (!sse::is_valid_method(method)) frame::raise(PyExc_ValueError, "invalid HTTP method");
  std::optional<nlohmann::json> body;
  if (a[3] != Py_None) {
    nlohmann::json v;
    if (!json_bridge::from_python_direct(a[3], v)) throw PyErrSet{};
    body = std::move(v);
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (timeout_secs) timeout = timeout_arg(a, 4);

  return frame::wrap(frame::unwrap(
      runtime::block_on(open_stream(std::move(url), method, std::move(headers), std::move(body), timeout))));
}

}  // namespace py_sse
