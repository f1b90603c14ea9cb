/*
 * Normalises task-app and inference URLs and lists what a rollout response lacks for
 * reinforcement-learning training. URL parsing goes through urls::; normalize_inference_url edits
 * path and query on the parsed Url in place, then lets helpers::chat_completions_path supply the
 * endpoint path. The JSON checks read members through member(), which yields null for non-objects
 * and absent keys, so malformed payloads become problem messages instead of type errors.
 */
#include "container/validators.hpp"

#include <fmt/format.h>

#include "container/helpers.hpp"
#include "text.hpp"
#include "urls.hpp"

namespace container::validators {

using Json = records::Json;

namespace {
// Removes every trailing '/', so "a//" becomes "a" and "/" becomes empty.
std::string_view without_trailing_slashes(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Returns null for a non-object or a missing key, so callers can chain lookups without separate
// type checks.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool nonblank_text(const Json* v) { return v && v->is_string() && !text::is_blank(v->get_ref<const std::string&>()); }

// Called only for non-string values, so every kind not named below, the numeric kinds included, is
// reported as "number".
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}
}  // namespace

CoreResult<std::string> validate_container_url(std::string_view url) {
  auto parsed = urls::validate_container_url(url);
  // Errors from urls::validate_container_url are passed on unchanged.
  if (!parsed) return err(std::move(parsed).error());
  return std::string(without_trailing_slashes(parsed->href()));
}

CoreResult<std::string> normalize_inference_url(std::optional<std::string_view> url, std::string_view default_url) {
  // An absent url uses the trimmed default; a url that trims to empty falls back to default_url
  // untrimmed.
  std::string_view chosen = text::trim(url ? *url : default_url);
  if (chosen.empty()) chosen = default_url;
  auto parsed = urls::parse(chosen);
  if (!parsed) return err(std::move(parsed).error());
  urls::Url& u = *parsed;

  std::string path(without_trailing_slashes(u.path()));
  std::string query(u.query().value_or(""));

  if (auto slash = query.find('/'); slash != std::string::npos) {
    const std::string query_part = query.substr(0, slash);
    const std::string_view tail = std::string_view(query).substr(slash + 1);
    auto sep = tail.find('&');
    // The first '&' ends the path part, and a '?' does so only when there is no '&'; whatever
    // follows joins the kept query.
    if (sep == std::string_view::npos) sep = tail.find('?');
    std::string_view path_tail = tail;
    std::string_view extra;
    if (sep != std::string_view::npos) {
      path_tail = tail.substr(0, sep);
      extra = tail.substr(sep + 1);
    }
    while (!path_tail.empty() && path_tail.front() == '/') path_tail.remove_prefix(1);
    std::string segment(1, '/');
    segment += path_tail;
    std::string new_query = query_part;
    if (!extra.empty()) {
      if (!new_query.empty()) new_query += '&';
      new_query += extra;
    }
    // An empty path tail gives segment "/", which leaves the path unchanged.
    if (segment != "/") path = std::string(without_trailing_slashes(path)) + segment;
    u.set_path(path);
    if (new_query.empty())
      u.set_query(std::nullopt);
    else
      u.set_query(new_query);
    // The path is read back from the Url after set_path, so the next step sees what the Url
    // actually stored.
    path = std::string(without_trailing_slashes(u.path()));
  }

  // The path is replaced only when the helper returns a value.
  if (auto next = helpers::chat_completions_path(path, helpers::PathRules::Inference)) u.set_path(*next);

  if (auto q = u.query()) {
    // Any '/' still left in the query cuts it: "x/y" becomes "x", and "/y" removes the query
    // entirely.
    if (auto slash = q->find('/'); slash != std::string_view::npos) {
      const std::string before(q->substr(0, slash));
      if (before.empty())
        u.set_query(std::nullopt);
      else
        u.set_query(before);
    }
  }
  return std::string(u.href());
}

bool trace_has_event_history(const Json& trace) {
  if (!trace.is_object()) return false;
  // A top-level event_history member decides on its own; if it is empty or not an array,
  // session_trace is not consulted.
  if (const Json* history = member(trace, "event_history")) return history->is_array() && !history->empty();
  const Json* session = member(trace, "session_trace");
  if (!session || !session->is_object()) return false;
  const Json* history = member(*session, "event_history");
  return history && history->is_array() && !history->empty();
}

std::vector<std::string> validate_rollout_response_for_rl(const Json& payload) {
  std::vector<std::string> problems;
  const Json* trace = member(payload, "trace");
  const bool has_history = trace && trace_has_event_history(*trace);

  const Json* top_id = member(payload, "trace_correlation_id");
  bool id_ok = false;
  // The top-level id is used when present or when there is no trace, so a blank top-level id fails
  // even if trace.metadata has one.
  if (!trace || top_id) {
    id_ok = nonblank_text(top_id);
  } else if (const Json* metadata = member(*trace, "metadata"); metadata && metadata->is_object()) {
    id_ok = nonblank_text(member(*metadata, "trace_correlation_id"));
  }
  if (!id_ok)
    problems.emplace_back(
        "Missing trace_correlation_id (top-level or trace.metadata). RL trainer requires this to link traces.");

  // The inference_url checks run only when there is no event history; problems are appended in the
  // order id, history, then URL.
  if (!has_history) {
    problems.emplace_back(
        "trace.event_history is missing or empty. Return a v3/v4 trace or provide inference_url for hydration.");
    const Json* url = member(payload, "inference_url");
    if (!url) {
      problems.emplace_back("inference_url is missing. RL trainer needs this to hydrate traces when event_history is absent.");
    } else if (url->is_string()) {
      const std::string& s = url->get_ref<const std::string&>();
      // Only the exact substring "?cid=" is accepted, and the echoed URL is cut to 80 characters.
      if (s.find("?cid=") == std::string::npos)
        problems.push_back(fmt::format("inference_url should contain '?cid=' for trace correlation. Got: {}...",
                                       text::truncate_chars(s, 80)));
    } else {
      problems.push_back(fmt::format("inference_url must be a string, got: {}", type_name(*url)));
    }
  }
  return problems;
}

}  // namespace container::validators
