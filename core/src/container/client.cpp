/*
 * Exchanges JSON over HTTP with one task app and offers a probe of any URL.
 * ContainerClient::create normalises the base URL and builds the Authorization value and a pooled
 * HTTP client. It freezes them, together with the base URL's origin, in a shared State. Every
 * typed call (health, info, task_info, rollout, done) passes through get or post into exchange,
 * which attaches the key only when the request URL has the same origin, then reads a success body
 * up to kMaxBodyBytes and parses it as JSON. EnvClient builds "/env/{name}/{action}" paths over a
 * ContainerClient, and health::container_health uses its own client without credentials.
 */
#include "container/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "shared_client.hpp"
#include "text.hpp"
#include "url_display.hpp"
#include "urls.hpp"

namespace container {

namespace asio = boost::asio;
using http::HttpError;
using http_engine::TransportError;

// Immutable once built and shared through a shared_ptr to const, so copies of a ContainerClient
// share one HTTP client and one set of settings. An origin of none means the key is never sent.
struct ContainerClient::State {
  std::string base_url;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  http_engine::Client client;
};

namespace {

// "scheme://host[:port]" as the URL parser reads it (default ports left
// out); none for text that does not parse or has no host.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = urls::parse(url);
  if (!parsed || parsed->hostname().empty()) return std::nullopt;
  std::string out = fmt::format("{}://{}", parsed->scheme(), parsed->hostname());
  if (auto port = parsed->port()) out += fmt::format(":{}", *port);
  return out;
}

std::chrono::milliseconds saturating_seconds(std::uint64_t secs) {
  // kMax is the largest count of seconds whose milliseconds still fit the rep. Larger timeouts are
  // clamped to it instead of overflowing in the multiplication.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(secs > kMax ? kMax : secs) * 1000);
}

template <class T>
CoreResult<T> read_record(const Json& value, std::string_view what) {
  auto r = records::from_json<T>(value);
  if (!r) return err(CoreError::internal(fmt::format("Failed to parse {}: {}", what, r.error().message)));
  return std::move(r).value();
}

// A float number of seconds that a wait can use: finite and not negative.
CoreResult<double> usable_seconds(double s) {
  // 2^64 is the first value past an unsigned 64-bit count of seconds, so it and everything above
  // are refused together with NaN and infinities. The negative check comes second, so -inf is
  // reported as too big.
  if (std::isnan(s) || std::isinf(s) || s >= 18446744073709551616.0)
    return err(CoreError::invalid_input("cannot convert float seconds to Duration: value is either too big or NaN"));
  if (s < 0) return err(CoreError::invalid_input("cannot convert float seconds to Duration: value is negative"));
  return s;
}

// A sleep of `seconds` on the caller's executor; very long ones are cut to
// what the timer can represent.
asio::awaitable<void> sleep_for(double seconds) {
  // The cap keeps the conversion to the clock's duration in range: 1e9 seconds is 1e18
  // nanoseconds, below the limit of a signed 64-bit count.
  constexpr double kLongest = 1e9;  // about 31 years
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > kLongest ? kLongest : seconds));
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

CoreResult<std::string> encode_path_segment(std::string_view segment, std::string_view what) {
  auto encoded = urls::id_segment(segment);
  // id_segment gives none for segments it will not encode, such as "", "." and "..", and the raw
  // segment is then put into the message.
  if (!encoded) return err(CoreError::invalid_input(fmt::format("{} cannot be '{}'", what, segment)));
  return std::move(*encoded);
}

Result<ContainerClient, HttpError> ContainerClient::create(std::string_view base_url,
                                                           std::optional<std::string_view> api_key,
                                                           std::uint64_t timeout_secs) {
  // All trailing slashes are removed so that abs_url joins paths onto a base without a doubled
  // "/".
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<std::string> authorization;
  // An absent key becomes a placeholder, so a client made without a key still sends "Bearer
  // no-auth". Only an explicitly empty key sends no header.
  const std::string_view key = api_key ? *api_key : std::string_view("no-auth");
  if (!key.empty()) {
    std::string bearer = fmt::format("Bearer {}", key);
    // The header value is checked once here, so exchange can set it later without failing.
    if (!http_engine::is_valid_header_value(bearer)) return err(HttpError::invalid_url("invalid api key characters"));
    authorization = std::move(bearer);
  }

  http_engine::ClientConfig config = shared_client::pooled_settings();
  config.total_timeout = saturating_seconds(timeout_secs);
  auto client = http_engine::Client::create(std::move(config));
  if (!client) return err(HttpError::request(std::move(client).error()));
  // Taken from the stripped base URL. A base that does not parse has no origin, and then no
  // request carries the key.
  auto origin = origin_of(base);
  auto state = std::make_shared<const State>(
      State{std::move(base), std::move(origin), std::move(authorization), std::move(client).value()});
  return ContainerClient(std::move(state));
}

const std::string& ContainerClient::base_url() const noexcept { return state_->base_url; }

asio::awaitable<CoreResult<Json>> ContainerClient::exchange(const char* method, std::string url,
                                                            std::optional<std::string> body) const {
  http_engine::Request req;
  req.method = method;
  req.url = url;
  // The key belongs to this task app alone.
  if (state_->authorization && state_->origin && origin_of(url) == state_->origin)
    req.headers.set("Authorization", *state_->authorization);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  auto opened = co_await state_->client.open(std::move(req));
  if (!opened) co_return err(http::to_core_error(HttpError::request(std::move(opened).error())));
  http_engine::BodyStream stream = std::move(opened).value();
  const std::uint16_t status = stream.status();
  if (status < 200 || status > 299) {
    // Of an error answer only what its error shows is read: it can be any size.
    const std::string shown = co_await http::error_body_snippet(stream);
    co_return err(http::to_core_error(HttpError::from_response(status, url, shown)));
  }
  std::string data;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return err(http::to_core_error(HttpError::request(std::move(chunk).error())));
    // An empty inner optional marks the end of the body.
    if (!*chunk) break;
    // data.size() never exceeds kMaxBodyBytes, so this subtraction cannot wrap. The check runs
    // before appending, so a body of exactly kMaxBodyBytes is accepted and one byte more fails.
    if ((*chunk)->size() > kMaxBodyBytes - data.size())
      co_return err(CoreError::http(fmt::format("response body exceeds {} bytes", kMaxBodyBytes)));
    data += **chunk;
  }
  auto value = http::HttpClient::parse_json<Json>(status, url, data);
  if (!value) co_return err(http::to_core_error(std::move(value).error()));
  co_return std::move(value).value();
}

asio::awaitable<CoreResult<HealthResponse>> ContainerClient::health() const {
  auto v = co_await get("/health");
  if (!v) co_return err(std::move(v).error());
  co_return read_record<HealthResponse>(*v, "health response");
}

asio::awaitable<CoreResult<InfoResponse>> ContainerClient::info() const {
  auto v = co_await get("/info");
  if (!v) co_return err(std::move(v).error());
  co_return read_record<InfoResponse>(*v, "info response");
}

asio::awaitable<CoreResult<std::vector<TaskInfo>>> ContainerClient::task_info(
    std::optional<std::vector<std::int64_t>> seeds) const {
  std::string path = "/task_info";
  // Each seed becomes a repeated query parameter: seeds {1, 2} give "/task_info?seed=1&seed=2". An
  // empty list sends no query, the same as none.
  if (seeds && !seeds->empty()) {
    char sep = '?';
    for (auto s : *seeds) {
      path += fmt::format("{}seed={}", sep, s);
      sep = '&';
    }
  }
  auto v = co_await get(std::move(path));
  if (!v) co_return err(std::move(v).error());
  std::vector<TaskInfo> out;
  // The answer takes one of three shapes. An array is read as a list of records. An object with a
  // "taskset" key gives an empty list. Anything else is read as a single record and returned as a
  // list of one.
  if (v->is_array()) {
    auto list = records::from_json<std::vector<TaskInfo>>(*v);
    if (!list) co_return err(CoreError::internal(fmt::format("Failed to parse task_info array: {}", list.error().message)));
    co_return std::move(list).value();
  }
  if (v->is_object() && v->contains("taskset")) co_return out;
  auto one = read_record<TaskInfo>(*v, "task_info");
  if (!one) co_return err(std::move(one).error());
  out.push_back(std::move(one).value());
  co_return out;
}

// Same route as task_info without seeds, returned as raw JSON so that the caller can read the
// taskset shape itself.
asio::awaitable<CoreResult<Json>> ContainerClient::taskset_info() const { return get("/task_info"); }

asio::awaitable<CoreResult<RolloutResponse>> ContainerClient::rollout(const RolloutRequest& request) const {
  // The request as a JSON value, written as text: keys in byte order.
  auto v = co_await exchange("POST", http::abs_url(state_->base_url, "/rollout"),
                             json_text::dump_compact(records::to_json(request)));
  if (!v) co_return err(std::move(v).error());
  co_return read_record<RolloutResponse>(*v, "rollout response");
}

// Posts an empty JSON object, "{}".
asio::awaitable<CoreResult<Json>> ContainerClient::done() const { return post("/done", Json::object()); }

asio::awaitable<CoreResult<Json>> ContainerClient::get(std::string path) const {
  return exchange("GET", http::abs_url(state_->base_url, path), std::nullopt);
}

asio::awaitable<CoreResult<Json>> ContainerClient::post(std::string path, const Json& body) const {
  return exchange("POST", http::abs_url(state_->base_url, path), json_text::dump_compact(body));
}

asio::awaitable<CoreResult<void>> ContainerClient::wait_for_healthy(double timeout_seconds,
                                                                    double poll_interval_seconds) const {
  // Both durations are checked before the first probe, so a bad one fails with no request made.
  auto timeout = usable_seconds(timeout_seconds);
  if (!timeout) co_return err(std::move(timeout).error());
  auto interval = usable_seconds(poll_interval_seconds);
  if (!interval) co_return err(std::move(interval).error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Measured on the steady clock, so wall-clock changes do not shorten or stretch the wait. The
    // deadline is checked before each probe: a timeout of 0 fails at once with no request, and a
    // probe started just before the deadline still runs to its own end.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The base URL is shown without its user-info part, and the timeout as given by the caller.
    if (elapsed.count() >= *timeout)
      co_return err(CoreError::timeout(fmt::format("Container at {} did not become healthy within {} seconds",
                                                   url_display::without_user_info(state_->base_url),
                                                   text::format_fixed_shortest(timeout_seconds))));
    auto h = co_await health();
    // A failed probe, an error answer and healthy=false all count as not yet healthy and lead to
    // another wait. The last sleep can overrun the deadline by up to one interval before the
    // timeout is reported.
    if (h && h->healthy) co_return CoreResult<void>();
    co_await sleep_for(*interval);
  }
}

CoreResult<std::string> EnvClient::route(std::string_view env_name, std::string_view action) {
  // Only the name is encoded; the action is inserted as given, and the four wrappers below pass
  // fixed words.
  auto name = encode_path_segment(env_name, "environment name");
  if (!name) return err(std::move(name).error());
  return fmt::format("/env/{}/{}", *name, action);
}

asio::awaitable<CoreResult<Json>> EnvClient::call(std::string_view env_name, std::string_view action,
                                                  const Json& payload) const {
  // A name that cannot be one segment fails here, before any request.
  auto path = route(env_name, action);
  if (!path) co_return err(std::move(path).error());
  co_return co_await client_.post(std::move(path).value(), payload);
}

asio::awaitable<CoreResult<Json>> EnvClient::initialize(std::string_view env_name, const Json& payload) const {
  return call(env_name, "initialize", payload);
}
asio::awaitable<CoreResult<Json>> EnvClient::step(std::string_view env_name, const Json& payload) const {
  return call(env_name, "step", payload);
}
asio::awaitable<CoreResult<Json>> EnvClient::reset(std::string_view env_name, const Json& payload) const {
  return call(env_name, "reset", payload);
}
asio::awaitable<CoreResult<Json>> EnvClient::terminate(std::string_view env_name, const Json& payload) const {
  return call(env_name, "terminate", payload);
}

namespace health {

asio::awaitable<CoreResult<Json>> container_health(std::string url) {
  // Builds a fresh client for each probe, with default settings and a 30-second total limit, apart
  // from the pooled one and with no Authorization header.
  http_engine::ClientConfig config;
  config.total_timeout = std::chrono::seconds(30);
  auto client = http_engine::Client::create(std::move(config));
  if (!client) co_return err(CoreError::http(client.error().text));
  for (const char* method : {"HEAD", "GET"}) {
    http_engine::Request req;
    req.method = method;
    req.url = url;
    // Only the status line and headers are awaited; dropping the stream
    // ends the transfer without reading the body.
    auto opened = co_await client->open(std::move(req));
    // A transport error, or a status outside 200..399, from the HEAD falls through to the GET, so
    // a server that refuses HEAD can still count as reachable.
    if (opened && opened->status() >= 200 && opened->status() <= 399)
      co_return Json{{"ok", true}, {"status", opened->status()}};
  }
  co_return Json{{"ok", false}, {"status", nullptr}};
}

}  // namespace health
}  // namespace container
