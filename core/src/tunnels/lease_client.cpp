/*
 * Talks to the backend's lease API through one http_engine client. Every call goes through
 * request, which builds "{base}/api/v1/tunnels{path}", appends the query and sends the API key as
 * a bearer token. It turns a 404 into a lease error, turns other 4xx and 5xx answers into an API
 * error carrying an escaped snippet of the body, and parses a successful body as JSON.
 * create_lease, heartbeat, release and list_leases build the JSON bodies and paths, then map the
 * answers to LeaseInfo values or plain results. heartbeat and release first encode the lease id
 * through lease_path.
 */
#include "tunnels/lease_client.hpp"

#include <chrono>

#include "diagnostics.hpp"
#include "json_text.hpp"
#include "shared_client.hpp"
#include "text.hpp"
#include "urls.hpp"
#include "tunnels/provision.hpp"

namespace tunnels {

namespace asio = boost::asio;

namespace {

// "/lease/{id}{suffix}" with the id as one encoded path segment. The id is
// encoded rather than inserted as it is: "/", "?" or "#" in it, or a dot
// segment, would send the authenticated request to another route.
TunnelResult<std::string> lease_path(std::string_view lease_id, std::string_view suffix) {
  // When id_segment yields nothing, the call fails as a configuration error before any request is
  // made.
  auto segment = urls::id_segment(lease_id);
  if (!segment) {
    return err(TunnelError::config("invalid lease id \"" + std::string(lease_id) + "\": it names no lease"));
  }
  return "/lease/" + *segment + std::string(suffix);
}

}  // namespace

TunnelResult<LeaseClient> LeaseClient::create(std::string api_key, std::string base_url, std::uint64_t timeout_secs) {
  // Seconds are capped at 1e9 before being multiplied by 1000, so the product (at most 1e12 ms)
  // fits in int64; 30 gives 30000 ms, and UINT64_MAX gives 1e12 ms, about 31 years.
  http_engine::ClientConfig cfg;
  // Seconds beyond what milliseconds can count mean no practical limit.
  cfg.total_timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_secs, 1'000'000'000ull) * 1000));
  cfg.connect_timeout = std::chrono::seconds(30);
  cfg.max_idle_connections = 20;
  cfg.default_headers.add("User-Agent", "orvan-core/0.1");
  auto client = http_engine::Client::create(std::move(cfg));
  if (!client) return err(TunnelError::api(std::move(client).error().text));
  // The base URL is normalized before it is stored; the constructor is private, so apart from
  // copies, create is the only way to obtain a LeaseClient.
  return LeaseClient(std::move(api_key), cloudflared::normalize_backend_base(base_url), std::move(*client));
}

asio::awaitable<TunnelResult<records::Json>> LeaseClient::request(std::string method, std::string path,
                                                                  std::optional<records::Json> body,
                                                                  http::QueryPairs query) const {
  http_engine::Request r;
  r.method = std::move(method);
  // path always starts with "/" ("/lease" or lease_path's result), so it is appended directly
  // after the fixed API prefix.
  r.url = base_url_ + "/api/v1/tunnels" + path;
  http::append_query(r.url, query);
  // The key goes out with every request, which is why redirects are held to the same origin below.
  r.headers.add("Authorization", "Bearer " + api_key_);
  r.headers.add("Content-Type", "application/json");
  if (body) r.body = json_text::dump_compact(*body);
  // The key is meant for the backend alone.
  r.redirects_within_origin = true;
  auto opened = co_await client_.open(std::move(r));
  if (!opened) co_return err(TunnelError::api(std::move(opened).error().text));
  http_engine::BodyStream stream = std::move(opened).value();
  const std::uint16_t status = stream.status();
  // A 404 is checked before the general 4xx/5xx range, so callers can tell a missing lease from
  // other backend failures.
  if (status == 404) co_return err(TunnelError::lease("lease not found"));
  if (status >= 400 && status <= 599) {
    // Only the start of the body is shown (and read), not the whole of it:
    // an answer can be any size, and the text ends up in an exception, with
    // its control characters escaped.
    const std::string shown = co_await http::error_body_snippet(stream);
    co_return err(TunnelError::api("backend error status=" + http_engine::status_text(status) +
                                   " body=" + diagnostics::escape_controls(shown)));
  }
  // A success body is read up to shared_client::kMaxBodyBytes; a failed read becomes an API error,
  // and so does text that does not parse as JSON.
  auto answer = co_await stream.read_to_end(shared_client::kMaxBodyBytes);
  if (!answer) co_return err(TunnelError::api(std::move(answer).error().text));
  auto value = json_text::parse(*answer);
  if (!value) co_return err(TunnelError::api("error decoding response body: " + value.error().display()));
  co_return std::move(*value);
}

asio::awaitable<TunnelResult<LeaseInfo>> LeaseClient::create_lease(std::string client_instance_id, std::string local_host,
                                                                   std::uint16_t local_port,
                                                                   std::optional<std::string> app_name,
                                                                   std::int64_t requested_ttl_seconds,
                                                                   bool reuse_connector,
                                                                   std::optional<std::string> idempotency_key) const {
  // Absent optionals are sent as JSON null rather than left out, so the backend sees every field;
  // local_host is copied here because it is moved into the lease further down.
  records::Json body = {
      {"client_instance_id", client_instance_id},
      {"local_host", local_host},
      {"local_port", local_port},
      {"app_name", app_name ? records::Json(*app_name) : records::Json(nullptr)},
      {"requested_ttl_seconds", requested_ttl_seconds},
      {"reuse_connector", reuse_connector},
      {"idempotency_key", idempotency_key ? records::Json(*idempotency_key) : records::Json(nullptr)},
  };
  auto answer = co_await request("POST", "/lease", std::move(body), {});
  if (!answer) co_return err(std::move(answer).error());
  auto payload = records::from_json<LeasePayload>(*answer);
  if (!payload) co_return err(TunnelError::api("invalid lease payload: " + payload.error().message));
  // expires_at arrives as text and must parse as a UTC time; a malformed value fails the whole
  // call even though the lease was created.
  auto expires = utc_time::parse(payload->expires_at);
  if (!expires) co_return err(TunnelError::api("invalid expires_at: " + expires.error()));
  LeaseInfo lease;
  lease.lease_id = std::move(payload->lease_id);
  lease.managed_tunnel_id = std::move(payload->managed_tunnel_id);
  lease.hostname = std::move(payload->hostname);
  lease.route_prefix = std::move(payload->route_prefix);
  lease.public_url = std::move(payload->public_url);
  // The local host and port come from the caller, not the answer; the gateway port falls back to
  // 8016 when the backend leaves it out.
  lease.local_host = std::move(local_host);
  lease.local_port = local_port;
  lease.expires_at = *expires;
  lease.tunnel_token = std::move(payload->tunnel_token);
  lease.access_client_id = std::move(payload->access_client_id);
  lease.access_client_secret = std::move(payload->access_client_secret);
  lease.gateway_port = payload->gateway_port.value_or(kDefaultGatewayPort);
  // A newly created lease is always marked Pending here, whatever the answer holds.
  lease.state = LeaseState::Pending;
  lease.diagnostics_hint = payload->diagnostics_hint.value_or("");
  co_return lease;
}

asio::awaitable<TunnelResult<std::pair<std::string, std::int64_t>>> LeaseClient::heartbeat(
    std::string lease_id, bool connected_to_edge, bool gateway_ready, bool local_ready,
    std::optional<std::string> last_error) const {
  // last_error is cut to 1000 characters before sending, and an absent error is sent as null.
  records::Json body = {
      {"connected_to_edge", connected_to_edge},
      {"gateway_ready", gateway_ready},
      {"local_ready", local_ready},
      {"last_error", last_error ? records::Json(std::string(text::truncate_chars(*last_error, 1000)))
                                : records::Json(nullptr)},
  };
  auto path = lease_path(lease_id, "/heartbeat");
  if (!path) co_return err(std::move(path).error());
  auto answer = co_await request("POST", std::move(*path), std::move(body), {});
  if (!answer) co_return err(std::move(answer).error());
  // These defaults stand when the answer is not an object or lacks a usable field: action "none"
  // and the next heartbeat in 30 seconds.
  std::string action = "none";
  std::int64_t next = 30;
  if (answer->is_object()) {
    if (auto it = answer->find("action"); it != answer->end() && it->is_string()) action = it->get<std::string>();
    if (auto it = answer->find("next_heartbeat_seconds"); it != answer->end()) {
      // A signed integer is taken as it is; an unsigned one only up to INT64_MAX, so 2^63 leaves
      // the default of 30; floats, strings and other types also keep the default.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        next = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        next = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  co_return std::pair<std::string, std::int64_t>(std::move(action), next);
}

asio::awaitable<TunnelResult<void>> LeaseClient::release(std::string lease_id) const {
  auto path = lease_path(lease_id, "/release");
  if (!path) co_return err(std::move(path).error());
  // The release answer is parsed as JSON but otherwise ignored; only an error result is passed on.
  auto answer = co_await request("POST", std::move(*path), std::nullopt, {});
  if (!answer) co_return err(std::move(answer).error());
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<std::vector<LeaseInfo>>> LeaseClient::list_leases(
    std::optional<std::string> client_instance_id, bool include_expired) const {
  http::QueryPairs query;
  // Each filter is sent only when set; include_expired goes out as the string "true" and is left
  // out when false.
  if (client_instance_id) query.emplace_back("client_instance_id", *client_instance_id);
  if (include_expired) query.emplace_back("include_expired", "true");
  auto answer = co_await request("GET", "/lease", std::nullopt, std::move(query));
  if (!answer) co_return err(std::move(answer).error());
  // A non-array answer, or a single bad entry further down, fails the whole listing rather than
  // being skipped.
  if (!answer->is_array()) co_return err(TunnelError::api("invalid lease list payload"));
  std::vector<LeaseInfo> out;
  for (const auto& element : *answer) {
    auto item = records::from_json<LeaseListItem>(element);
    if (!item) co_return err(TunnelError::api("invalid lease list entry: " + item.error().message));
    auto expires = utc_time::parse(item->expires_at);
    if (!expires) co_return err(TunnelError::api("invalid expires_at: " + expires.error()));
    LeaseInfo lease;
    lease.lease_id = std::move(item->lease_id);
    lease.managed_tunnel_id = std::move(item->managed_tunnel_id);
    lease.hostname = std::move(item->hostname);
    lease.route_prefix = std::move(item->route_prefix);
    lease.public_url = std::move(item->public_url);
    lease.local_host = "127.0.0.1";
    lease.local_port = 0;
    lease.expires_at = *expires;
    lease.gateway_port = item->gateway_port.value_or(kDefaultGatewayPort);
    lease.diagnostics_hint = item->diagnostics_hint.value_or("");
    const std::string state = item->state.value_or("");
    // A missing or unrecognized state, such as "active" or "", maps to Active.
    lease.state = state == "pending"    ? LeaseState::Pending
                  : state == "released" ? LeaseState::Released
                  : state == "expired"  ? LeaseState::Expired
                  : state == "failed"   ? LeaseState::Failed
                                        : LeaseState::Active;
    out.push_back(std::move(lease));
  }
  co_return out;
}

}  // namespace tunnels
