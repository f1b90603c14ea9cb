/*
 * Reads request targets that arrive through the tunnel and decides which header names the gateway
 * never forwards. HopByHop collects the options of a message's Connection fields as views into the
 * caller's text. It sorts them lazily on the first drops call after an addition, so each later
 * lookup is a binary search in ASCII case-insensitive order. target_path and target_query both
 * first reduce an absolute-form target to its origin form. forwarded_target then rebuilds the
 * target sent to the app from the path with the route prefix cut off.
 */
#include "tunnels/gateway_target.hpp"

#include <algorithm>

#include "http_engine.hpp"

namespace tunnels::gateway {

bool is_hop_by_hop(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-authenticate",
                                                "proxy-authorization", "te", "trailers", "transfer-encoding",
                                                "upgrade"};
  for (auto n : kNames) {
    if (http_engine::header_name_equals(name, n)) return true;
  }
  return false;
}

namespace {

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares lowercased ASCII bytes, so the list's sort order and the lookup in drops treat names
// alike whatever their case; "Foo" and "foo" are equivalent.
bool iless(std::string_view a, std::string_view b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

}  // namespace

void HopByHop::add_connection(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view option = value.substr(0, comma);
    // The last option takes the rest of the value; for "a, b" the loop sees "a" and then " b",
    // which trimming turns into "b".
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) option.remove_prefix(1);
    while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) option.remove_suffix(1);
    // "keep-alive" and the like are dropped anyway.
    if (option.empty() || is_hop_by_hop(option)) continue;
    // Stores a view into value, not a copy, which is why the caller's text must outlive this
    // object; a duplicate option is kept and is still found by binary_search.
    listed_.push_back(option);
    sorted_ = false;
  }
}

bool HopByHop::names_connection(std::string_view name) noexcept {
  return http_engine::header_name_equals(name, "connection");
}

bool HopByHop::drops(std::string_view name) const noexcept {
  if (is_hop_by_hop(name)) return true;
  if (listed_.empty()) return false;
  // Sorting happens on the const lookup path, hence the mutable fields; add_connection clears
  // sorted_, so options added later are sorted in before the next search.
  if (!sorted_) {
    std::sort(listed_.begin(), listed_.end(), iless);
    sorted_ = true;
  }
  return std::binary_search(listed_.begin(), listed_.end(), name, iless);
}

namespace {

// The origin-form part of a target: an absolute-form target loses its
// scheme and authority.
std::string_view origin_form(std::string_view target) noexcept {
  if (!target.empty() && target.front() == '/') return target;
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  auto rest = target.substr(scheme_end + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  return rest.substr(slash);
}

}  // namespace

std::string_view target_path(std::string_view target) noexcept {
  std::string_view t = origin_form(target);
  auto q = t.find('?');
  std::string_view path = t.substr(0, q);
  // An empty path, as from "?q" or "", is reported as "/".
  if (path.empty()) return "/";
  return path;
}

std::optional<std::string_view> target_query(std::string_view target) noexcept {
  std::string_view t = origin_form(target);
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::string forwarded_target(std::string_view path, std::string_view prefix, std::optional<std::string_view> query) {
  std::string out;
  // Cuts prefix.size() bytes without comparing them, so the caller passes the prefix that matched;
  // with prefix "/app", path "/app/x" gives "/x", "/app" gives "/", and a present but empty query
  // adds a trailing "?".
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  if (rest.empty() || rest.front() != '/') out += '/';
  out += rest;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

}  // namespace tunnels::gateway
