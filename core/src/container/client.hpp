// The HTTP client of one task app (a "container"), its view of the app's
// environment routes, and a credential-free reachability probe of any URL.
//
// A task app is any URL the user names, not the backend: its client carries
// no identity headers and no x402 payer, and sends the bearer key only to
// the app's own origin (scheme, host and port), never to an absolute URL
// elsewhere or across a redirect to another origin. Answers are read into
// memory up to a fixed size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "container/types.hpp"
#include "errors.hpp"
#include "http.hpp"

namespace container {

// The default request time limit.
inline constexpr std::uint64_t kDefaultTimeoutSecs = 300;
// The largest answer body read from a task app.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// `segment` percent-encoded so that it stays one path segment
// (urls::id_segment). "", "." and ".." name no resource of their own (the
// empty one reaches the collection, the dots are resolved away), so `what`
// names them in the InvalidInput error they give.
CoreResult<std::string> encode_path_segment(std::string_view segment, std::string_view what);

class ContainerClient {
 public:
  // A missing key is the placeholder "no-auth"; an empty key sends no
  // Authorization. Fails when the key cannot be a header value or the HTTP
  // library refuses the settings.
  static Result<ContainerClient, http::HttpError> create(std::string_view base_url,
                                                         std::optional<std::string_view> api_key,
                                                         std::uint64_t timeout_secs = kDefaultTimeoutSecs);

  // Without trailing "/".
  const std::string& base_url() const noexcept;

  boost::asio::awaitable<CoreResult<HealthResponse>> health() const;
  boost::asio::awaitable<CoreResult<InfoResponse>> info() const;
  boost::asio::awaitable<CoreResult<std::vector<TaskInfo>>> task_info(
      std::optional<std::vector<std::int64_t>> seeds) const;
  boost::asio::awaitable<CoreResult<Json>> taskset_info() const;
  boost::asio::awaitable<CoreResult<RolloutResponse>> rollout(const RolloutRequest& request) const;
  boost::asio::awaitable<CoreResult<Json>> done() const;
  boost::asio::awaitable<CoreResult<Json>> get(std::string path) const;
  boost::asio::awaitable<CoreResult<Json>> post(std::string path, const Json& body) const;

  // Refuses a negative, NaN, infinite or too large duration before any
  // request (CoreError::InvalidInput).
  boost::asio::awaitable<CoreResult<void>> wait_for_healthy(double timeout_seconds, double poll_interval_seconds) const;

  struct State;

 private:
  explicit ContainerClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<CoreResult<Json>> exchange(const char* method, std::string url,
                                                    std::optional<std::string> body) const;
  std::shared_ptr<const State> state_;
};

// The environment routes of a task app, through its client.
class EnvClient {
 public:
  explicit EnvClient(ContainerClient client) : client_(std::move(client)) {}

  boost::asio::awaitable<CoreResult<Json>> initialize(std::string_view env_name, const Json& payload) const;
  boost::asio::awaitable<CoreResult<Json>> step(std::string_view env_name, const Json& payload) const;
  boost::asio::awaitable<CoreResult<Json>> reset(std::string_view env_name, const Json& payload) const;
  boost::asio::awaitable<CoreResult<Json>> terminate(std::string_view env_name, const Json& payload) const;

  // "/env/{name}/{action}", the name as one encoded segment.
  static CoreResult<std::string> route(std::string_view env_name, std::string_view action);

 private:
  boost::asio::awaitable<CoreResult<Json>> call(std::string_view env_name, std::string_view action,
                                                const Json& payload) const;
  ContainerClient client_;
};

namespace health {

// {"ok": true, "status": N} for the first final status from 200 to 399 of a
// HEAD, then a GET, of `url` (redirects followed, bodies never read);
// {"ok": false, "status": null} otherwise. Fails only when no HTTP client
// can be built.
boost::asio::awaitable<CoreResult<Json>> container_health(std::string url);

}  // namespace health
}  // namespace container
