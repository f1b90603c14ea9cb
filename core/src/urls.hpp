// Where the backend lives, the fixed backend routes and WHATWG URL parsing.
// The form in which messages show a URL is url_display's.
//
// Base-URL resolution reads the process environment afresh on every call;
// nothing is cached. Parsing follows the WHATWG URL Standard; a failure is
// reported as CoreError::UrlParse carrying one of nine fixed parser messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace urls {

// A parsed URL. Its text form (href) is the WHATWG serialisation: scheme and
// host lower-cased, a default port dropped, an empty special path written
// "/". Copyable; a moved-from Url may only be assigned to or destroyed.
class Url {
 public:
  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  ~Url();

  // The views below point into the Url and stay valid until it is changed
  // or destroyed.

  // The whole serialisation.
  std::string_view href() const;
  // Without the trailing ':' ("https").
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // Host and port as "host[:port]" ("example.com:8080", "[::1]"); empty
  // when the URL has no host.
  std::string_view host() const;
  // The host alone; IPv6 addresses keep their brackets.
  std::string_view hostname() const;
  // The explicit port; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port() const;
  // The path as serialised ("/a/b", "/" for an empty special path).
  std::string_view path() const;
  // Without the leading '?' / '#'; none when the URL has none (an empty
  // query "?" gives an empty value).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Setters with the URL Standard's setter semantics (the value is
  // percent-encoded as needed). A path is ignored for URLs with an opaque
  // path ("mailto:x"). The query and fragment are given without their '?' /
  // '#': none removes them, an empty text leaves an empty one ("?").
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

 private:
  struct Impl;
  explicit Url(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend CoreResult<Url> parse(std::string_view input);
  friend CoreResult<Url> parse_with_base(std::string_view input, const Url& base);
};

// Parses an absolute URL. The error is CoreError::UrlParse with one of:
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
CoreResult<Url> parse(std::string_view input);

// Parses `input` relative to `base`; errors as for parse().
CoreResult<Url> parse_with_base(std::string_view input, const Url& base);

// ---- Backend location -----------------------------------------------------

// The local backend used when nothing else is configured.
inline constexpr std::string_view kLocalBackendUrl = "http://localhost:8000";

// The variable's value, untrimmed, when it is set, valid UTF-8 and not blank;
// otherwise a copy of the default.
std::string env_or_default(std::string_view name, std::string_view fallback);

// The backend base URL from ORVAN_BACKEND_URL_OVERRIDE, the deployment mode
// and the backend URL variables; never fails.
std::string backend_url_base();

// ORVAN_FRONTEND_URL, else the built-in public web frontend origin.
std::string frontend_url_base();

// ---- Routes (trailing slashes of the base removed) ------------------------

std::string backend_url_api();
std::string backend_me_url(std::string_view base_url);
std::string backend_health_url(std::string_view base_url);
std::string backend_demo_keys_url(std::string_view base_url);
std::string backend_url_orvan_research_base();
std::string backend_url_orvan_research_openai();
std::string backend_url_orvan_research_anthropic();

// Base without trailing slashes, then the path: as is when it starts with
// "/", after one "/" otherwise; an empty path gives the cleaned base.
std::string join_url(std::string_view base, std::string_view path);

// "http://{host}:{port}", unchecked.
std::string local_backend_url(std::string_view host, std::uint16_t port);

// ---- Task-app ("container") and inference URLs ----------------------------

// "http://{host}:{port}" parsed.
CoreResult<Url> make_container_url(std::string_view host, std::uint16_t port);

// Parses and requires an http or https scheme (else CoreError::InvalidInput
// "unsupported scheme: {scheme}").
CoreResult<Url> validate_container_url(std::string_view url);

// Strips a trailing "/v1" and then a trailing "/api" from the path (each at
// most once, trailing slashes ignored), drops query and fragment.
CoreResult<Url> normalize_backend_base(std::string_view url);

// Strips the first matching of "/chat/completions", "/completions", "/chat"
// from the end of the path and drops the fragment; the query stays.
CoreResult<Url> normalize_inference_base(std::string_view url);

// ---- Identifiers in request paths -----------------------------------------

// An identifier made into exactly one segment of a request path: every byte
// outside the unreserved set (A-Z a-z 0-9 - . _ ~) is percent-encoded, so
// ordinary ids are unchanged and "/", "?" or "#" in an id cannot change the
// path.
std::string encode_path_segment(std::string_view id);

// True for "." and ".." and their percent-encoded spellings: URL parsers
// resolve such a segment away, so a request naming it reaches another path.
bool is_dot_segment(std::string_view segment) noexcept;

// The encoded id when it can name one resource: not empty and not a dot
// segment. Every id sent inside a request path goes through here.
std::optional<std::string> id_segment(std::string_view id);

}  // namespace urls
