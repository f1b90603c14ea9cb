/*
 * Builds the display texts of the structured error payloads and of CoreError, and the HttpResponse
 * constructors. message() gives the payload text alone. display() adds a kind prefix, except for
 * the three structured kinds, whose own display already names the failure.
 */
#include "errors.hpp"

#include <fmt/format.h>

#include "records.hpp"
#include "text.hpp"
#include "url_display.hpp"

// Texts the server chose (the body, its usage message and tier) are shown
// with their control characters escaped, so that printing an error can
// neither drive a terminal nor forge a line.

std::string HttpErrorInfo::display() const {
  std::string out = fmt::format("HTTP {} for {}: {}", status, url, message);
  if (body_snippet) {
    out += " | body[0:200]=";
    // The snippet is cut to 200 characters before escaping, so the shown part can be longer: a
    // snippet of 200 line feeds prints as 400 characters.
    records::append_control_escaped(out, text::truncate_chars(*body_snippet, 200));
  }
  return out;
}

std::string UsageLimitInfo::display() const {
  std::string out = "Rate limit exceeded: ";
  records::append_control_escaped(out, message);
  out += fmt::format(" ({}/{}) for tier '", text::format_fixed_shortest(current), text::format_fixed_shortest(limit));
  records::append_control_escaped(out, tier);
  out += "'. Upgrade at ";
  out += upgrade_url;
  return out;
}

std::string JobErrorInfo::display() const {
  std::string out = fmt::format("Job {} failed: {}", job_id, message);
  if (code) out += fmt::format(" (code: {})", *code);
  return out;
}

CoreError CoreError::http_response(HttpErrorInfo info) {
  // The stored URL, and so every later display of it, carries no user information.
  info.url = url_display::without_user_info(info.url);
  return {Kind::HttpResponse, std::move(info)};
}

CoreError CoreError::http_response(std::uint16_t status, std::string url, std::string message,
                                   std::optional<std::string_view> body) {
  HttpErrorInfo info{status, std::move(url), std::move(message), std::nullopt};
  // The cut counts characters, not bytes, so a multi-byte character is never split.
  if (body) info.body_snippet = std::string(text::truncate_chars(*body, 200));
  // Delegating keeps the stripping of the URL in one place.
  return http_response(std::move(info));
}

std::string CoreError::message() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return p;
        } else if constexpr (std::is_same_v<P, HttpTransportError>) {
          // Only the transport text is returned; a status received before the failure stays in the
          // payload and is not shown.
          return p.text;
        } else {
          return p.display();
        }
      },
      payload_);
}

std::string CoreError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::InvalidInput: prefix = "invalid input: "; break;
    case Kind::UrlParse: prefix = "url parse error: "; break;
    case Kind::Http: prefix = "http error: "; break;
    case Kind::Authentication: prefix = "authentication failed: "; break;
    case Kind::Validation: prefix = "validation error: "; break;
    case Kind::Config: prefix = "config error: "; break;
    case Kind::Timeout: prefix = "timeout: "; break;
    case Kind::Protocol: prefix = "protocol error: "; break;
    case Kind::Internal: prefix = "internal error: "; break;
    case Kind::HttpResponse:
    case Kind::UsageLimit:
    case Kind::Job:
      // These kinds keep an empty prefix: their message() is already a full sentence ("HTTP 404
      // for ...", "Job ... failed: ...").
      break;
  }
  std::string out(prefix);
  out += message();
  return out;
}
