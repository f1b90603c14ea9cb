// HttpClient: the authenticated JSON client of the backend API, with the
// bearer key, the identity headers, pooled connections and one x402 payment
// retry for HTTP 402 answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "http_engine.hpp"
#include "records.hpp"
#include "result.hpp"
#include "text.hpp"

namespace x402 {
class X402Payer;
}

namespace http {

using HeaderMap = http_engine::HeaderMap;
using Request = http_engine::Request;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs to `url` as an application/x-www-form-urlencoded query
// ("?" or "&" first); nothing for an empty list.
void append_query(std::string& url, const QueryPairs& query);

// The error of the HttpClient layer.
class HttpError {
 public:
  enum class Kind : std::uint8_t { Request, Response, InvalidUrl, JsonParse };

  static HttpError request(http_engine::TransportError e) { return HttpError(Kind::Request, std::move(e)); }
  // The URL is kept without its user information (url_display::without_user_info):
  // every Response error is made here.
  static HttpError response(HttpErrorDetail d);
  static HttpError invalid_url(std::string text) { return HttpError(Kind::InvalidUrl, std::move(text)); }
  static HttpError json_parse(std::string text) { return HttpError(Kind::JsonParse, std::move(text)); }
  // Characters of an error answer's body that a `Response` keeps.
  static constexpr std::size_t kSnippetChars = 4096;
  // Bytes of an error answer's body read to find them: a character takes
  // at most four bytes, and each ill-formed byte counts as one character.
  static constexpr std::size_t kErrorBodyBytes = 4 * kSnippetChars;

  // `Response` with "request_failed" and at most kSnippetChars characters of
  // the body.
  static HttpError from_response(std::uint16_t status, std::string_view url, std::optional<std::string_view> body);

  Kind kind() const noexcept { return kind_; }
  const http_engine::TransportError* as_request() const noexcept {
    return std::get_if<http_engine::TransportError>(&payload_);
  }
  const HttpErrorDetail* as_response() const noexcept { return std::get_if<HttpErrorDetail>(&payload_); }
  // The text of InvalidUrl and JsonParse.
  const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }

  std::string display() const;
  // Variant name and payload, for diagnostics only.
  std::string debug() const;

 private:
  using Payload = std::variant<http_engine::TransportError, HttpErrorDetail, std::string>;
  HttpError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string debug_string(const HttpErrorDetail& d);

// The start of an error answer's body as text, for clients that read their
// answers as streams: at most HttpError::kSnippetChars characters (invalid
// UTF-8 replaced), read no further than they need, so that an answer of any
// size costs only that. A body that cannot be read gives the empty text.
// Data, as the server sent it: a message that quotes it escapes it first.
boost::asio::awaitable<std::string> error_body_snippet(http_engine::BodyStream& stream);

// The plain conversion to the core's error: Request -> Http (with the
// transport text and status), Response -> HttpResponse, InvalidUrl ->
// InvalidInput, JsonParse -> Protocol. API areas with their own table (the
// jobs client) convert themselves.
CoreError to_core_error(HttpError e);

// One file part of a multipart upload.
struct MultipartFile {
  MultipartFile(std::string_view name, std::string_view filename, std::string bytes,
                std::optional<std::string> content_type)
      : name(name), filename(filename), bytes(std::move(bytes)), content_type(std::move(content_type)) {}

  std::string name;
  std::string filename;
  std::string bytes;
  std::optional<std::string> content_type;
};

// An answer as the request frame read it. The body of a 2xx answer is whole;
// of any other only its start: as far as error texts quote it, or, for a 402
// that could be paid, as far as a demand in it is looked for
// (kMaxDemandBodyBytes and one byte more).
struct RawResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

// The demand text of a 402 answer: the PAYMENT-REQUIRED header, else
// X-PAYMENT-REQUIRED, else the body's detail.x402.payment_required_header.
std::optional<std::string> extract_payment_required_header(const HeaderMap& headers, std::string_view body);

// The URL of `path` under `base_url` (no trailing "/"): an absolute
// "http://" or "https://" path is used as it is; otherwise leading "/" are
// dropped, a leading "api/" too when the base ends with "/api", and base and
// path are joined with one "/".
std::string abs_url(std::string_view base_url, std::string_view path);

// The body of a 2xx answer, unread: as the answer type of a request
// (`get<BodyText>`, `post_json<BodyText>`), for callers that decode the text
// themselves (the bindings build Python objects straight from it). A status
// outside 2xx fails as for any other answer type; a caller's decoding failure
// is reported with HttpClient::json_failure, as the built-in decoding does.
struct BodyText {
  std::string text;
};

// Requests are awaitables that borrow their arguments: await them in the
// expression that makes them (`co_await client.get_json(path)`).
class HttpClient {
 public:
  // HttpClient::new. Reads the identity headers and the x402 key from the
  // environment once, now.
  static Result<HttpClient, HttpError> create(std::string_view base_url, std::string_view api_key,
                                              std::uint64_t timeout_secs);

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& api_key() const noexcept { return api_key_; }
  bool has_payer() const noexcept { return payer_ != nullptr; }
  // The pooled client, for callers that build their own requests and then
  // use send_with_x402_retry and parse_json.
  const http_engine::Client& client() const noexcept { return client_; }

  std::string abs_url(std::string_view path) const;

  template <class T = nlohmann::json>
  boost::asio::awaitable<Result<T, HttpError>> get(std::string_view path,
                                                   std::optional<QueryPairs> query = std::nullopt) const {
    auto raw = co_await get_raw(path, std::move(query));
    if (!raw) co_return err(std::move(raw).error());
    co_return decode<T>(std::move(*raw));
  }
  boost::asio::awaitable<Result<nlohmann::json, HttpError>> get_json(
      std::string_view path, std::optional<QueryPairs> query = std::nullopt) const;

  // The body is any JSON-writable value (a JSON value or a record), sent as
  // compact JSON; the answer is decoded as T.
  template <class T = nlohmann::json, class B>
  boost::asio::awaitable<Result<T, HttpError>> post_json(std::string_view path, const B& body) const {
    return send_json_as<T>("POST", path, records::to_text(body), nullptr);
  }
  template <class T = nlohmann::json, class B>
  boost::asio::awaitable<Result<T, HttpError>> post_json_with_headers(std::string_view path, const B& body,
                                                                      const std::optional<HeaderMap>& headers) const {
    return send_json_as<T>("POST", path, records::to_text(body), headers ? &*headers : nullptr);
  }
  template <class T = nlohmann::json, class B>
  boost::asio::awaitable<Result<T, HttpError>> patch_json(std::string_view path, const B& body) const {
    return send_json_as<T>("PATCH", path, records::to_text(body), nullptr);
  }

  boost::asio::awaitable<Result<void, HttpError>> delete_(std::string_view path) const;

  template <class T = nlohmann::json>
  boost::asio::awaitable<Result<T, HttpError>> post_multipart(std::string_view path, const QueryPairs& fields,
                                                              const std::vector<MultipartFile>& files) const {
    auto raw = co_await post_multipart_raw(path, fields, files);
    if (!raw) co_return err(std::move(raw).error());
    co_return decode<T>(std::move(*raw));
  }

  // Sends a fully built request, reads the answer (a 2xx body whole, within
  // the pooled clients' bound; of an error answer only what its error shows)
  // and, for a 402 demand that a configured payer can sign, repeats it once
  // with PAYMENT-SIGNATURE. Requests whose body cannot be replayed are not
  // paid, nor demands from any origin but the base URL's; the signature
  // never follows a redirect to another origin.
  boost::asio::awaitable<Result<RawResponse, HttpError>> send_with_x402_retry(Request request) const;

  // The most of a 402 body read for a payment demand it may carry: far more
  // than a demand takes. A longer body is an error answer like any other.
  static constexpr std::size_t kMaxDemandBodyBytes = std::size_t{64} << 10;

  template <class T = nlohmann::json>
  static Result<T, HttpError> parse_json(std::uint16_t status, std::string_view url, std::string_view body) {
    if (status < 200 || status > 299) {
      // Only the kept part is decoded: an error body can be any size.
      return err(HttpError::from_response(status, url, text::utf8_lossy_prefix(body, HttpError::kSnippetChars)));
    }
    auto decoded = records::from_text<T>(body);
    if (!decoded) return err(json_failure(decoded.error().display(), body));
    return std::move(decoded).value();
  }

  // The JsonParse error for a body that could not be decoded: the reader's
  // text and the start of the body, control characters escaped.
  static HttpError json_failure(std::string reader_message, std::string_view body);

 private:
  struct Answer {
    std::uint16_t status;
    std::string url;  // without the query string
    std::string body;
  };

  HttpClient(std::string base_url, std::string api_key, std::shared_ptr<const x402::X402Payer> payer,
             http_engine::Client client)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), payer_(std::move(payer)),
        client_(std::move(client)) {}

  // Whether the URL has the base URL's origin.
  bool is_own_origin(std::string_view url) const;

  template <class T>
  static Result<T, HttpError> decode(Answer&& raw) {
    if constexpr (std::is_same_v<T, BodyText>) {
      if (raw.status < 200 || raw.status > 299) {
        return err(HttpError::from_response(raw.status, raw.url, text::utf8_lossy_prefix(raw.body, HttpError::kSnippetChars)));
      }
      return BodyText{std::move(raw.body)};
    } else {
      return parse_json<T>(raw.status, raw.url, raw.body);
    }
  }

  template <class T>
  boost::asio::awaitable<Result<T, HttpError>> send_json_as(const char* method, std::string_view path,
                                                           std::string body, const HeaderMap* headers) const {
    auto raw = co_await send_json_raw(method, path, std::move(body), headers);
    if (!raw) co_return err(std::move(raw).error());
    co_return decode<T>(std::move(*raw));
  }

  boost::asio::awaitable<Result<Answer, HttpError>> get_raw(std::string_view path,
                                                            std::optional<QueryPairs> query) const;
  boost::asio::awaitable<Result<Answer, HttpError>> send_json_raw(const char* method, std::string_view path,
                                                                  std::string body, const HeaderMap* headers) const;
  boost::asio::awaitable<Result<Answer, HttpError>> post_multipart_raw(std::string_view path,
                                                                       const QueryPairs& fields,
                                                                       const std::vector<MultipartFile>& files) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<const x402::X402Payer> payer_;
  http_engine::Client client_;
};

}  // namespace http
