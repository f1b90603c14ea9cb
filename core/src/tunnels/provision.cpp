/*
 * Sends the backend's tunnel rotation and creation requests: each builds its URL and JSON body and
 * hands them to post_tunnel, which makes one authorised POST and decodes the reply. Every failure,
 * from client setup, transport, a non-2xx status, reading or decoding, comes back as a
 * TunnelError::api with text, so callers handle a single error kind. Rotation takes its base from
 * the caller or the default and normalises it; creation always uses the default API base.
 */
#include "tunnels/provision.hpp"

#include <chrono>

#include "diagnostics.hpp"
#include "http.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "shared_client.hpp"
#include "urls.hpp"

namespace tunnels::cloudflared {

namespace asio = boost::asio;

namespace {

void trim_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

bool strip_suffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || std::string_view(s).substr(s.size() - suffix.size()) != suffix) return false;
  s.resize(s.size() - suffix.size());
  trim_slashes(s);
  return true;
}

asio::awaitable<TunnelResult<TunnelCreateResponse>> post_tunnel(std::string url, const std::string& api_key,
                                                                records::Json body, std::string_view what) {
  // A new client is made for each call, with a 180 s overall and 30 s connect limit.
  http_engine::ClientConfig cfg;
  cfg.total_timeout = std::chrono::seconds(180);
  cfg.connect_timeout = std::chrono::seconds(30);
  cfg.max_idle_connections = 20;
  auto client = http_engine::Client::create(std::move(cfg));
  if (!client) co_return err(TunnelError::api(std::move(client).error().text));
  http_engine::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.add("Authorization", "Bearer " + api_key);
  req.headers.add("Content-Type", "application/json");
  req.body = json_text::dump_compact(body);
  // The API key is meant for the backend alone.
  req.redirects_within_origin = true;
  auto opened = co_await client->open(std::move(req));
  if (!opened) co_return err(TunnelError::api(std::move(opened).error().text));
  http_engine::BodyStream stream = std::move(opened).value();
  // Any status from 200 to 299 counts as success.
  if (stream.status() < 200 || stream.status() > 299) {
    // Only the start of the body is shown (and read), not the whole of it:
    // an answer can be any size, and the text ends up in an exception, with
    // its control characters escaped.
    const std::string shown = co_await http::error_body_snippet(stream);
    co_return err(TunnelError::api(std::string(what) + " failed: " + diagnostics::escape_controls(shown)));
  }
  // The successful body is read up to the shared size cap.
  auto answer = co_await stream.read_to_end(shared_client::kMaxBodyBytes);
  if (!answer) co_return err(TunnelError::api(std::move(answer).error().text));
  auto decoded = records::from_text<TunnelCreateResponse>(*answer);
  // A body that does not decode gets fixed text; the body itself is not included.
  if (!decoded) co_return err(TunnelError::api("error decoding response body"));
  co_return std::move(*decoded);
}

}  // namespace

std::string normalize_backend_base(std::string_view base) {
  std::string s(base);
  trim_slashes(s);
  strip_suffix(s, "/v1");
  strip_suffix(s, "/api");
  return s;
}

asio::awaitable<TunnelResult<TunnelRotateResponse>> rotate_tunnel(std::string api_key, std::uint16_t port,
                                                                 std::optional<std::string> backend_url) {
  const std::string base = backend_url ? *backend_url : urls::backend_url_base();
  std::string url = urls::join_url(normalize_backend_base(base), "/api/v1/tunnels/rotate");
  records::Json body = {{"local_host", "127.0.0.1"}, {"local_port", port}};
  co_return co_await post_tunnel(std::move(url), api_key, std::move(body), "rotate");
}

asio::awaitable<TunnelResult<TunnelCreateResponse>> create_tunnel(std::string api_key, std::uint16_t port,
                                                                 std::optional<std::string> subdomain) {
  std::string url = urls::join_url(urls::backend_url_api(), "/v1/tunnels/");
  records::Json body = {{"local_host", "127.0.0.1"},
                        {"local_port", port},
                        {"subdomain", subdomain ? *subdomain : "tunnel-" + std::to_string(port)}};
  co_return co_await post_tunnel(std::move(url), api_key, std::move(body), "create");
}

}  // namespace tunnels::cloudflared
