/*
 * Wraps the ada URL parser behind Url, names the cause when parsing fails, and builds the backend,
 * frontend, container and inference addresses the rest of the program calls. parse and
 * parse_with_base return ada's verdict; only on failure does classify_failure re-walk the cleaned
 * input to pick one of the fixed messages for CoreError::url_parse. The backend base comes from
 * ORVAN_BACKEND_URL_OVERRIDE, then the environment mode, then build-time defaults, and route and
 * join_url append paths after dropping trailing slashes. The normalize functions parse first and
 * then rewrite the path through Url's setters, and id_segment percent-encodes identifiers for use
 * as one path segment.
 */
#include "urls.hpp"

#include <ada.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "build_config.hpp"
#include "env.hpp"
#include "text.hpp"

namespace urls {

// ---- Url --------------------------------------------------------------------

struct Url::Impl {
  // The only state of a Url; every accessor reads views into this aggregator's single href buffer.
  ada::url_aggregator url;
};

// Takes ownership of an already parsed Impl; parse and parse_with_base are the only builders
// shown.
Url::Url(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Copies the whole aggregator so the two Urls never share a buffer. A moved-from Url holds no
// Impl, so it may only be assigned to or destroyed.
Url::Url(const Url& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Url::Url(Url&& other) noexcept = default;
Url& Url::operator=(const Url& other) {
  // The self-check keeps a self-assignment from copying out of an Impl it is about to release.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Url& Url::operator=(Url&& other) noexcept = default;
Url::~Url() = default;

// The views returned here and by the other getters stay valid only until the next setter call on
// this Url, which can rewrite the buffer.
std::string_view Url::href() const { return impl_->url.get_href(); }

std::string_view Url::scheme() const {
  // The protocol includes its colon, for example "https:", which is cut to "https".
  std::string_view protocol = impl_->url.get_protocol();
  if (!protocol.empty() && protocol.back() == ':') protocol.remove_suffix(1);
  return protocol;
}

std::string_view Url::username() const { return impl_->url.get_username(); }
std::string_view Url::password() const { return impl_->url.get_password(); }
std::string_view Url::host() const { return impl_->url.get_host(); }
// host keeps a non-default port ("a.test:8080"), while hostname never has one.
std::string_view Url::hostname() const { return impl_->url.get_hostname(); }

std::optional<std::uint16_t> Url::port() const {
  if (!impl_->url.has_port()) return std::nullopt;
  // The parser only keeps ports within 0..65535.
  auto value = text::parse_u64(impl_->url.get_port());
  // The range check also turns text that text::parse_u64 cannot read into "no port", so the cast
  // never truncates.
  if (!value || *value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string_view Url::path() const { return impl_->url.get_pathname(); }

std::optional<std::string_view> Url::query() const {
  // search_start and hash_start are offsets into href of the '?' and '#' markers, or omitted.
  const ada::url_components& c = impl_->url.get_components();
  if (c.search_start == ada::url_components::omitted) return std::nullopt;
  std::string_view href = impl_->url.get_href();
  std::size_t end = c.hash_start == ada::url_components::omitted ? href.size() : c.hash_start;
  return href.substr(c.search_start + 1, end - c.search_start - 1);
}

std::optional<std::string_view> Url::fragment() const {
  const ada::url_components& c = impl_->url.get_components();
  if (c.hash_start == ada::url_components::omitted) return std::nullopt;
  // Everything after '#' up to the end of href, so an empty fragment gives "" and no '#' gives
  // nullopt.
  return impl_->url.get_href().substr(c.hash_start + 1);
}

// The setter's boolean is dropped; for a URL with an opaque path the standard leaves the path as
// it was.
void Url::set_path(std::string_view path) { (void)impl_->url.set_pathname(path); }

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    // nullopt removes both the query and its '?', which an empty string does not.
    impl_->url.clear_search();
    return;
  }
  // The setter drops one leading '?' and treats "" as removal; prefixing
  // the marker keeps the given text exactly, empty included.
  impl_->url.set_search(std::string("?").append(*query));
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    impl_->url.clear_hash();
    return;
  }
  // As with the query, the prefixed marker keeps an empty fragment as a bare "#" instead of
  // removing it.
  impl_->url.set_hash(std::string("#").append(*fragment));
}

// ---- Failure classification ---------------------------------------------------
//
// ada reports only that parsing failed. The caller needs to know why, so on
// failure the input is walked again along the URL Standard's state machine up
// to the point where a failure can happen (the authority: user info, host and
// port; or a missing scheme), and the host is put through the host parser's
// steps in their standard order to name the failing step. Success and failure
// themselves are always ada's verdict; this walk only names the cause.

namespace {

// Every failure is reported with one of these fixed texts; no part of the input goes into the
// message.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kIdna = "invalid international domain name";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_slash(char c) { return c == '/' || c == '\\'; }

bool is_special_scheme(std::string_view s) {
  // Takes a lowercased scheme without its colon; the walk lowercases before asking.
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // Domains forbid everything a host does, plus every C0 control, '%' and DEL; opaque hosts use
  // only the narrower list.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only '%' followed by two hex digits is decoded; any other '%' is copied unchanged, as the
    // host parser does.
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      auto hex = [](char c) -> int {
        if (c <= '9') return c - '0';
        // Setting bit 0x20 lowercases 'A'..'F', so both cases map to 10..15.
        return (c | 0x20) - 'a' + 10;
      };
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "Ends in a number": the last label (ignoring one trailing empty label) is
// all decimal digits, or "0x"/"0X" followed by hex digits only.
bool ends_in_a_number(std::string_view domain) {
  // One trailing dot is ignored: "1.2.3.4." is read as ending in "4". "example.0x" also counts,
  // since an empty hex part is still a number.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_ascii_hex(c)) return false;
    }
    return true;
  }
  return false;
}

enum class HostKind { Special, File, Opaque };

// Whether the host parser accepts `host`, asked of ada through a URL that
// reaches its host state with exactly this buffer (the buffer never holds a
// delimiter of that state, so nothing else of the URL can fail).
bool host_parses(std::string_view host, HostKind kind) {
  std::string probe;
  switch (kind) {
    // The probe's scheme chooses which host rules ada applies: special, file, or opaque for any
    // unknown scheme.
    case HostKind::Special: probe = "http://"; break;
    case HostKind::File: probe = "file://"; break;
    case HostKind::Opaque: probe = "x-host-probe://"; break;
  }
  probe.append(host).push_back('/');
  return ada::parse<ada::url_aggregator>(probe).has_value();
}

// The step of the host parser at which `host` (known to fail) fails.
std::string_view classify_host(std::string_view host, HostKind kind) {
  // A host that starts with '[' is always handled as an IPv6 literal, so any failure of it is an
  // IPv6 failure.
  if (!host.empty() && host.front() == '[') return kBadIpv6;  // unclosed or bad address
  if (kind == HostKind::Opaque) return kBadDomainChar;        // opaque hosts fail only here
  std::string ascii;
  // The checks follow the standard's order: percent-decode, domain to ASCII, forbidden code
  // points, then the IPv4 parser. An empty ASCII result also counts as an IDNA failure.
  if (!ada::idna::to_ascii(percent_decode(host), ascii) || ascii.empty()) return kIdna;
  for (unsigned char c : ascii) {
    if (is_forbidden_domain_code_point(c)) return kBadDomainChar;
  }
  // The IPv4 parser runs only for hosts that end in a number, and it is the only later step that
  // can fail, so this is its error.
  if (ends_in_a_number(ascii)) return kBadIpv4;
  // What remains is a label that domain-to-ASCII rejects but the ASCII fast
  // path above let through ("xn--" labels with bad Punycode).
  return kIdna;
}

// Port state over `port` (the text after ':' up to the authority's end).
std::optional<std::string_view> check_port(std::string_view port) {
  // The check runs after every digit, so value never exceeds 655359 and the uint32 cannot
  // overflow. For example, "99999" fails at its fifth digit. An empty port is accepted.
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return kBadPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return kBadPort;
  }
  return std::nullopt;
}

// Repeats ada's state machine over the preprocessed input only as far as the authority, and is
// used only after ada has already refused the input. It returns nullopt when no step it models
// fails.
class FailureWalk {
 public:
  FailureWalk(std::string_view input, const ada::url_aggregator* base) : in_(input), base_(base) {}

  // p is the index just past the scheme's colon, or 0 when the input has no scheme.
  std::optional<std::string_view> run() {
    std::size_t p = 0;
    std::string scheme;
    if (!in_.empty() && is_ascii_alpha(in_[0])) {
      std::size_t i = 1;
      while (i < in_.size() && (is_ascii_alpha(in_[i]) || is_ascii_digit(in_[i]) || in_[i] == '+' ||
                                in_[i] == '-' || in_[i] == '.')) {
        ++i;
      }
      // Without a ':' after the scheme characters there is no scheme, so "host:80" counts as one
      // only because it has the colon.
      if (i < in_.size() && in_[i] == ':') {
        // Lowercasing makes "HTTP:" special, as the parser treats it.
        scheme = text::to_lower(in_.substr(0, i));
        p = i + 1;
      }
    }

    if (scheme.empty()) {  // no scheme state
      if (base_ == nullptr) return kNoBase;
      // A base with an opaque path, such as "mailto:x", can only resolve input that is a fragment
      // alone; anything else is the opaque-base error.
      if (base_->has_opaque_path) {
        if (in_.empty() || in_[0] != '#') return kOpaqueBase;
        return std::nullopt;
      }
      std::string_view base_scheme = base_->get_protocol();
      // Drops the protocol's trailing ':'.
      base_scheme.remove_suffix(1);
      if (base_scheme == "file") return file_state(0);
      return relative_state(0, is_special_scheme(base_scheme));
    }

    if (scheme == "file") return file_state(p);
    if (is_special_scheme(scheme)) {
      // A special scheme equal to the base's scheme ("http:foo" against an http base) is resolved
      // relative to that base.
      if (base_ != nullptr && base_->get_protocol().substr(0, base_->get_protocol().size() - 1) == scheme) {
        // Special relative or authority state: two slashes of either kind
        // lead to the authority, anything else is a relative reference.
        return relative_state(p, true);
      }
      // A special scheme without a matching base skips any run of '/' and '\', so "http:\\\\host"
      // still reaches the authority.
      return authority_state(skip_slashes(p), true);
    }
    // A non-special scheme has an authority only after exactly "//"; otherwise its path cannot
    // fail.
    if (at(p) == '/' && at(p + 1) == '/') return authority_state(p + 2, false);
    return std::nullopt;  // path or opaque path: cannot fail
  }

 private:
  // at returns NUL past the end, so the lookahead at p + 1 needs no bounds check.
  char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
  bool has(std::size_t i) const { return i < in_.size(); }

  std::size_t skip_slashes(std::size_t p) const {
    while (has(p) && is_slash(in_[p])) ++p;
    return p;
  }

  std::optional<std::string_view> relative_state(std::size_t p, bool special) {
    // Without a leading slash the input is a path relative to the base, which cannot fail.
    if (!(has(p) && (in_[p] == '/' || (special && in_[p] == '\\')))) return std::nullopt;
    ++p;  // relative slash state
    // For special schemes a second slash of either kind opens the authority; for the others only a
    // second '/'.
    if (special && has(p) && is_slash(in_[p])) return authority_state(skip_slashes(p), true);
    if (has(p) && in_[p] == '/') return authority_state(p + 1, false);
    return std::nullopt;
  }

  std::optional<std::string_view> authority_state(std::size_t p, bool special) {
    std::size_t end = p;
    std::size_t host_start = p;
    bool at_sign_seen = false;
    while (end < in_.size()) {
      char c = in_[end];
      // The authority ends at the first '/', '?' or '#', and also at '\' for special schemes.
      if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
      if (c == '@') {
        at_sign_seen = true;
        // Only the last '@' counts, so "a@b@host" has the host "host"; user information itself
        // never fails.
        host_start = end + 1;
      }
      ++end;
    }
    if (at_sign_seen && host_start == end) return kEmptyHost;
    return host_state(host_start, end, special);
  }

  std::optional<std::string_view> host_state(std::size_t p, std::size_t end, bool special) {
    const HostKind kind = special ? HostKind::Special : HostKind::Opaque;
    bool inside_brackets = false;
    for (std::size_t i = p; i < end; ++i) {
      char c = in_[i];
      // A ':' inside brackets belongs to an IPv6 literal; the first ':' outside them ends the
      // host.
      if (c == ':' && !inside_brackets) {
        if (i == p) return kEmptyHost;
        std::string_view host = in_.substr(p, i - p);
        if (!host_parses(host, kind)) return classify_host(host, kind);
        // The host passed, so only the port can still fail.
        return check_port(in_.substr(i + 1, end - i - 1));
      }
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
    }
    std::string_view host = in_.substr(p, end - p);
    if (host.empty()) {
      if (special) return kEmptyHost;
      return std::nullopt;
    }
    if (!host_parses(host, kind)) return classify_host(host, kind);
    return std::nullopt;
  }

  std::optional<std::string_view> file_state(std::size_t p) {
    // Without two slashes a file URL has no host and only a path, which cannot fail.
    if (!(has(p) && is_slash(in_[p]))) return std::nullopt;
    ++p;  // file slash state
    if (!(has(p) && is_slash(in_[p]))) return std::nullopt;
    ++p;  // file host state
    std::size_t end = p;
    while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view host = in_.substr(p, end - p);
    bool drive_letter = host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (host.empty() || drive_letter) return std::nullopt;
    if (!host_parses(host, HostKind::File)) return classify_host(host, HostKind::File);
    return std::nullopt;
  }

  std::string_view in_;
  const ada::url_aggregator* base_;
};

// The parser's input after its own clean-up: leading and trailing C0
// controls and spaces trimmed, tabs and newlines removed throughout.
std::string preprocess(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string_view classify_failure(std::string_view input, const ada::url_aggregator* base) {
  // The length test comes first and reads the raw input, before any trimming.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return kTooLong;
  const std::string cleaned = preprocess(input);
  // Cleaning first makes the walk's indices match the text ada actually parsed.
  if (auto message = FailureWalk(cleaned, base).run()) return *message;
  // Every step that can fail has been passed: what is left is ada's limit on
  // the length of the serialised URL.
  return kTooLong;
}

}  // namespace

CoreResult<Url> parse(std::string_view input) {
  auto parsed = ada::parse<ada::url_aggregator>(input);
  // The input is walked again only on failure; successful parses pay nothing for classification.
  if (!parsed) return err(CoreError::url_parse(std::string(classify_failure(input, nullptr))));
  return Url(std::make_unique<Url::Impl>(Url::Impl{std::move(*parsed)}));
}

CoreResult<Url> parse_with_base(std::string_view input, const Url& base) {
  // The base's aggregator is only borrowed for the two calls below; the result owns its own copy.
  const ada::url_aggregator* base_url = &base.impl_->url;
  auto parsed = ada::parse<ada::url_aggregator>(input, base_url);
  if (!parsed) return err(CoreError::url_parse(std::string(classify_failure(input, base_url))));
  return Url(std::make_unique<Url::Impl>(Url::Impl{std::move(*parsed)}));
}

// ---- Backend location -----------------------------------------------------

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view strip_both(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

std::string first_nonblank_or(std::initializer_list<std::string_view> names, std::string_view fallback) {
  // The first value env::first_nonblank finds among the names, in the order listed; otherwise the
  // fallback.
  if (auto value = env::first_nonblank(names)) return std::move(*value);
  return std::string(fallback);
}

// ORVAN_BACKEND_URL_OVERRIDE: a mode word or an explicit http(s) URL.
std::optional<std::string> backend_override() {
  std::optional<std::string> raw = env::get("ORVAN_BACKEND_URL_OVERRIDE");
  if (!raw) return std::nullopt;
  // Whitespace is trimmed first, then double quotes, then single quotes, so "'dev'" wrapped in
  // double quotes reads as dev.
  std::string_view value = strip_both(strip_both(text::trim(*raw), '"'), '\'');
  if (value.empty()) return std::nullopt;
  // Mode words match in any case; each word sends the first matching variable or the build default
  // for that mode.
  const std::string word = text::to_lower(value);
  if (word == "dev" || word == "development" || word == "staging" || word == "railway") {
    return first_nonblank_or({"DEV_ORVAN_BACKEND_URL", "DEV_BACKEND_URL"}, build_config::kDevBackendUrl);
  }
  if (word == "prod" || word == "main" || word == "production") {
    return first_nonblank_or({"PROD_ORVAN_BACKEND_URL", "PROD_BACKEND_URL"}, build_config::kProdBackendUrl);
  }
  if (word == "local" || word == "localhost") {
    return first_nonblank_or({"LOCAL_BACKEND_URL"}, kLocalBackendUrl);
  }
  std::string_view trimmed = text::trim(value);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(value);
  return std::nullopt;
}

}  // namespace

std::string env_or_default(std::string_view name, std::string_view fallback) {
  if (auto value = env::get_nonblank(name)) return std::move(*value);
  return std::string(fallback);
}

std::string backend_url_base() {
  if (auto url = backend_override()) return std::move(*url);
  // The first variable that env::first_set finds among these, in the order listed, is the mode;
  // without one, the mode is "dev".
  std::optional<std::string> mode =
      env::first_set({"ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT", "RAILWAY_ENVIRONMENT_NAME", "ENV"});
  const std::string lowered = mode ? text::to_lower(*mode) : std::string("dev");
  // Only production, prod and main choose the production list. Every other mode, "staging"
  // included, takes the development list, whose fallback is kLocalBackendUrl rather than the
  // build's development URL.
  if (lowered == "production" || lowered == "prod" || lowered == "main") {
    return first_nonblank_or(
        {"PROD_ORVAN_BACKEND_URL", "ORVAN_BACKEND_URL", "ORVAN_API_URL", "PROD_BACKEND_URL", "BACKEND_URL"},
        build_config::kProdBackendUrl);
  }
  return first_nonblank_or(
      {"DEV_ORVAN_BACKEND_URL", "ORVAN_BACKEND_URL", "ORVAN_API_URL", "DEV_BACKEND_URL", "BACKEND_URL"},
      kLocalBackendUrl);
}

std::string frontend_url_base() { return env_or_default("ORVAN_FRONTEND_URL", build_config::kFrontendUrl); }

// ---- Routes ---------------------------------------------------------------

namespace {

std::string route(std::string_view base, std::string_view suffix) {
  std::string out(without_trailing_slashes(base));
  out.append(suffix);
  return out;
}

}  // namespace

std::string backend_url_api() { return route(backend_url_base(), "/api"); }
std::string backend_me_url(std::string_view base_url) { return route(base_url, "/api/v1/me"); }
std::string backend_health_url(std::string_view base_url) { return route(base_url, "/health"); }
std::string backend_demo_keys_url(std::string_view base_url) { return route(base_url, "/api/demo/keys"); }
std::string backend_url_orvan_research_base() { return route(backend_url_base(), "/api/orvan-research"); }
// Gives the base followed by /api/orvan-research/v1, while the anthropic form below stops before
// /v1.
std::string backend_url_orvan_research_openai() { return route(backend_url_orvan_research_base(), "/v1"); }
std::string backend_url_orvan_research_anthropic() { return backend_url_orvan_research_base(); }

std::string join_url(std::string_view base, std::string_view path) {
  std::string out(without_trailing_slashes(base));
  // An empty path gives the base without its trailing slashes.
  if (path.empty()) return out;
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

std::string local_backend_url(std::string_view host, std::uint16_t port) {
  return fmt::format("http://{}:{}", host, port);
}

// ---- Task-app and inference URLs ------------------------------------------

CoreResult<Url> make_container_url(std::string_view host, std::uint16_t port) {
  // Goes through parse, so a bad host comes back as a classified parse error.
  return parse(local_backend_url(host, port));
}

CoreResult<Url> validate_container_url(std::string_view url) {
  CoreResult<Url> parsed = parse(url);
  if (!parsed) return parsed;
  std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") {
    return err(CoreError::invalid_input(fmt::format("unsupported scheme: {}", scheme)));
  }
  return parsed;
}

namespace {

// Removes `suffix` once from the end of `path` (already without trailing
// slashes), then the slashes it leaves behind.
bool strip_suffix(std::string_view& path, std::string_view suffix) {
  // This is a text match on the path's end: "/a/v1" matches "/v1", while "/v1x" does not.
  if (!path.ends_with(suffix)) return false;
  path.remove_suffix(suffix.size());
  path = without_trailing_slashes(path);
  return true;
}

}  // namespace

CoreResult<Url> normalize_backend_base(std::string_view url) {
  CoreResult<Url> parsed = parse(url);
  if (!parsed) return parsed;
  Url& u = *parsed;
  std::string_view path = without_trailing_slashes(u.path());
  // The order lets "/api/v1" lose both parts, giving an empty path, while "/v1/api" keeps "/v1".
  // An empty path on a special URL is written back as "/".
  strip_suffix(path, "/v1");
  strip_suffix(path, "/api");
  // The path views the URL's buffer, which the setter rewrites.
  u.set_path(std::string(path));
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  return parsed;
}

CoreResult<Url> normalize_inference_base(std::string_view url) {
  CoreResult<Url> parsed = parse(url);
  if (!parsed) return parsed;
  Url& u = *parsed;
  std::string_view path = without_trailing_slashes(u.path());
  // "/chat/completions" is tried before "/completions", so the whole pair is removed; at most one
  // suffix is stripped, and unlike the backend base the query is kept.
  for (std::string_view suffix : {"/chat/completions", "/completions", "/chat"}) {
    if (strip_suffix(path, suffix)) break;
  }
  u.set_path(std::string(path));
  u.set_fragment(std::nullopt);
  return parsed;
}

// ---------------------------------------------------------------------------
// Identifiers in request paths

namespace {

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string encode_path_segment(std::string_view id) {
  // Uppercase hex digits, as in "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    // Each byte is handled alone, so "a b" becomes "a%20b" and a multi-byte UTF-8 character
    // becomes one %XX per byte.
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool is_dot_segment(std::string_view s) noexcept {
  // Matches ".", "..", and their forms with "%2e" for either dot, in any case: six spellings in
  // total.
  for (std::string_view dot : {".", "%2e"}) {
    if (text::ascii_iequals(s, dot)) return true;
  }
  for (std::string_view first : {".", "%2e"}) {
    for (std::string_view second : {".", "%2e"}) {
      if (s.size() == first.size() + second.size() && text::ascii_iequals(s.substr(0, first.size()), first) &&
          text::ascii_iequals(s.substr(first.size()), second)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> id_segment(std::string_view id) {
  std::string encoded = encode_path_segment(id);
  // An empty identifier, or one that encodes to "." or "..", would address the parent path or the
  // path itself rather than an item of its own, so it is refused.
  if (encoded.empty() || is_dot_segment(encoded)) return std::nullopt;
  return encoded;
}

}  // namespace urls
