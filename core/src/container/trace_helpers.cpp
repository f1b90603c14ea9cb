/*
 * Builds and patches the trace JSON that travels with a rollout response. build_trace_payload
 * makes a one-event trace from chat messages and an LLM response, and
 * include_event_history_in_response grafts that event into the response's "trace" object without
 * overwriting metadata the response already has. extract_trace_correlation_id finds the
 * correlation id in an inference URL, first in the path and then in the query.
 * include_trace_correlation_id_in_response writes the id at the top level, in trace.metadata and
 * in trace.session_trace.metadata, and verify_trace_correlation_id_in_response checks those
 * places. Every function works on a copy and leaves its arguments untouched.
 */
#include "container/trace_helpers.hpp"

#include <fmt/format.h>

#include "tracing/timestamp.hpp"
#include "container/validators.hpp"
#include "text.hpp"
#include "urls.hpp"
#include "uuid.hpp"

namespace container::trace_helpers {
namespace {

// True only for a present string with a non-blank character. It is the single test used for ids
// and URLs, so an empty or all-space id counts as no id.
bool given_nonblank(std::optional<std::string_view> s) { return s && !text::is_blank(*s); }

// Never inserts a member, so callers can probe for an object member without creating one; an
// absent key and a non-object value both give null.
Json* object_member(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || !it->is_object() ? nullptr : &*it;
}

// The member under `key`, inserted as an empty object when missing; null
// when the member exists but is not an object.
Json* ensure_object(Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return &(obj[key] = Json::object());
  return it->is_object() ? &*it : nullptr;
}

// A key that is present is kept even when its value is null, so values supplied by the caller
// always win over the defaults filled in here.
void set_if_missing(Json& obj, const char* key, const Json& value) {
  if (!obj.contains(key)) obj[key] = value;
}

// A return of -1 marks a non-hex character, which is how form_decode rejects a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a blank, "%XX" a
// byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Decoded bytes such as "%FF" need not be valid UTF-8, so the result goes through utf8_lossy
  // before anyone compares it as text.
  return text::utf8_lossy(out);
}

// Gives the llm_response of a trace event. No response gives {}. A non-object, or an object that
// already has "message", is passed through unchanged. A chat-completion shape with a non-empty
// "choices" array is reduced to {message, usage, finish_reason}, taken from the first choice and
// the top-level usage. A missing message or finish_reason becomes null and missing usage becomes
// {}.
Json llm_response_of(const std::optional<Json>& response) {
  if (!response) return Json::object();
  const Json& r = *response;
  if (!r.is_object() || r.contains("message")) return r;
  auto choices = r.find("choices");
  if (choices == r.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return r;
  const Json& first = choices->front();
  Json out = Json::object();
  auto m = first.find("message");
  out["message"] = m != first.end() ? *m : Json();
  auto u = r.find("usage");
  out["usage"] = u != r.end() ? *u : Json::object();
  auto f = first.find("finish_reason");
  out["finish_reason"] = f != first.end() ? *f : Json();
  return out;
}

}  // namespace

// Builds a trace with one "lm_call" event stamped with the current time. Messages are kept only
// when they form an array; otherwise the event gets []. The correlation id is stored as given,
// without trimming, on the event and, when missing, in metadata and in metadata.correlation_ids.
// For example, messages [m], no response and id "cid_1" yield event_history [{..., "llm_response":
// {}, "correlation_id": "cid_1"}] and metadata with session_id, trace_correlation_id and
// correlation_ids.
Json build_trace_payload(const Json& messages, const std::optional<Json>& response,
                         std::optional<std::string_view> correlation_id, std::optional<std::string_view> session_id,
                         const std::optional<Json>& metadata) {
  const bool has_id = given_nonblank(correlation_id);
  Json event = Json::object();
  event["type"] = "lm_call";
  event["event_type"] = "lm_call";
  event["timestamp"] = tracing::format_rfc3339_offset(tracing::UtcTimestamp::now());
  event["llm_request"] = Json{{"messages", messages.is_array() ? messages : Json::array()}};
  event["llm_response"] = llm_response_of(response);
  event["api_format"] = "chat";
  if (has_id) event["correlation_id"] = std::string(*correlation_id);

  Json meta = metadata && metadata->is_object() ? *metadata : Json::object();
  // A session_id already in the metadata wins, even a null one. Otherwise the argument is used, or
  // a fresh v4 UUID when the argument is absent, so every payload ends up with a session_id key.
  if (!meta.contains("session_id"))
    meta["session_id"] = session_id ? std::string(*session_id) : uuid::v4();
  if (has_id) {
    const Json id = std::string(*correlation_id);
    set_if_missing(meta, "trace_correlation_id", id);
    set_if_missing(meta, "correlation_ids", Json::object());
    // If correlation_ids already holds a non-object, object_member returns null and that value is
    // left as it is.
    if (Json* ids = object_member(meta, "correlation_ids")) set_if_missing(*ids, "trace_correlation_id", id);
  }

  Json out = Json::object();
  out["schema_version"] = "4.0";
  out["event_history"] = Json::array({std::move(event)});
  out["markov_blanket_message_history"] = Json::array();
  out["metadata"] = std::move(meta);
  return out;
}

Json build_trajectory_trace(const Json& messages, const std::optional<Json>& response,
                            std::optional<std::string_view> correlation_id, std::optional<std::string_view> session_id,
                            const std::optional<Json>& metadata) {
  return build_trace_payload(messages, response, correlation_id, session_id, metadata);
}

std::optional<std::string> extract_trace_correlation_id(std::optional<std::string_view> inference_url) {
  if (!given_nonblank(inference_url)) return std::nullopt;
  const std::string_view text = text::trim(*inference_url);
  auto parsed = urls::parse(text);
  if (!parsed) {
    if (text.front() == '/')
      parsed = urls::parse(fmt::format("http://localhost{}", text));
    else if (text.find("://") != std::string_view::npos)
      return std::nullopt;
    else
      parsed = urls::parse(fmt::format("http://{}", text));
    if (!parsed) return std::nullopt;
  }

  std::string_view path = parsed->path();
  // Path segments are checked from last to first, so the deepest one with a matching prefix wins.
  // For example, "/v1/trace_a/cid_b/chat" checks "chat", then returns "cid_b".
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view segment = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (segment.starts_with("trace_") || segment.starts_with("cid_") || segment.starts_with("eval_"))
      return std::string(segment);
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }

  // The query is read only when no path segment matched. Pairs go left to right, and keys and
  // values are form-decoded. A matching key with a blank or missing value is skipped, and the
  // search continues. For example, "?cid=&trace=x%20y" gives "x y".
  std::string_view query = parsed->query().value_or("");
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    if (key == "cid" || key == "trace" || key == "trace_correlation_id") {
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (!text::is_blank(value)) return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

CoreResult<std::optional<std::string>> validate_trace_correlation_id(std::optional<std::string_view> trace_correlation_id,
                                                                     std::optional<std::string_view> inference_url,
                                                                     bool fatal) {
  // The inference URL is not searched here; it appears only in the error text. Without `fatal`, a
  // blank id gives an empty optional, not an error.
  if (given_nonblank(trace_correlation_id)) return std::optional<std::string>(std::string(*trace_correlation_id));
  if (!fatal) return std::optional<std::string>();
  return err(CoreError::invalid_input(fmt::format(
      "CRITICAL: Cannot extract trace_correlation_id!\n\nID: UNKNOWN\nInference URL: {}\n\nChecked:\n1. "
      "inference_url path segments\n2. inference_url query params\n\nContainer CANNOT proceed without "
      "trace_correlation_id.\nThis indicates the RL trainer is not sending it correctly.\n\nSee "
      "monorepo/trace_creation_and_judgement.txt 'Fatal Guards' section.\n",
      inference_url ? *inference_url : std::string_view("NOT_SET"))));
}

// A non-object response comes back unchanged. A missing "trace" is inserted as {}, while a
// non-object "trace" or one that validators says already has an event history stops the work.
// Otherwise the generated event_history replaces the trace's own, and schema_version and
// markov_blanket_message_history are added only when missing.
Json include_event_history_in_response(const Json& response_data, const std::optional<Json>& messages,
                                       const std::optional<Json>& response, std::string_view run_id,
                                       std::optional<std::string_view> correlation_id) {
  Json out = response_data;
  if (!out.is_object()) return out;
  Json* trace = ensure_object(out, "trace");
  if (!trace || validators::trace_has_event_history(*trace)) return out;

  Json payload = build_trace_payload(messages ? *messages : Json::array(), response, correlation_id, std::nullopt,
                                     Json{{"run_id", std::string(run_id)}});
  // Generated metadata (session_id, run_id and the correlation keys) is the base, and every key of
  // the trace's existing metadata overwrites it. A caller's run_id or session_id therefore
  // survives.
  Json meta = payload["metadata"].is_object() ? std::move(payload["metadata"]) : Json::object();
  if (const Json* existing = object_member(*trace, "metadata"))
    for (const auto& [k, v] : existing->items()) meta[k] = v;
  (*trace)["metadata"] = std::move(meta);
  set_if_missing(*trace, "schema_version", payload["schema_version"]);
  (*trace)["event_history"] = payload["event_history"];
  set_if_missing(*trace, "markov_blanket_message_history", payload["markov_blanket_message_history"]);
  // A session_trace object that has no event_history gets a copy of the same one, so both views
  // show the call.
  if (Json* session = object_member(*trace, "session_trace"); session && !session->contains("event_history"))
    (*session)["event_history"] = (*trace)["event_history"];
  return out;
}

Json include_event_history_in_trajectories(const Json& response_data, const std::optional<Json>& messages_by_trajectory,
                                           const std::optional<Json>& responses_by_trajectory, std::string_view run_id,
                                           std::optional<std::string_view> correlation_id) {
  // Only the first trajectory's messages and response are used, and any further ones are ignored.
  // A missing, empty or non-array list gives none, which becomes empty messages or a {} response.
  auto first_of = [](const std::optional<Json>& list) -> std::optional<Json> {
    if (!list || !list->is_array() || list->empty()) return std::nullopt;
    return list->front();
  };
  return include_event_history_in_response(response_data, first_of(messages_by_trajectory),
                                           first_of(responses_by_trajectory), run_id, correlation_id);
}

bool verify_trace_correlation_id_in_response(const Json& response_data,
                                             std::optional<std::string_view> expected_correlation_id) {
  // The comparison is exact and untrimmed, and a non-string value never matches. The top-level id
  // must match first. Then trace.metadata is checked, and trace.session_trace.metadata only when
  // the first check fails.
  if (!given_nonblank(expected_correlation_id) || !response_data.is_object()) return false;
  const std::string_view expected = *expected_correlation_id;
  auto equals = [&](const Json& obj) {
    auto it = obj.find("trace_correlation_id");
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!equals(response_data)) return false;
  auto trace = response_data.find("trace");
  if (trace == response_data.end() || !trace->is_object()) return false;
  if (auto meta = trace->find("metadata"); meta != trace->end() && meta->is_object() && equals(*meta)) return true;
  auto session = trace->find("session_trace");
  if (session == trace->end() || !session->is_object()) return false;
  auto meta = session->find("metadata");
  return meta != session->end() && meta->is_object() && equals(*meta);
}

Json include_trace_correlation_id_in_response(const Json& response_data,
                                              std::optional<std::string_view> trace_correlation_id) {
  // Unlike build_trace_payload, this trims the id before writing it. Existing ids are never
  // replaced, so a different id already in place stays, and
  // verify_trace_correlation_id_in_response would then return false.
  if (!given_nonblank(trace_correlation_id) || !response_data.is_object()) return response_data;
  const Json id(std::string(text::trim(*trace_correlation_id)));
  Json out = response_data;
  set_if_missing(out, "trace_correlation_id", id);
  // A missing or non-object trace stops here. The metadata objects are created when missing, but
  // trace and session_trace themselves never are, and a metadata that exists as a non-object is
  // skipped.
  Json* trace = object_member(out, "trace");
  if (!trace) return out;
  if (Json* meta = ensure_object(*trace, "metadata")) {
    set_if_missing(*meta, "trace_correlation_id", id);
    if (Json* ids = ensure_object(*meta, "correlation_ids")) set_if_missing(*ids, "trace_correlation_id", id);
  }
  if (Json* session = object_member(*trace, "session_trace"))
    if (Json* meta = ensure_object(*session, "metadata")) set_if_missing(*meta, "trace_correlation_id", id);
  return out;
}

}  // namespace container::trace_helpers
