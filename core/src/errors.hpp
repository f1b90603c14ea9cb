// CoreError: the one error type of the core engine, and its payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

// An HTTP answer with a non-success status. The snippet is the body's start
// as the server sent it (invalid UTF-8 replaced): data that callers parse.
// Only the display escapes its control characters.
struct HttpErrorInfo {
  std::uint16_t status = 0;
  std::string url;
  std::string message;
  std::optional<std::string> body_snippet;

  // "HTTP {} for {}: {}" then " | body[0:200]={}" when a snippet is present.
  std::string display() const;
};

// The HTTP client's detailed error for a non-success answer has the same
// fields and the same display.
using HttpErrorDetail = HttpErrorInfo;

// A failure below HTTP (connect, TLS, timeout, reading the body...). `status`
// is set when the failure happened after a status line was received.
struct HttpTransportError {
  std::string text;
  std::optional<std::uint16_t> status;
};

class CoreError;

// The payload of a 429 usage-limit answer.
struct UsageLimitInfo {
  std::string message;
  std::string api;
  double current = 0;
  double limit = 0;
  std::string tier;
  std::optional<std::int64_t> retry_after_seconds;
  std::string upgrade_url;

  // "Rate limit exceeded: {} ({}/{}) for tier '{}'. Upgrade at {}"
  std::string display() const;

  // Reads the body of a 429 answer; fails with CoreError::Protocol.
  static Result<UsageLimitInfo, CoreError> from_http_429(std::string_view api,
                                                         const HttpErrorDetail& detail);
};

struct JobErrorInfo {
  std::string job_id;
  std::string message;
  std::optional<std::string> code;

  // "Job {} failed: {}" then " (code: {})" when a code is present.
  std::string display() const;
};

class CoreError {
 public:
  // The order is fixed: the Python error mapping dispatches on it.
  enum class Kind : std::uint8_t {
    InvalidInput = 0,
    UrlParse = 1,
    Http = 2,
    HttpResponse = 3,
    Authentication = 4,
    Validation = 5,
    UsageLimit = 6,
    Job = 7,
    Config = 8,
    Timeout = 9,
    Protocol = 10,
    Internal = 11,
  };

  static CoreError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static CoreError url_parse(std::string parser_message) { return {Kind::UrlParse, std::move(parser_message)}; }
  static CoreError http(HttpTransportError e) { return {Kind::Http, std::move(e)}; }
  static CoreError http(std::string text) { return http(HttpTransportError{std::move(text), std::nullopt}); }
  // The URL is kept without its user information (url_display::without_user_info):
  // every HttpResponse error is made here.
  static CoreError http_response(HttpErrorInfo info);
  // Keeps the first 200 characters of `body` as the snippet.
  static CoreError http_response(std::uint16_t status, std::string url, std::string message,
                                 std::optional<std::string_view> body);
  static CoreError authentication(std::string text) { return {Kind::Authentication, std::move(text)}; }
  static CoreError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static CoreError usage_limit(UsageLimitInfo info) { return {Kind::UsageLimit, std::move(info)}; }
  static CoreError job(JobErrorInfo info) { return {Kind::Job, std::move(info)}; }
  static CoreError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static CoreError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static CoreError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static CoreError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }

  // The payload text without the display prefix. For Http it is the
  // transport text; for the three structured variants it is their display.
  std::string message() const;

  const HttpTransportError* as_http() const noexcept { return std::get_if<HttpTransportError>(&payload_); }
  const HttpErrorInfo* as_http_response() const noexcept { return std::get_if<HttpErrorInfo>(&payload_); }
  const UsageLimitInfo* as_usage_limit() const noexcept { return std::get_if<UsageLimitInfo>(&payload_); }
  const JobErrorInfo* as_job() const noexcept { return std::get_if<JobErrorInfo>(&payload_); }

  // The full text: a fixed prefix ("invalid input: ", ...) and the payload,
  // or the structured payload's own display.
  std::string display() const;

 private:
  using Payload = std::variant<std::string, HttpTransportError, HttpErrorInfo, UsageLimitInfo, JobErrorInfo>;
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using CoreResult = Result<T, CoreError>;
