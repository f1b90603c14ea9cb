/*
 * Performs one poll of a job's event route. It builds the path and a per-call HTTP client carrying
 * the configured timeout and user agent, then sends a GET with optional since_seq and limit, plus
 * the bearer key when one is configured. A non-2xx answer goes through the jobs client's error
 * mapping, and a JSON body goes to normalize_page.
 */
#include "events.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "api/jobs.hpp"
#include "api/routes.hpp"
#include "http.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "shared_client.hpp"
#include "text.hpp"

namespace events {

namespace asio = boost::asio;

std::optional<std::string> event_kind_path(EventKind, std::string_view job_id) {
  // id_segment refuses ids that name no job. The kind argument is not read.
  auto segment = api::routes::id_segment(job_id);
  if (!segment) return std::nullopt;
  return "/api" + api::routes::offline_job_subpath(*segment, "events", api::ApiVersion::V1);
}

namespace {

// timeout_ms is unsigned 64-bit and may exceed the duration's signed range; such values clamp to
// the largest duration instead of wrapping negative.
std::chrono::milliseconds saturating_ms(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

}  // namespace

asio::awaitable<CoreResult<EventPollResponse>> poll_events(EventKind kind, std::string job_id,
                                                           config::CoreConfig config,
                                                           std::optional<std::int64_t> since_seq,
                                                           std::optional<std::uint64_t> limit) {
  const auto path = event_kind_path(kind, job_id);
  if (!path) co_return err(api::jobs::invalid_job_id(job_id));

  // A client for this call only.
  http_engine::ClientConfig settings = shared_client::pooled_settings();
  settings.total_timeout = saturating_ms(config.timeout_ms);
  settings.default_headers.add("User-Agent", config.user_agent);
  auto client = http_engine::Client::create(std::move(settings));
  if (!client) co_return err(CoreError::http(client.error().text));

  std::string url = config.backend_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += *path;

  http_engine::Request req;
  req.method = "GET";
  req.url = url;
  std::string query;
  // With since_seq 5 and limit 10 the query is "since_seq=5&limit=10"; with the limit alone it is
  // "limit=10".
  if (since_seq) query += fmt::format("since_seq={}", *since_seq);
  if (limit) query += fmt::format("{}limit={}", query.empty() ? "" : "&", *limit);
  if (!query.empty()) req.url += "?" + query;
  if (config.api_key) req.headers.add("Authorization", "Bearer " + *config.api_key);

  // Of an error answer only what its error quotes is read: it can be any size.
  req.error_body_limit = http::HttpError::kErrorBodyBytes;
  auto answer = co_await client->send(std::move(req));
  if (!answer) co_return err(CoreError::http(HttpTransportError{answer.error().text, answer.error().status}));
  if (answer->status < 200 || answer->status > 299) {
    // The error body is read up to the engine's limit, then kept as a lossily decoded UTF-8 prefix
    // of the snippet length.
    const std::string body = text::utf8_lossy_prefix(answer->body, http::HttpError::kSnippetChars);
    // `url` never received the query, so the error names the route without since_seq or limit.
    co_return err(api::jobs::map_http_error(http::HttpError::from_response(answer->status, url, body)));
  }
  auto body = json_text::parse(answer->body);
  // A 2xx body that is not JSON is a transport-level failure here, not a protocol error.
  if (!body) co_return err(CoreError::http("error decoding response body: " + body.error().display()));
  co_return normalize_page(std::move(body).value(), since_seq);
}

}  // namespace events
