/*
 * Polls one job's status, events, metrics and timeline over HTTP and dispatches what it reads to
 * handlers. Each poll creates a client and asks sendable_paths which paths it may send, dropping a
 * primary path built from a refused job id. It tries those paths in order through
 * fetch_with_fallback until one answers other than 404, then turns the answer's array into
 * messages that pass the config's filters. dispatch_message is the single gate to the handlers and
 * de-duplicates through RecentKeys. stream_until_terminal repeats rounds with a timer between
 * them, and last_event_seq_ carries over from one event read to the next.
 */
#include "streaming/streamer.hpp"

#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/jobs.hpp"
#include "json_members.hpp"
#include "polling.hpp"

namespace streaming {

namespace asio = boost::asio;

// The key is copied into the set and then moved into the queue, which keeps insertion order for
// eviction. With capacity 2, inserting a, b, c forgets a, so a later a is accepted again; with
// capacity 0 nothing is remembered and every key is accepted.
bool RecentKeys::insert(std::string key) {
  if (set_.find(key) != set_.end()) return false;
  set_.insert(key);
  order_.push_back(std::move(key));
  if (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

namespace {

using json_members::i64_member;
using json_members::member;
using json_members::string_member;

// The first of `keys` whose member is an array.
const Json::array_t* array_member(const Json& v, std::initializer_list<std::string_view> keys) {
  // Keys are checked in the given order and the first array wins, so a metrics answer with both
  // "points" and "metrics" arrays yields "points". A bare array answer is taken whole; anything
  // else gives null, which callers treat as nothing to read.
  for (std::string_view k : keys) {
    const Json* m = member(v, k);
    if (m && m->is_array()) return &m->get_ref<const Json::array_t&>();
  }
  return v.is_array() ? &v.get_ref<const Json::array_t&>() : nullptr;
}

// A 404 may arrive in either error form, and only that status lets fetch_with_fallback move on to
// the next path.
bool is_not_found(const http::HttpError& e) {
  if (const auto* d = e.as_response()) return d->status == 404;
  if (const auto* t = e.as_request()) return t->status == 404;
  return false;
}

// Each stream's primary path and its whole list, by StreamType value.
struct StreamPaths {
  std::optional<std::string> StreamEndpoints::*primary;
  std::vector<std::string> (StreamEndpoints::*all)() const;
};
constexpr StreamPaths kStreamPaths[] = {
    {&StreamEndpoints::status, &StreamEndpoints::all_status_endpoints},
    {&StreamEndpoints::events, &StreamEndpoints::all_event_endpoints},
    {&StreamEndpoints::metrics, &StreamEndpoints::all_metric_endpoints},
    {&StreamEndpoints::timeline, &StreamEndpoints::all_timeline_endpoints},
};
static_assert(StreamType::Status == 0 && StreamType::Events == 1 && StreamType::Metrics == 2 &&
              StreamType::Timeline == 3);

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

JobStreamer::JobStreamer(std::string_view base_url, std::string api_key, std::string job_id)
    : api_key_(std::move(api_key)),
      job_id_(std::move(job_id)),
      endpoints_(StreamEndpoints::learning(job_id_)),
      config_(StreamConfig::defaults()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

// Replaces the whole set, including its refused_job_id; job_id_, which names the messages, and
// last_event_seq_ stay as they were.
JobStreamer& JobStreamer::with_endpoints(StreamEndpoints endpoints) {
  endpoints_ = std::move(endpoints);
  return *this;
}

JobStreamer& JobStreamer::with_config(StreamConfig config) {
  config_ = std::move(config);
  return *this;
}

JobStreamer& JobStreamer::add_handler(std::shared_ptr<StreamHandler> handler) {
  handlers_.push_back(std::move(handler));
  return *this;
}

CoreResult<http::HttpClient> JobStreamer::create_client() const {
  auto client = http::HttpClient::create(base_url_, api_key_, kRequestTimeoutSecs);
  if (!client) return err(CoreError::internal("Failed to create HTTP client: " + client.error().display()));
  return std::move(client).value();
}

CoreResult<std::vector<std::string>> JobStreamer::sendable_paths(StreamType stream,
                                                                 OnlyRefusedPath only_refused) const {
  // The primary path, when present, is the first element the all_ accessors return, so erasing the
  // front removes exactly that path. With a refused id and status fallbacks ["/x"] the result is
  // ["/x"]. With no fallbacks it is an error under Fails and an empty list under YieldsNothing,
  // which fetch_with_fallback answers with none.
  const StreamPaths& of = kStreamPaths[stream.value()];
  std::vector<std::string> paths = (endpoints_.*of.all)();
  // Only the primary path is built from the job id; the fallbacks are the
  // caller's own and are sent whatever the id.
  if ((endpoints_.*of.primary).has_value() && endpoints_.refused_job_id) {
    paths.erase(paths.begin());
    if (paths.empty() && only_refused == OnlyRefusedPath::Fails) {
      return err(api::jobs::invalid_job_id(*endpoints_.refused_job_id));
    }
  }
  return paths;
}

asio::awaitable<CoreResult<std::optional<Json>>> JobStreamer::fetch_with_fallback(
    const http::HttpClient& client, std::vector<std::string> paths) const {
  // Only a 404 moves on to the next path; any other error ends the whole fetch at once, without
  // trying later paths. An empty list gives none without any request.
  for (const std::string& path : paths) {
    auto answer = co_await client.get_json(path);
    if (answer) co_return std::optional<Json>(std::move(answer).value());
    if (is_not_found(answer.error())) continue;
    co_return err(http::to_core_error(std::move(answer).error()));
  }
  co_return std::optional<Json>();
}

void JobStreamer::dispatch_message(const StreamMessage& message) {
  // The key is taken before any handler is asked, so a message that no handler accepts still
  // counts as seen and a repeat of it is dropped.
  if (config_.deduplicate && !seen_message_keys_.insert(message.key())) return;
  for (const auto& h : handlers_) {
    if (h->should_handle(message)) h->handle(message);
  }
}

void JobStreamer::dispatch_status(const Json& status) {
  dispatch_message(StreamMessage::plain(StreamType::Status, job_id_, status));
}

asio::awaitable<CoreResult<std::optional<Json>>> JobStreamer::poll_status() {
  auto client = create_client();
  if (!client) co_return err(std::move(client).error());
  auto paths = sendable_paths(StreamType::Status, OnlyRefusedPath::Fails);
  if (!paths) co_return err(std::move(paths).error());
  auto status = co_await fetch_with_fallback(*client, std::move(paths).value());
  if (!status) co_return err(std::move(status).error());
  // The status is dispatched before it is returned, so handlers see every answered status, the
  // terminal one included.
  if (*status) dispatch_status(**status);
  co_return std::move(status).value();
}

asio::awaitable<CoreResult<std::vector<StreamMessage>>> JobStreamer::poll_events() {
  return read_events(OnlyRefusedPath::Fails);
}

asio::awaitable<CoreResult<std::vector<StreamMessage>>> JobStreamer::read_events(OnlyRefusedPath only_refused) {
  std::vector<StreamMessage> out;
  if (!config_.is_stream_enabled(StreamType::Events)) co_return out;
  auto client = create_client();
  if (!client) co_return err(std::move(client).error());
  auto sendable = sendable_paths(StreamType::Events, only_refused);
  if (!sendable) co_return err(std::move(sendable).error());
  std::vector<std::string> paths = std::move(sendable).value();
  // Each path asks only for events after the highest seq seen: with a last seq of 41, "/a/events"
  // becomes "/a/events?since_seq=41" and "/a?x=1" becomes "/a?x=1&since_seq=41".
  if (last_event_seq_) {
    for (std::string& p : paths) {
      p += p.find('?') == std::string::npos ? "?since_seq=" : "&since_seq=";
      p += std::to_string(*last_event_seq_);
    }
  }
  auto answer = co_await fetch_with_fallback(*client, std::move(paths));
  if (!answer) co_return err(std::move(answer).error());
  if (!*answer) co_return out;
  const Json::array_t* events = array_member(**answer, {"events"});
  if (events == nullptr) co_return out;
  for (const Json& event : *events) {
    // Filtered-out events are skipped before their seq is read, so they neither advance
    // last_event_seq_ nor count toward the per-poll cap.
    if (!config_.should_include_event(event)) continue;
    const std::optional<std::int64_t> seq = i64_member(event, "seq");
    StreamMessage m = StreamMessage::event(job_id_, event, seq.value_or(0));
    // last_event_seq_ only grows: an event with seq 7 after one with 9 leaves it at 9, and an
    // event without a seq is sent as seq 0 and leaves it unchanged.
    if (seq && (!last_event_seq_ || *seq > *last_event_seq_)) last_event_seq_ = seq;
    dispatch_message(m);
    out.push_back(std::move(m));
    // The cap is checked after the message is dispatched and stored, so a cap of 3 yields exactly
    // three messages and the rest of this answer is not read.
    if (config_.max_events_per_poll && out.size() >= *config_.max_events_per_poll) break;
  }
  co_return out;
}

asio::awaitable<CoreResult<std::vector<StreamMessage>>> JobStreamer::poll_metrics() {
  return read_metrics(OnlyRefusedPath::Fails);
}

asio::awaitable<CoreResult<std::vector<StreamMessage>>> JobStreamer::read_metrics(OnlyRefusedPath only_refused) {
  std::vector<StreamMessage> out;
  if (!config_.is_stream_enabled(StreamType::Metrics)) co_return out;
  auto client = create_client();
  if (!client) co_return err(std::move(client).error());
  auto paths = sendable_paths(StreamType::Metrics, only_refused);
  if (!paths) co_return err(std::move(paths).error());
  auto answer = co_await fetch_with_fallback(*client, std::move(paths).value());
  if (!answer) co_return err(std::move(answer).error());
  if (!*answer) co_return out;
  const Json::array_t* points = array_member(**answer, {"points", "metrics"});
  if (points == nullptr) co_return out;
  for (const Json& point : *points) {
    if (!config_.should_include_metric(point)) continue;
    StreamMessage m = StreamMessage::plain(StreamType::Metrics, job_id_, point);
    m.step = i64_member(point, "step").value_or(0);
    dispatch_message(m);
    out.push_back(std::move(m));
  }
  co_return out;
}

// Unlike the other reads it does not check whether its stream is enabled; stream_until_terminal
// checks that before calling it.
asio::awaitable<CoreResult<void>> JobStreamer::poll_timeline() {
  auto client = create_client();
  if (!client) co_return err(std::move(client).error());
  // Read only within the rounds of stream_until_terminal.
  auto paths = sendable_paths(StreamType::Timeline, OnlyRefusedPath::YieldsNothing);
  if (!paths) co_return err(std::move(paths).error());
  auto answer = co_await fetch_with_fallback(*client, std::move(paths).value());
  if (!answer) co_return err(std::move(answer).error());
  if (!*answer) co_return CoreResult<void>();
  const Json::array_t* entries = array_member(**answer, {"events", "timeline"});
  if (entries == nullptr) co_return CoreResult<void>();
  for (const Json& entry : *entries) {
    if (!config_.should_include_timeline(entry)) continue;
    const std::string* phase = string_member(entry, "phase");
    const std::string* owner = string_member(entry, "job_id");
    // The entry's own "job_id", when it is a string, names the message, otherwise the streamer's
    // id does; a missing phase becomes an empty text.
    dispatch_message(StreamMessage::timeline(owner ? *owner : job_id_, phase ? *phase : std::string(), entry));
  }
  co_return CoreResult<void>();
}

bool JobStreamer::is_terminal(const Json& status) {
  // A missing or non-string "status" is never terminal, and matching is case-sensitive, so
  // "Failed" keeps the stream going.
  const std::string* s = string_member(status, "status");
  if (s == nullptr) return false;
  const std::string& v = *s;
  for (std::string_view word : {"succeeded", "completed", "failed", "error", "cancelled", "canceled", "paused"}) {
    if (v == word) return true;
  }
  return false;
}

asio::awaitable<CoreResult<Json>> JobStreamer::stream_until_terminal() {
  // The interval is checked first, so a bad interval fails before any request or handler call;
  // on_start runs only after the status-path check also passes.
  const auto interval = polling::wait_from_seconds(config_.poll_interval_secs);
  if (!interval) {
    co_return err(CoreError::invalid_input(fmt::format(
        "poll interval {} cannot be waited: it must be a finite, non-negative number of seconds",
        config_.poll_interval_secs)));
  }
  // Without any status path that may be sent no round could ever see the
  // end: refused before the first one rather than after
  // kMaxRoundsWithoutStatus of them (or, when the only one is built from a
  // job id that names no job, with that id's error).
  auto status_paths = sendable_paths(StreamType::Status, OnlyRefusedPath::Fails);
  if (!status_paths) co_return err(std::move(status_paths).error());
  if (status_paths->empty()) {
    co_return err(CoreError::invalid_input(fmt::format("job {} has no status path", job_id_)));
  }
  for (const auto& h : handlers_) h->on_start(job_id_);
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // Counts consecutive rounds in which every status path answered 404, and any answered status
  // resets it. The bound of 10 fails in the tenth such round, after nine waits and before that
  // round's other reads.
  std::uint32_t rounds_without_status = 0;
  for (;;) {
    auto status = co_await poll_status();
    if (!status) co_return err(std::move(status).error());
    if (!*status) {
      // Every status path answered 404: the round goes on as any other, up
      // to the bound.
      if (++rounds_without_status >= kMaxRoundsWithoutStatus) {
        co_return err(CoreError::invalid_input(
            fmt::format("no status path of job {} answered in {} rounds in a row (404 from {})", job_id_,
                        rounds_without_status, join(*status_paths))));
      }
    } else {
      rounds_without_status = 0;
      if (is_terminal(**status)) {
        // is_terminal has just matched this member as a string, so this reads the same word. Each
        // handler gets on_complete and then flush before the next handler is called, and the
        // events, metrics and timeline of this final round are not read.
        const std::string word = (**status)["status"].get<std::string>();
        for (const auto& h : handlers_) {
          h->on_complete(job_id_, word);
          h->flush();
        }
        co_return std::move(**status);
      }
    }
    // Any failed read ends the stream with its error, while a stream whose only path is a refused
    // primary yields nothing instead.
    if (auto events = co_await read_events(OnlyRefusedPath::YieldsNothing); !events) {
      co_return err(std::move(events).error());
    }
    if (auto metrics = co_await read_metrics(OnlyRefusedPath::YieldsNothing); !metrics) {
      co_return err(std::move(metrics).error());
    }
    if (config_.is_stream_enabled(StreamType::Timeline)) {
      if (auto timeline = co_await poll_timeline(); !timeline) co_return err(std::move(timeline).error());
    }
    // The wait comes after each non-terminal round, so the first round runs at once.
    timer.expires_after(*interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace streaming
