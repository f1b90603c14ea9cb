// Obtaining a key over the network: demo keys from the backend and the
// device authorization with the web frontend. Kept apart from auth.cpp so
// that the file operations compile without Asio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth.hpp"
#include "build_config.hpp"
#include "diagnostics.hpp"
#include "http.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "records.hpp"
#include "shared_client.hpp"
#include "text.hpp"
#include "urls.hpp"

namespace auth {

// Gives the records layer the two optional fields of a token reply, so records::from_text can read
// it; the pointer argument only selects this overload, and the static descriptor outlives every
// caller.
const records::RecordDesc& record_desc(const DeviceAuthResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      records::opt<&DeviceAuthResponse::orvan_api_key>("orvan_api_key"),
      records::opt<&DeviceAuthResponse::keys>("keys"),
  };
  static constexpr records::RecordDesc kDesc{"DeviceAuthResponse", kFields};
  return kDesc;
}

namespace {

using boost::asio::awaitable;

// Per-client time-outs in seconds: 30 for minting a demo key, 10 for each device-authorization
// request (init and every single poll).
constexpr std::uint64_t kDemoKeyTimeoutSecs = 30;
constexpr std::uint64_t kDeviceTimeoutSecs = 10;
constexpr std::uint32_t kDefaultTtlHours = 4;
constexpr std::uint64_t kDefaultPollIntervalSecs = 3;
constexpr std::uint64_t kDefaultPollTimeoutSecs = 600;
// Lifetime in seconds used for a device code when the init reply carries no usable integer
// "expires_in".
constexpr std::int64_t kDefaultExpiresIn = 600;
// Named rather than written inside the co_await expression: g++ 12 rejects
// string literals there ("array used as initializer").
constexpr std::string_view kMintFailed = "demo key minting failed";
// Prefix of the error built by status_failure, e.g. "init failed (503 …): body".
constexpr std::string_view kInitFailed = "init failed";

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A given URL is used even when it is empty; only an absent one falls back to the built-in
// frontend origin.
std::string frontend_base(std::optional<std::string> given) {
  return without_trailing_slashes(given ? std::move(*given) : std::string(build_config::kFrontendUrl));
}

// Content-Type is set only when there is a body; init posts without one.
http_engine::Request post(std::string url, std::optional<Json> body) {
  http_engine::Request r;
  r.method = "POST";
  r.url = std::move(url);
  if (body) {
    r.headers.set("Content-Type", "application/json");
    r.body = json_text::dump_compact(*body);
  }
  return r;
}

// Only 200–299 count as success; redirects and every other status take the failure paths.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// "{prefix} ({status}): {trimmed body}" for an answer outside 2xx; the body
// is quoted only as far as every client quotes an error answer, and with
// its control characters escaped.
awaitable<CoreError> status_failure(std::string_view prefix, http_engine::BodyStream& stream) {
  const std::string body = co_await http::error_body_snippet(stream);
  co_return CoreError::authentication(fmt::format("{} ({}): {}", prefix, http_engine::status_text(stream.status()),
                                                  diagnostics::escape_controls(text::trim(body))));
}

// A 2xx body parsed as JSON; the error text otherwise.
awaitable<Result<Json, std::string>> json_body(http_engine::BodyStream& stream) {
  // The read is capped at kMaxBodyBytes; a read failure yields its text rather than a parse
  // attempt.
  auto body = co_await stream.read_to_end(shared_client::kMaxBodyBytes);
  if (!body) co_return err(std::move(body).error().text);
  auto doc = json_text::parse(*body);
  if (!doc) co_return err(doc.error().display());
  co_return std::move(doc).value();
}

// A non-empty string under `key` of an object.
const std::string* non_empty_string(const Json& doc, const char* key) {
  // Guards find() on arrays, strings and other non-objects, which yield nullptr here.
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  // The pointer refers into `doc` and is valid only while `doc` lives unchanged.
  return &it->get_ref<const std::string&>();
}

// Seconds as a steady-clock duration; a count the duration cannot hold
// becomes the longest one instead of overflowing.
std::chrono::steady_clock::duration saturating_seconds(std::uint64_t secs) {
  using Duration = std::chrono::steady_clock::duration;
  // The largest whole-second count the steady duration can represent; any request for more
  // saturates to Duration::max().
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (secs > static_cast<std::uint64_t>(kMaxSecs)) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

// "orvan_api_key" wins when non-empty; an empty one falls through to keys["orvan"]. E.g.
// {"orvan_api_key":"","keys":{"orvan":"k"}} gives {"ORVAN_API_KEY":"k"}; neither present or both
// empty gives an empty map.
Credentials extract_credentials(const DeviceAuthResponse& response) {
  const std::string* key = nullptr;
  if (response.orvan_api_key && !response.orvan_api_key->empty()) {
    key = &*response.orvan_api_key;
  } else if (response.keys) {
    auto it = response.keys->find("orvan");
    if (it != response.keys->end() && !it->second.empty()) key = &it->second;
  }
  Credentials out;
  if (key != nullptr) out.emplace(std::string(kApiKeyEnv), *key);
  return out;
}

// Whole seconds and the nanosecond remainder are converted separately, so the fraction keeps its
// precision, e.g. 1700000000 s plus 250000000 ns becomes 1700000000.25.
double now_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

awaitable<CoreResult<std::string>> mint_demo_key(std::optional<std::string> backend_url,
                                                 std::optional<std::uint32_t> ttl_hours) {
  // An explicit backend URL overrides urls::backend_url_base(); both lose trailing slashes.
  const std::string base = without_trailing_slashes(backend_url ? std::move(*backend_url) : urls::backend_url_base());
  const http_engine::Client client = shared_client::build_pooled_client(kDemoKeyTimeoutSecs);
  Json body = Json::object();
  body["ttl_hours"] = ttl_hours.value_or(kDefaultTtlHours);
  http_engine::Request request = post(base + "/api/demo/keys", std::move(body));
  auto answer = co_await client.open(std::move(request));
  if (!answer) co_return err(CoreError::authentication("failed to mint demo key: " + answer.error().text));
  // status_failure reads a bounded part of the error body into the message.
  if (!is_success(answer->status())) co_return err(co_await status_failure(kMintFailed, *answer));
  auto doc = co_await json_body(*answer);
  if (!doc) co_return err(CoreError::authentication("invalid JSON: " + doc.error()));
  const std::string* key = non_empty_string(*doc, "api_key");
  // A missing, non-string or empty "api_key" is reported as absent.
  if (key == nullptr) co_return err(CoreError::authentication("no api_key in response"));
  co_return *key;
}

awaitable<CoreResult<DeviceAuthSession>> init_device_auth(std::optional<std::string> frontend_url) {
  const std::string base = frontend_base(std::move(frontend_url));
  const http_engine::Client client = shared_client::build_pooled_client(kDeviceTimeoutSecs);
  http_engine::Request request = post(base + "/api/auth/device/init", std::nullopt);
  auto answer = co_await client.open(std::move(request));
  if (!answer) co_return err(CoreError::authentication("failed to reach init endpoint: " + answer.error().text));
  if (!is_success(answer->status())) co_return err(co_await status_failure(kInitFailed, *answer));
  auto doc = co_await json_body(*answer);
  if (!doc) co_return err(CoreError::authentication("invalid JSON response: " + doc.error()));

  // Both fields must be non-empty strings; otherwise the session is refused before any expiry is
  // computed.
  const std::string* device_code = non_empty_string(*doc, "device_code");
  if (device_code == nullptr) co_return err(CoreError::authentication("missing device_code"));
  const std::string* verification_uri = non_empty_string(*doc, "verification_uri");
  if (verification_uri == nullptr) co_return err(CoreError::authentication("missing verification_uri"));

  // Non-integer values (floats, strings) keep the 600-second default, as does an unsigned count
  // above the int64 range.
  std::int64_t expires_in = kDefaultExpiresIn;
  if (auto it = doc->find("expires_in"); it != doc->end()) {
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        expires_in = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      expires_in = it->get<std::int64_t>();
    }
  }
  // expires_at is absolute Unix time, e.g. now 1000.5 plus expires_in 600 gives 1600.5.
  co_return DeviceAuthSession{*device_code, *verification_uri,
                              now_timestamp() + static_cast<double>(expires_in)};
}

awaitable<CoreResult<Credentials>> poll_device_token(std::optional<std::string> frontend_url,
                                                     std::string device_code,
                                                     std::optional<std::uint64_t> poll_interval_secs,
                                                     std::optional<std::uint64_t> timeout_secs) {
  const std::string url = frontend_base(std::move(frontend_url)) + "/api/auth/device/token";
  // Both durations saturate, so a huge timeout_secs means polling with no practical limit instead
  // of overflowing.
  const auto interval = saturating_seconds(poll_interval_secs.value_or(kDefaultPollIntervalSecs));
  const auto timeout = saturating_seconds(timeout_secs.value_or(kDefaultPollTimeoutSecs));
  // The steady clock measures the time-out, so wall-clock adjustments cannot shorten or stretch
  // the poll.
  const auto start = std::chrono::steady_clock::now();
  Json body = Json::object();
  // The body is built once and copied into each request by post(url, body).
  body["device_code"] = std::move(device_code);
  const http_engine::Client client = shared_client::build_pooled_client(kDeviceTimeoutSecs);
  // The timer runs on the coroutine's own executor, so waiting suspends this coroutine without
  // blocking the thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);

  for (;;) {
    // Elapsed time, not a deadline: start + timeout could overflow.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The check runs before every request, so a time-out of 0 returns Timeout without contacting
    // the server.
    if (elapsed >= timeout)
      co_return err(CoreError::timeout("device auth timed out before credentials were returned"));

    {
      // A failed open (connection or request time-out) is not an error here; the loop falls
      // through to the wait and tries again.
      auto answer = co_await client.open(post(url, body));
      if (answer) {
        const std::uint16_t status = answer->status();
        if (is_success(status)) {
          // Once a 2xx arrives, a body that cannot be read or parsed ends the poll with an error
          // instead of retrying.
          auto text = co_await answer->read_to_end(shared_client::kMaxBodyBytes);
          if (!text) co_return err(CoreError::authentication("invalid JSON: " + text.error().text));
          auto reply = records::from_text<DeviceAuthResponse>(*text);
          if (!reply) co_return err(CoreError::authentication("invalid JSON: " + reply.error().display()));
          // A reply without any key still ends the poll successfully, with empty credentials.
          co_return extract_credentials(*reply);
        }
        // Only 404 and 410 are final; any other non-2xx status (pending approval, 429, 5xx) is
        // retried.
        if (status == 404 || status == 410)
          co_return err(CoreError::authentication("device code expired or was revoked"));
      }
    }
    // Pending approval, rate limits, server and network trouble: the answer
    // has been dropped unread; ask again after the interval, but never sleep
    // past the time-out (the check above then ends the poll).
    const auto remaining = timeout - std::min(timeout, std::chrono::steady_clock::now() - start);
    // With timeout 600 s, 599 s elapsed and interval 3 s, the wait is 1 s; the next check then
    // ends the poll. min(timeout, elapsed) keeps remaining from going negative.
    timer.expires_after(std::min(interval, remaining));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

awaitable<CoreResult<std::string>> get_or_mint_api_key(std::optional<std::string> backend_url, bool allow_mint) {
  // get_api_key looks at the environment first, then the credentials file.
  if (auto key = get_api_key()) co_return std::move(*key);
  if (!allow_mint) co_return err(CoreError::authentication("ORVAN_API_KEY is required but missing"));
  // The demo key uses the default TTL and is returned without being stored.
  co_return co_await mint_demo_key(std::move(backend_url), std::nullopt);
}

}  // namespace auth
