/*
 * Implements the HTTP layer to the backend. It defines the HttpError kinds with their display and
 * debug texts and their mapping onto CoreError, plus helpers for header text, form encoding and
 * absolute URLs. It also defines HttpClient, whose request methods all go through
 * send_with_x402_retry. That method sends once; when a payer came from the environment and the
 * backend's own origin answers 402 with a readable demand, it signs the demand and sends a clone
 * of the request again. Client creation fixes the default headers: the bearer key, and the user
 * and org ids taken from the environment.
 */
#include "http.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "diagnostics.hpp"
#include "env.hpp"
#include "json_text.hpp"
#include "shared_client.hpp"
#include "text.hpp"
#include "url_display.hpp"
#include "x402.hpp"

namespace http {

namespace asio = boost::asio;
using http_engine::TransportError;

// ---------------------------------------------------------------------------
// Errors

HttpError HttpError::response(HttpErrorDetail d) {
  // Every Response error is made here, so none stores credentials from the URL.
  d.url = url_display::without_user_info(d.url);
  return HttpError(Kind::Response, std::move(d));
}

HttpError HttpError::from_response(std::uint16_t status, std::string_view url, std::optional<std::string_view> body) {
  HttpErrorDetail d;
  d.status = status;
  d.url = std::string(url);
  d.message = "request_failed";
  // The snippet is cut in characters, so a multi-byte character is never split.
  if (body) d.body_snippet = std::string(text::truncate_chars(*body, kSnippetChars));
  return response(std::move(d));
}

asio::awaitable<std::string> error_body_snippet(http_engine::BodyStream& stream) {
  // At most kErrorBodyBytes are read whatever the body's size. A failed read gives an empty
  // snippet rather than an error.
  auto head = co_await stream.read_prefix(HttpError::kErrorBodyBytes);
  if (!head) co_return std::string();
  co_return text::utf8_lossy_prefix(*head, HttpError::kSnippetChars);
}

std::string HttpError::display() const {
  switch (kind_) {
    case Kind::Request: {
      const auto& e = std::get<TransportError>(payload_);
      return fmt::format("request failed: {} (is_connect={}, is_timeout={})", e.text, e.is_connect, e.is_timeout);
    }
    case Kind::Response:
      return std::get<HttpErrorDetail>(payload_).display();
    case Kind::InvalidUrl:
      return "invalid url: " + std::get<std::string>(payload_);
    case Kind::JsonParse:
      return "json parse error: " + std::get<std::string>(payload_);
  }
  // Reached only for a Kind value outside the enumerators.
  return {};
}

namespace {
std::string debug_quoted(std::string_view s) { return fmt::format("\"{}\"", s); }
}  // namespace

std::string debug_string(const HttpErrorDetail& d) {
  // An absent snippet shows as None, a present one as Some("...").
  return fmt::format("HttpErrorDetail {{ status: {}, url: {}, message: {}, body_snippet: {} }}", d.status,
                     debug_quoted(d.url), debug_quoted(d.message),
                     d.body_snippet ? "Some(" + debug_quoted(*d.body_snippet) + ")" : std::string("None"));
}

std::string HttpError::debug() const {
  switch (kind_) {
    case Kind::Request: {
      const auto& e = std::get<TransportError>(payload_);
      return fmt::format("Request({}, is_connect: {}, is_timeout: {})", debug_quoted(e.text), e.is_connect, e.is_timeout);
    }
    case Kind::Response:
      return "Response(" + debug_string(std::get<HttpErrorDetail>(payload_)) + ")";
    case Kind::InvalidUrl:
      return "InvalidUrl(" + debug_quoted(std::get<std::string>(payload_)) + ")";
    case Kind::JsonParse:
      return "JsonParse(" + debug_quoted(std::get<std::string>(payload_)) + ")";
  }
  return {};
}

CoreError to_core_error(HttpError e) {
  using K = HttpError::Kind;
  switch (e.kind()) {
    case K::Request: {
      const auto* t = e.as_request();
      // The transport text and any status received before the failure both carry over.
      return CoreError::http(HttpTransportError{t->text, t->status});
    }
    case K::Response:
      return CoreError::http_response(*e.as_response());
    case K::InvalidUrl:
      // InvalidUrl and JsonParse carry a string payload, which text() returns.
      return CoreError::invalid_input(*e.text());
    case K::JsonParse:
      return CoreError::protocol(*e.text());
  }
  // Reached only for a Kind value outside the enumerators.
  return CoreError::internal(e.display());
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

bool is_header_text(std::string_view v) noexcept {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // Only tab and printable ASCII pass. Any byte of 0x80 or above fails, so a non-ASCII header
    // falls back to the body.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// application/x-www-form-urlencoded as browsers write it.
void form_encode(std::string& out, std::string_view s) {
  // "a b/é" encodes as "a+b%2F%C3%A9": unreserved bytes stay, a space becomes "+", and every other
  // byte becomes two upper-case hex digits.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
  constexpr auto kMax = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  // Multiplying anything above max/1000 by 1000 would overflow, so those values clamp to the
  // largest duration.
  if (secs > static_cast<std::uint64_t>(kMax / 1000)) return std::chrono::milliseconds(kMax);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(secs) * 1000);
}

}  // namespace

std::optional<std::string> extract_payment_required_header(const HeaderMap& headers, std::string_view body) {
  auto value = headers.get("PAYMENT-REQUIRED");
  // The unprefixed header wins when both are present.
  if (!value) value = headers.get("X-PAYMENT-REQUIRED");
  // A header holding disallowed bytes does not end the search; the body is tried next.
  if (value && is_header_text(*value)) return std::string(*value);

  auto doc = json_text::parse(body);
  if (!doc) return std::nullopt;
  // When the body has "detail", only that object is searched. Both
  // {"detail":{"x402":{"payment_required_header":"abc"}}} and
  // {"x402":{"payment_required_header":"abc"}} give "abc".
  const nlohmann::json* node = &*doc;
  if (node->is_object()) {
    auto d = node->find("detail");
    if (d != node->end()) node = &*d;
  }
  for (const char* key : {"x402", "payment_required_header"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// ---------------------------------------------------------------------------
// HttpClient

Result<HttpClient, HttpError> HttpClient::create(std::string_view base_url, std::string_view api_key,
                                                 std::uint64_t timeout_secs) {
  http_engine::ClientConfig config = shared_client::pooled_settings();
  config.total_timeout = seconds_to_ms(timeout_secs);

  if (!api_key.empty()) {
    std::string bearer = fmt::format("Bearer {}", api_key);
    for (char ch : bearer) {
      auto c = static_cast<unsigned char>(ch);
      // Control bytes other than tab, and DEL, are refused; bytes of 0x80 and above pass. The
      // failure is reported with the InvalidUrl kind.
      if ((c < 0x20 && c != '\t') || c == 0x7F) return err(HttpError::invalid_url("invalid api key characters"));
    }
    config.default_headers.add("Authorization", std::move(bearer));
  }
  // The first variable that is set decides, even when its value cannot be
  // sent: then the header is left out.
  if (auto user = env::first_set({"ORVAN_USER_ID", "X_USER_ID"});
      user && http_engine::is_valid_header_value(*user)) {
    config.default_headers.add("X-User-ID", std::move(*user));
  }
  if (auto org = env::first_set({"ORVAN_ORG_ID", "X_ORG_ID"}); org && http_engine::is_valid_header_value(*org)) {
    config.default_headers.add("X-Org-ID", std::move(*org));
  }

  auto client = http_engine::Client::create(std::move(config));
  if (!client) return err(HttpError::request(std::move(client).error()));

  std::shared_ptr<const x402::X402Payer> payer;
  // Without a payer from the environment, a 402 is returned like any other answer.
  if (auto p = x402::X402Payer::from_env()) payer = std::make_shared<const x402::X402Payer>(std::move(*p));

  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return HttpClient(std::move(base), std::string(api_key), std::move(payer), std::move(client).value());
}

std::string abs_url(std::string_view base_url, std::string_view path) {
  // An absolute http or https path is used as is, bypassing the base URL and its origin.
  if (path.substr(0, 7) == "http://" || path.substr(0, 8) == "https://") return std::string(path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view base = base_url;
  if (base.size() >= 4 && base.substr(base.size() - 4) == "/api" && path.substr(0, 4) == "api/") {
    path.remove_prefix(4);
  }
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out += base;
  out += '/';
  out += path;
  return out;
}

std::string HttpClient::abs_url(std::string_view path) const { return http::abs_url(base_url_, path); }

HttpError HttpClient::json_failure(std::string reader_message, std::string_view body) {
  // 100 characters hold at least the 100 bytes quoted.
  constexpr std::size_t kQuotedBytes = 100;
  std::string text = text::utf8_lossy_prefix(body, kQuotedBytes);
  // The cut falls at 100 bytes or just before, never inside a character.
  std::string_view head = std::string_view(text).substr(0, text::floor_char_boundary(text, kQuotedBytes));
  // Both parts can hold the server's text (a reader names a value it
  // refused): escaped as a whole, which leaves escapes already made alone.
  return HttpError::json_parse(diagnostics::escape_controls(fmt::format("{}: {}", reader_message, head)));
}

void append_query(std::string& url, const QueryPairs& query) {
  if (query.empty()) return;
  // A URL that already has a query is extended: "/x?a=1" with b=c gives "/x?a=1&b=c".
  url += url.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) url += '&';
    first = false;
    form_encode(url, name);
    url += '=';
    form_encode(url, value);
  }
}

asio::awaitable<Result<HttpClient::Answer, HttpError>> HttpClient::get_raw(std::string_view path,
                                                                           std::optional<QueryPairs> query) const {
  Request req;
  req.method = "GET";
  std::string url = abs_url(path);
  req.url = url;
  if (query) append_query(req.url, *query);
  auto raw = co_await send_with_x402_retry(std::move(req));
  if (!raw) co_return err(std::move(raw).error());
  // The answer's URL leaves out the query string.
  co_return Answer{raw->status, std::move(url), std::move(raw->body)};
}

asio::awaitable<Result<nlohmann::json, HttpError>> HttpClient::get_json(std::string_view path,
                                                                       std::optional<QueryPairs> query) const {
  return get<nlohmann::json>(path, std::move(query));
}

asio::awaitable<Result<HttpClient::Answer, HttpError>> HttpClient::send_json_raw(const char* method,
                                                                                 std::string_view path,
                                                                                 std::string body,
                                                                                 const HeaderMap* headers) const {
  Request req;
  req.method = method;
  req.url = abs_url(path);
  // set replaces by name, so a caller's Content-Type given in `headers` overrides this one.
  req.headers.set("Content-Type", "application/json");
  if (headers) {
    for (const auto& [name, value] : *headers) req.headers.set(name, value);
  }
  req.body = std::move(body);
  std::string url = req.url;
  auto raw = co_await send_with_x402_retry(std::move(req));
  if (!raw) co_return err(std::move(raw).error());
  co_return Answer{raw->status, std::move(url), std::move(raw->body)};
}

asio::awaitable<Result<HttpClient::Answer, HttpError>> HttpClient::post_multipart_raw(
    std::string_view path, const QueryPairs& fields, const std::vector<MultipartFile>& files) const {
  Request req;
  req.method = "POST";
  req.url = abs_url(path);
  http_engine::MultipartForm form;
  // Plain fields carry neither a filename nor a content type.
  for (const auto& [name, value] : fields) form.parts.push_back({name, std::nullopt, value, std::nullopt});
  for (const auto& f : files) form.parts.push_back({f.name, f.filename, f.bytes, f.content_type});
  req.body = std::move(form);
  std::string url = req.url;
  auto raw = co_await send_with_x402_retry(std::move(req));
  if (!raw) co_return err(std::move(raw).error());
  co_return Answer{raw->status, std::move(url), std::move(raw->body)};
}

asio::awaitable<Result<void, HttpError>> HttpClient::delete_(std::string_view path) const {
  Request req;
  req.method = "DELETE";
  req.url = abs_url(path);
  std::string url = req.url;
  auto raw = co_await send_with_x402_retry(std::move(req));
  if (!raw) co_return err(std::move(raw).error());
  // A 2xx answer succeeds without its body being looked at.
  if (raw->status >= 200 && raw->status <= 299) co_return Result<void, HttpError>();
  // Blank bytes decode to blank text and nothing else does (an ill-formed
  // sequence becomes U+FFFD), so only the kept part needs decoding.
  if (text::is_blank(raw->body)) co_return err(HttpError::from_response(raw->status, url, std::nullopt));
  co_return err(
      HttpError::from_response(raw->status, url, text::utf8_lossy_prefix(raw->body, HttpError::kSnippetChars)));
}

bool HttpClient::is_own_origin(std::string_view url) const {
  auto own = http_engine::origin_of(base_url_);
  // A base URL with no origin matches nothing, so no payment is ever made for it.
  return own && http_engine::origin_of(url) == own;
}

asio::awaitable<Result<RawResponse, HttpError>> HttpClient::send_with_x402_retry(Request request) const {
  // Of an error answer only what its error quotes is read: it can be any
  // size. A 402 that could be paid may carry its demand in the body, which
  // is then read up to the demand bound and one byte more.
  const bool may_pay = payer_ != nullptr;
  // A possible payment needs room to check the demand bound: one byte past kMaxDemandBodyBytes
  // marks a body as too large.
  request.error_body_limit = may_pay ? kMaxDemandBodyBytes + 1 : HttpError::kErrorBodyBytes;
  // A request that cannot be cloned is still sent once, but a 402 to it is returned as is.
  std::optional<Request> first = request.try_clone();
  const bool have_template = first.has_value();
  // Chosen before the co_await: g++ 12 can evaluate the wrong arm of a
  // conditional operator inside a co_await expression.
  Request to_send = have_template ? std::move(*first) : std::move(request);
  auto sent = co_await client_.send(std::move(to_send));
  if (!sent) co_return err(HttpError::request(std::move(sent).error()));
  http_engine::Response answer = std::move(sent).value();

  // This moves out of `answer`, so it must be called at most once on each path.
  auto plain = [&answer]() { return RawResponse{answer.status, std::move(answer.headers), std::move(answer.body)}; };
  if (answer.status != 402 || !may_pay || !have_template) co_return plain();
  // A payment is a bearer credential for the backend alone: a demand that
  // another origin answered (an absolute URL, a redirect) is not paid, nor
  // one whose repeat would go to another origin first.
  if (!is_own_origin(answer.url) || !is_own_origin(request.url)) co_return plain();

  // A body past the bound cannot hold a demand: it is quoted like any other.
  const std::string_view demand_body =
      answer.body.size() <= kMaxDemandBodyBytes ? std::string_view(answer.body) : std::string_view();
  // A body over the bound is passed as empty, so only the headers can hold the demand.
  auto demand = extract_payment_required_header(answer.headers, demand_body);
  if (!demand) co_return plain();
  auto signature = payer_->build_payment_signature_header(*demand);
  // When no signature can be built, the 402 itself is the answer.
  if (!signature) co_return plain();
  // `request` still holds the original, since the first send consumed its clone.
  std::optional<Request> second = request.try_clone();
  if (!second) co_return plain();
  if (!http_engine::is_valid_header_value(*signature)) {
    // An unsendable signature is an error rather than a silent return of the 402, and it uses the
    // InvalidUrl kind.
    co_return err(HttpError::invalid_url("invalid x402 payment signature header"));
  }
  second->headers.set("PAYMENT-SIGNATURE", std::move(signature).value());
  // curl would forward the signature along a redirect to another origin;
  // the paid request stops there instead, with the redirect as its answer.
  second->redirects_within_origin = true;
  // The paid request is never paid again, so its error body needs only the quoting bound.
  second->error_body_limit = HttpError::kErrorBodyBytes;

  auto paid = co_await client_.send(std::move(*second));
  if (!paid) co_return err(HttpError::request(std::move(paid).error()));
  // The paid answer is returned whatever its status, even another 402; there is no third attempt.
  co_return RawResponse{paid->status, std::move(paid->headers), std::move(paid->body)};
}

}  // namespace http
