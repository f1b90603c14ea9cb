#include "url_display.hpp"

#include <ada.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "text.hpp"

namespace url_display {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme as the engine reads it: after leading controls and spaces,
// with tabs and line breaks left out; nothing when the text starts with none.
struct Scheme {
  std::string name;
  std::size_t colon;  // where the scheme's ":" stands in the text
};

std::optional<Scheme> scheme_of(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  Scheme s;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      if (s.name.empty()) return std::nullopt;
      s.colon = i;
      return s;
    }
    if (is_tab_or_newline(c)) continue;
    if (!is_scheme_char(c, s.name.empty())) return std::nullopt;
    s.name += c;
  }
  return std::nullopt;
}

// The authority [start, end) of a URL of a special scheme, or nothing when
// the engine finds none (a "file:" URL with fewer than two slashes).
std::optional<std::pair<std::size_t, std::size_t>> special_authority(std::string_view url, const Scheme& s) {
  // A file URL's host follows exactly two slashes; the other special
  // schemes skip any number of them, backslashes alike.
  const bool file = text::ascii_iequals(s.name, "file");
  std::size_t i = s.colon + 1, slashes = 0;
  for (; i < url.size(); ++i) {
    if (is_tab_or_newline(url[i])) continue;
    if ((url[i] != '/' && url[i] != '\\') || (file && slashes == 2)) break;
    ++slashes;
  }
  if (file && slashes < 2) return std::nullopt;
  return std::pair{i, std::min(url.find_first_of("/\\?#", i), url.size())};
}

bool is_special(std::string_view scheme) {
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (text::ascii_iequals(scheme, special)) return true;
  }
  return false;
}

// Erases the user information as a plain reading of the text finds it:
// after "scheme://" (or from the start), up to the last "@" before the
// first "/", "?" or "#". Wider than the engine's reading for odd forms.
void erase_plain_user_info(std::string& out) {
  const std::string_view text = out;
  const auto scheme_end = text.find("://");
  const bool has_scheme = scheme_end != kNone && text.find('/') == scheme_end + 1;
  const std::size_t start = has_scheme ? scheme_end + 3 : 0;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at != kNone) out.erase(start, at + 1);
}

}  // namespace

std::string without_user_info(std::string_view url) {
  std::string out(url);
  const std::optional<Scheme> scheme = scheme_of(url);
  if (scheme && is_special(scheme->name)) {
    const auto authority = special_authority(url, *scheme);
    if (authority) {
      const auto [start, end] = *authority;
      const auto at = url.substr(start, end - start).rfind('@');
      if (at != kNone) out.erase(start, at + 1);
    }
    // A text the engine refuses has no authority of its own to go by (a
    // backslash in "user:pa\ss@host" ends it early for the engine's
    // reading): the plain reading, which stops only at "/", "?" or "#",
    // takes whatever could still be credentials.
    if (!ada::parse<ada::url_aggregator>(url)) erase_plain_user_info(out);
  } else {
    erase_plain_user_info(out);
  }
  // Whatever the text reading missed, the engine's own reading catches:
  // what it would send as credentials never shows.
  auto parsed = ada::parse<ada::url_aggregator>(out);
  if (parsed && parsed->has_credentials()) {
    parsed->set_username("");
    parsed->set_password("");
    return std::string(parsed->get_href());
  }
  return out;
}

}  // namespace url_display
