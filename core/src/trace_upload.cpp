#include "trace_upload.hpp"

#include <algorithm>
#include <chrono>

#include "diagnostics.hpp"
#include "http_engine.hpp"
#include "json_text.hpp"
#include "url_display.hpp"
#include "urls.hpp"

namespace trace_upload {
namespace {

constexpr std::string_view kRoute = "/v1/traces/upload-url";
constexpr std::string_view kDefaultContentType = "application/json";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of an absolute http(s) URL (brackets kept for IPv6), or empty.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower_ascii(s.substr(0, prefix.size())) == prefix;
}

// A granted URL must not send the trace in the clear to another host: https,
// or plain http only towards this machine or when the backend itself is
// spoken to over plain http. The host is the one the request would go to,
// read by the same parser as the engine's ("http://evil\@127.0.0.1/" goes
// to evil, not to this machine).
bool upload_url_allowed(std::string_view upload_url, std::string_view base_url) {
  const auto parsed = urls::parse(upload_url);
  if (!parsed) return false;
  if (parsed->scheme() == "https") return true;
  if (parsed->scheme() != "http") return false;
  return is_loopback_host(std::string(parsed->hostname())) || starts_with_ci(base_url, "http://");
}

CoreError transport_error(const http_engine::TransportError& e) {
  return CoreError::http(HttpTransportError{e.text, e.status});
}

}  // namespace

const records::RecordDesc& record_desc(const UploadUrlResponse*) {
  using U = UploadUrlResponse;
  static constexpr records::FieldDesc kFields[] = {
      records::req<&U::trace_id>("trace_id"),
      records::req<&U::trace_ref>("trace_ref"),
      records::req<&U::upload_url>("upload_url"),
      records::req<&U::expires_in_seconds>("expires_in_seconds"),
      records::req<&U::storage_key>("storage_key"),
      records::dflt<&U::max_size_bytes>("max_size_bytes"),
  };
  static constexpr records::RecordDesc kDesc{"UploadUrlResponse", kFields};
  return kDesc;
}

std::string redact_url(std::string_view url) {
  return url_display::without_user_info(url.substr(0, url.find_first_of("?#")));
}

CoreError map_http_error(http::HttpError e) {
  using K = http::HttpError::Kind;
  switch (e.kind()) {
    case K::Request: {
      const auto* t = e.as_request();
      return CoreError::http(HttpTransportError{t->text, t->status});
    }
    case K::Response: return CoreError::http_response(*e.as_response());
    case K::InvalidUrl:
    case K::JsonParse: return CoreError::internal(e.display());
  }
  return CoreError::internal(e.display());
}

CoreResult<TraceUploadClient> TraceUploadClient::create(std::string_view base_url, std::string_view api_key,
                                                        std::uint64_t timeout_secs) {
  auto client = http::HttpClient::create(base_url, api_key, timeout_secs);
  if (!client) return err(CoreError::internal("failed to create http client: " + client.error().display()));
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return TraceUploadClient(std::move(client).value(), std::move(base), timeout_secs);
}

CoreResult<std::size_t> TraceUploadClient::trace_size(const Json& trace) {
  return json_text::dump_compact(trace).size();
}

CoreResult<bool> TraceUploadClient::should_upload(const Json& trace, std::size_t threshold_bytes) {
  auto size = trace_size(trace);
  if (!size) return err(std::move(size).error());
  return *size > threshold_bytes;
}

boost::asio::awaitable<CoreResult<UploadUrlResponse>> TraceUploadClient::create_upload_url(
    std::optional<std::string> content_type, std::optional<std::int64_t> expires_in_seconds) const {
  Json body = Json::object();
  body["content_type"] = content_type ? std::move(*content_type) : std::string(kDefaultContentType);
  if (expires_in_seconds) body["expires_in_seconds"] = *expires_in_seconds;
  auto r = co_await client_.post_json<http::BodyText>(kRoute, body);
  if (!r) co_return err(map_http_error(std::move(r).error()));
  // The answer holds the granted URL, whose user information and query are
  // credentials: a refused answer is named by the reader's message alone,
  // without the start of the answer other decoding errors quote. The reader
  // quotes only values it refuses, and a string upload_url is never one.
  auto grant = records::from_text<UploadUrlResponse>(r->text);
  if (!grant) {
    co_return err(map_http_error(http::HttpError::json_parse(diagnostics::escape_controls(grant.error().display()))));
  }
  co_return std::move(grant).value();
}

boost::asio::awaitable<CoreResult<std::string>> TraceUploadClient::upload_trace(
    const Json& trace, std::optional<std::string> content_type, std::optional<std::int64_t> expires_in_seconds) const {
  const std::string type = content_type ? std::move(*content_type) : std::string(kDefaultContentType);
  // Checked before anything is sent: a CR or LF would split the upload's
  // header block.
  if (!http_engine::is_valid_header_value(type)) {
    co_return err(CoreError::http("invalid header value for Content-Type"));
  }
  std::string body = json_text::dump_compact(trace);
  std::optional<std::string> requested_type = type;
  auto granted = co_await create_upload_url(std::move(requested_type), expires_in_seconds);
  if (!granted) co_return err(std::move(granted).error());
  const UploadUrlResponse& url = *granted;
  if (url.max_size_bytes && static_cast<std::int64_t>(body.size()) > *url.max_size_bytes) {
    co_return err(CoreError::validation("trace exceeds max size " + std::to_string(*url.max_size_bytes) + " bytes"));
  }
  if (!upload_url_allowed(url.upload_url, base_url_)) {
    co_return err(CoreError::validation("refusing to upload over an unencrypted or unsupported URL: " +
                                        redact_url(url.upload_url)));
  }
  http_engine::ClientConfig config;
  // Far beyond any real wait, and within what a duration can hold.
  constexpr std::uint64_t kLongest = 1'000'000'000'000ULL;
  config.total_timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_secs_, kLongest)));
  config.max_redirects = 0;
  auto upload = http_engine::Client::create(std::move(config));
  if (!upload) co_return err(CoreError::internal("failed to build upload client: " + upload.error().text));
  http_engine::Request put;
  put.method = "PUT";
  put.url = url.upload_url;
  put.headers.set("Content-Type", type);
  put.body = std::move(body);
  auto answer = co_await upload->open(std::move(put));
  if (!answer) co_return err(transport_error(answer.error()));
  const std::uint16_t status = answer->status();
  if (status < 200 || status > 299) {
    // Of a refusal only the quoted start is read: the store's answer can be
    // any size.
    const std::string shown = co_await http::error_body_snippet(*answer);
    co_return err(CoreError::http_response(status, redact_url(url.upload_url), "trace_upload_failed", shown));
  }
  // Read to its end, so that an answer cut short fails the upload; nothing
  // of it is kept.
  if (auto rest = co_await answer->skip_to_end(); !rest) co_return err(transport_error(rest.error()));
  co_return url.trace_ref;
}

}  // namespace trace_upload
