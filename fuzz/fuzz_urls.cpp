// WHATWG URL parsing and the backend/inference URL helpers. The input is a
// URL, optionally followed by a line feed and a base to resolve it against.
// Properties: a serialisation parses back to itself, failures carry one of
// the parser's fixed messages, the parts are views into the serialisation,
// and the form in which messages show a URL carries no credentials as the
// HTTP engine would read it and, for the special schemes, names the host the
// engine would ask.
#include <algorithm>
#include <array>

#include "fuzz_check.hpp"
#include "url_display.hpp"
#include "urls.hpp"

namespace {

constexpr std::array<std::string_view, 9> kMessages = {
    "empty host", "invalid international domain name", "invalid port number",
    "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
    "relative URL without a base", "relative URL with a cannot-be-a-base base",
    "URLs more than 4 GB are not supported"};

void check_failure(const CoreError& e) {
  FUZZ_CHECK(e.kind() == CoreError::Kind::UrlParse, "a parse failure is a URL parse error");
  FUZZ_CHECK(std::find(kMessages.begin(), kMessages.end(), e.message()) != kMessages.end(),
             "a parse failure without a fixed message");
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_url(const urls::Url& u) {
  const std::string href(u.href());
  auto again = urls::parse(href);
  FUZZ_CHECK(again.ok(), "a serialisation does not parse");
  FUZZ_CHECK(again->href() == href, "a serialisation parses to another URL");
  for (std::string_view part : {u.scheme(), u.username(), u.password(), u.host(), u.hostname(), u.path()})
    FUZZ_CHECK(inside(part, u.href()), "a part lies outside the serialisation");
  if (auto q = u.query()) FUZZ_CHECK(inside(*q, u.href()), "the query lies outside the serialisation");
  if (auto f = u.fragment()) FUZZ_CHECK(inside(*f, u.href()), "the fragment lies outside the serialisation");
  (void)u.port();
}

void check_result(const CoreResult<urls::Url>& r) {
  if (r)
    check_url(*r);
  else if (r.error().kind() == CoreError::Kind::UrlParse)
    check_failure(r.error());
}

bool is_special(std::string_view scheme) {
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"})
    if (scheme == special) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const std::size_t nl = text.find('\n');
  const std::string_view input = text.substr(0, nl);

  auto url = urls::parse(input);
  check_result(url);
  if (nl != std::string_view::npos) {
    auto base = urls::parse(text.substr(nl + 1));
    if (base) check_result(urls::parse_with_base(input, *base));
  }

  check_result(urls::normalize_backend_base(input));
  check_result(urls::normalize_inference_base(input));
  auto container = urls::validate_container_url(input);
  if (container) FUZZ_CHECK(container->scheme() == "http" || container->scheme() == "https", "a container URL of another scheme");
  check_result(container);
  if (url) {
    // The setters keep the URL valid whatever text they are given.
    urls::Url u = *url;
    u.set_path(input);
    u.set_query(input);
    u.set_fragment(input);
    check_url(u);
    u.set_query(std::nullopt);
    u.set_fragment(std::nullopt);
    FUZZ_CHECK(!u.query() && !u.fragment(), "query or fragment survived its removal");
    check_url(u);
  }
  (void)urls::join_url(input, input);
  const std::string shown = url_display::without_user_info(input);
  auto read = urls::parse(shown);
  if (read) {
    FUZZ_CHECK(read->username().empty() && read->password().empty(), "a URL shown in a message keeps credentials");
  }
  if (url && is_special(url->scheme())) {
    // Read as the engine reads it: the message names the very host the
    // request goes to.
    FUZZ_CHECK(read.ok() && read->host() == url->host(), "a URL shown in a message names another host");
  }
  return 0;
}
