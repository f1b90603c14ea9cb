// JobStreamer follows one job on the backend by polling its status, events,
// metric points and timeline from the paths of a StreamEndpoints set
// (trying fallbacks on 404), filters what it reads with a StreamConfig,
// remembers the highest event sequence number so that the next events poll
// asks only for newer events, and hands every message, de-duplicated, to
// its handlers. Each poll builds its own HTTP client.
//
// A streamer is used by one operation at a time; its operations borrow it
// for their whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "http.hpp"
#include "streaming/config.hpp"
#include "streaming/endpoints.hpp"
#include "streaming/handler.hpp"
#include "streaming/types.hpp"

namespace streaming {

// The keys of the messages already dispatched, the most recent ones only:
// status and timeline keys carry a time stamp and so grow by one every
// round, which must not grow memory without bound over a long run.
class RecentKeys {
 public:
  explicit RecentKeys(std::size_t capacity) : capacity_(capacity) {}
  // False when the key is among the remembered ones; otherwise remembers it
  // (forgetting the oldest beyond the capacity) and returns true.
  bool insert(std::string key);
  std::size_t size() const noexcept { return set_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

class JobStreamer {
 public:
  static constexpr std::uint64_t kRequestTimeoutSecs = 60;
  static constexpr std::size_t kRememberedKeys = 8192;
  // Rounds in a row in which no status path answers before
  // stream_until_terminal gives up: a status route may appear only some time
  // after the job (it is retried, interval by interval), but one that never
  // answers must not keep the caller forever. Ten, as the job poller allows
  // ten failed status reads in a row.
  static constexpr std::uint32_t kMaxRoundsWithoutStatus = 10;

  // JobStreamer::new: the base URL without trailing "/", the learning
  // endpoints of the job and the default configuration. No I/O.
  JobStreamer(std::string_view base_url, std::string api_key, std::string job_id);

  JobStreamer& with_endpoints(StreamEndpoints endpoints);
  JobStreamer& with_config(StreamConfig config);
  JobStreamer& add_handler(std::shared_ptr<StreamHandler> handler);

  CoreResult<http::HttpClient> create_client() const;

  // The status answer (dispatched as a status message), or none when no
  // status path answered. Runs whatever the enabled streams are.
  boost::asio::awaitable<CoreResult<std::optional<Json>>> poll_status();
  // The new events that pass the filters, in the backend's order.
  boost::asio::awaitable<CoreResult<std::vector<StreamMessage>>> poll_events();
  boost::asio::awaitable<CoreResult<std::vector<StreamMessage>>> poll_metrics();
  // Polls status, events, metrics and timeline, waiting the configured
  // interval between rounds, until the status is terminal; returns that
  // status answer. Fails when the interval cannot be waited, when there is
  // no status path that may be sent (it could never see the end), and when no
  // status path has answered in kMaxRoundsWithoutStatus rounds in a row.
  boost::asio::awaitable<CoreResult<Json>> stream_until_terminal();

  // "succeeded", "completed", "failed", "error", "cancelled", "canceled" or
  // "paused", compared exactly.
  static bool is_terminal(const Json& status);

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& job_id() const noexcept { return job_id_; }
  const StreamEndpoints& endpoints() const noexcept { return endpoints_; }
  const StreamConfig& config() const noexcept { return config_; }
  std::optional<std::int64_t> last_event_seq() const noexcept { return last_event_seq_; }
  std::size_t remembered_keys() const noexcept { return seen_message_keys_.size(); }

 private:
  // What a poll does when the only path of its stream is the primary one of
  // an endpoint set built for a job id that names no job (that path is never
  // sent; the caller's fallbacks after it are tried as any others).
  enum class OnlyRefusedPath {
    // A poll called on its own: the caller learns at once that the id names
    // no job.
    Fails,
    // A round of stream_until_terminal, which has a status path of the
    // caller's to follow: the stream yields nothing, as an absent path does.
    // No operation adds metric or timeline fallbacks, so failing here would
    // end every such stream in its first round.
    YieldsNothing,
  };
  // The paths of `stream` that may be sent, in the order they are tried.
  CoreResult<std::vector<std::string>> sendable_paths(StreamType stream, OnlyRefusedPath only_refused) const;
  // The first answer among `paths` that is not a 404, in order; none when
  // every path answered 404 (or there is none).
  boost::asio::awaitable<CoreResult<std::optional<Json>>> fetch_with_fallback(const http::HttpClient& client,
                                                                              std::vector<std::string> paths) const;
  boost::asio::awaitable<CoreResult<std::vector<StreamMessage>>> read_events(OnlyRefusedPath only_refused);
  boost::asio::awaitable<CoreResult<std::vector<StreamMessage>>> read_metrics(OnlyRefusedPath only_refused);
  boost::asio::awaitable<CoreResult<void>> poll_timeline();
  void dispatch_status(const Json& status);
  void dispatch_message(const StreamMessage& message);

  std::string base_url_;
  std::string api_key_;
  std::string job_id_;
  StreamEndpoints endpoints_;
  StreamConfig config_;
  std::vector<std::shared_ptr<StreamHandler>> handlers_;
  std::optional<std::int64_t> last_event_seq_;
  RecentKeys seen_message_keys_{kRememberedKeys};
};

}  // namespace streaming
