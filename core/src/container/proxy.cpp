/*
 * Rewrites chat-completions bodies for OpenAI and Groq, adds a system hint, and turns free-text
 * answers into tool calls. prepare_for_groq builds on prepare_for_openai and then on
 * normalize_response_format_for_groq. synthesize_tool_call_if_missing flattens the first choice's
 * message with extract_message_text. It hands that text to parse_tool_call_from_text, which tries
 * JSON through parse_actions_candidate and then several plain-text forms. The regular expressions
 * are built once, on first use, and shared.
 */
#include "container/proxy.hpp"

#include <re2/re2.h>

#include "json_text.hpp"
#include "text.hpp"

namespace container::proxy {
namespace {

// Removed from every outgoing body, whatever the model.
constexpr std::string_view kPrivateKeys[] = {"stop_after_tool_calls", "thinking_mode", "thinking_budget",
                                             "reasoning"};

// A substring match, so "gpt-5-mini" and "openai/gpt-5" count; an absent model never does.
bool is_gpt5(std::optional<std::string_view> model) {
  return model && model->find("gpt-5") != std::string_view::npos;
}

// Null when obj is not an object or lacks the key; callers still check the member's type.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Json prepare_for_openai(std::optional<std::string_view> model, const Json& payload) {
  // A non-object payload becomes an empty object, so the result is always an object.
  Json out = payload.is_object() ? payload : Json::object();
  for (auto key : kPrivateKeys) out.erase(std::string(key));
  if (!is_gpt5(model)) return out;

  // max_tokens is renamed only when max_completion_tokens is absent; otherwise it is dropped and
  // the existing value wins.
  if (auto it = out.find("max_tokens"); it != out.end()) {
    Json value = std::move(*it);
    out.erase(it);
    if (!out.contains("max_completion_tokens")) out["max_completion_tokens"] = std::move(value);
  }
  out.erase("temperature");
  out.erase("top_p");
  const Json* mct = member(out, "max_completion_tokens");
  // Only an integer of at least 16000 is kept; e.g. 8000, -1, 20000.5 or "20000" all become 16000,
  // while 20000 stays.
  const bool keep = mct && ((mct->is_number_unsigned() && mct->get<std::uint64_t>() >= 16000) ||
                            (mct->is_number_integer() && !mct->is_number_unsigned() && mct->get<std::int64_t>() >= 16000));
  if (!keep) out["max_completion_tokens"] = 16000;

  // A caller's tool_choice is kept; otherwise the first tool is forced, but only when its function
  // has a string name.
  if (!out.contains("tool_choice")) {
    const Json* tools = member(out, "tools");
    if (tools && tools->is_array() && !tools->empty()) {
      const Json* function = member(tools->front(), "function");
      const Json* name = function && function->is_object() ? member(*function, "name") : nullptr;
      if (name && name->is_string())
        out["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", *name}}}};
    }
  }
  // Set for every gpt-5 body, with or without tools.
  out["parallel_tool_calls"] = false;
  return out;
}

Json prepare_for_groq(std::optional<std::string_view> model, const Json& payload) {
  Json out = prepare_for_openai(model, payload);
  // For other models prepare_for_openai leaves the token keys alone. A max_completion_tokens from
  // the caller is therefore renamed to max_tokens, unless the caller also sent max_tokens, in
  // which case both stay.
  if (!is_gpt5(model)) {
    const bool had_max_tokens = payload.is_object() && payload.contains("max_tokens");
    if (auto it = out.find("max_completion_tokens"); it != out.end() && !had_max_tokens) {
      Json value = std::move(*it);
      out.erase(it);
      out["max_tokens"] = std::move(value);
    }
  }
  normalize_response_format_for_groq(model, out);
  return out;
}

void normalize_response_format_for_groq(std::optional<std::string_view> model, Json& payload) {
  if (!payload.is_object()) return;
  auto it = payload.find("response_format");
  if (it == payload.end() || !it->is_object()) return;
  // Model names are matched case-insensitively as substrings; the listed models keep their
  // response_format untouched.
  const std::string name = text::to_lower(model.value_or(""));
  for (std::string_view keep : {"llama-3.3-70b", "llama-3.1-70b-versatile", "llama-70b", "mixtral-8x7b"})
    if (name.find(keep) != std::string::npos) return;
  const Json* type = member(*it, "type");
  // Only a json_schema format is replaced, and the replacement drops the schema; other types are
  // left as sent.
  if (type && type->is_string() && type->get_ref<const std::string&>() == "json_schema")
    *it = Json{{"type", "json_object"}};
}

Json inject_system_hint(const Json& payload, std::string_view hint) {
  // A blank hint returns the payload unchanged, even a non-object; a non-blank hint on a
  // non-object yields an empty object.
  if (text::is_blank(hint)) return payload;
  if (!payload.is_object()) return Json::object();
  Json out = payload;
  auto messages = out.find("messages");
  if (messages == out.end() || !messages->is_array()) return out;
  // A leading system message with string content gets the hint after a blank line, unless it
  // already contains it. Non-string content is left as is, and no second system message is added.
  if (!messages->empty() && messages->front().is_object()) {
    Json& first = messages->front();
    const Json* role = member(first, "role");
    if (role && role->is_string() && role->get_ref<const std::string&>() == "system") {
      auto content = first.find("content");
      if (content != first.end() && content->is_string()) {
        const std::string& current = content->get_ref<const std::string&>();
        if (current.find(hint) == std::string::npos) {
          std::string next(text::trim_end(current));
          if (!next.empty()) next += "\n\n";
          next += hint;
          *content = std::move(next);
        }
      }
      return out;
    }
  }
  // Reached when there are no messages, the first is not an object, or it has another role.
  messages->insert(messages->begin(), Json{{"role", "system"}, {"content", std::string(hint)}});
  return out;
}

// Strings are returned as is and null as empty. Arrays join their non-empty parts with newlines,
// recursing into each part, and objects use "content" and then "text". Other values become compact
// JSON. Example: [{"text":"a"},"",{"content":"b"}] gives "a\nb".
std::string extract_message_text(const Json& message) {
  auto join = [](const Json& parts) {
    std::string out;
    bool first = true;
    for (const Json& part : parts) {
      std::string piece = extract_message_text(part);
      if (piece.empty()) continue;
      if (!first) out += '\n';
      first = false;
      out += piece;
    }
    return out;
  };
  switch (message.type()) {
    case Json::value_t::string:
      return message.get<std::string>();
    case Json::value_t::array:
      return join(message);
    case Json::value_t::object: {
      const Json* content = member(message, "content");
      if (content && content->is_string()) return content->get<std::string>();
      if (content && content->is_array()) return join(*content);
      const Json* t = member(message, "text");
      if (t && t->is_string()) return t->get<std::string>();
      return {};
    }
    case Json::value_t::null:
      return {};
    default:
      return json_text::dump_compact(message);
  }
}

std::optional<Actions> parse_actions_candidate(const Json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  std::vector<std::string> actions;
  // A string is split on semicolons and an array's non-string items are skipped; e.g. "click; ;
  // type x" gives ["click", "type x"].
  if (const Json* a = member(candidate, "actions")) {
    if (a->is_string()) {
      std::string_view rest = a->get_ref<const std::string&>();
      for (;;) {
        const auto semi = rest.find(';');
        std::string_view piece = text::trim(rest.substr(0, semi));
        if (!piece.empty()) actions.emplace_back(piece);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    } else if (a->is_array()) {
      for (const Json& item : *a) {
        if (!item.is_string()) continue;
        std::string_view piece = text::trim(item.get_ref<const std::string&>());
        if (!piece.empty()) actions.emplace_back(piece);
      }
    }
  }
  std::string reasoning;
  if (const Json* r = member(candidate, "reasoning"); r && r->is_string())
    reasoning = std::string(text::trim(r->get_ref<const std::string&>()));
  // Reasoning alone is not enough: without a non-empty action there is no candidate.
  if (actions.empty()) return std::nullopt;
  return Actions{std::move(actions), std::move(reasoning)};
}

namespace {

const RE2& embedded_object_re() {
  // Only a brace pair with no braces inside it can match, so an actions object nested in another
  // object is missed here.
  static const RE2 re(R"(\{[^{}]*actions[^{}]*\})");
  return re;
}
const RE2& actions_line_re() {
  // Case-insensitive "action:" or "actions:", capturing the rest of that line.
  static const RE2 re(R"((?i)actions?\s*:\s*([^\n]+))");
  return re;
}
const RE2& numbered_action_re() {
  // A whole line such as "Action 2: foo" or "action - foo".
  static const RE2 re(R"((?i)^action\s*\d*\s*[:\-]\s*(.+)$)");
  return re;
}

Actions with_fallback_reasoning(Actions found, std::string_view whole) {
  if (found.second.empty()) found.second = std::string(whole);
  return found;
}

}  // namespace

// Four passes, in order: the whole text as JSON, flat embedded JSON objects, an "actions:" line
// split on commas, then "Action N:" lines. The first pass that finds actions wins; with none, the
// actions are empty and the reasoning is the whole trimmed text.
Actions parse_tool_call_from_text(std::string_view input) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return {};

  if (auto doc = json_text::parse(t)) {
    if (auto found = parse_actions_candidate(*doc)) return with_fallback_reasoning(std::move(*found), t);
  }

  {
    re2::StringPiece rest(t.data(), t.size());
    re2::StringPiece match;
    const RE2& re = embedded_object_re();
    while (re.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
      if (auto doc = json_text::parse(std::string_view(match.data(), match.size()))) {
        if (auto found = parse_actions_candidate(*doc)) return with_fallback_reasoning(std::move(*found), t);
      }
      // The search resumes after this match; a match is never empty, so the loop ends.
      const auto consumed = static_cast<std::size_t>(match.data() + match.size() - rest.data());
      rest.remove_prefix(consumed);
    }
  }

  {
    re2::StringPiece whole(t.data(), t.size());
    re2::StringPiece groups[2];
    if (actions_line_re().Match(whole, 0, whole.size(), RE2::UNANCHORED, groups, 2)) {
      std::vector<std::string> actions;
      std::string_view rest(groups[1].data(), groups[1].size());
      for (;;) {
        const auto comma = rest.find(',');
        std::string_view piece = text::trim(rest.substr(0, comma));
        if (!piece.empty()) actions.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!actions.empty()) {
        const auto start = static_cast<std::size_t>(groups[0].data() - t.data());
        return {std::move(actions), std::string(text::trim(t.substr(0, start)))};
      }
    }
  }

  std::vector<std::string> actions;
  std::string reasoning;
  std::string_view rest = t;
  for (;;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Handles CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      std::string captured;
      if (RE2::FullMatch(line, numbered_action_re(), &captured)) {
        std::string_view action = text::trim(captured);
        if (!action.empty()) actions.emplace_back(action);
      } else {
        // Lines that are not actions are kept in order as the reasoning.
        if (!reasoning.empty()) reasoning += '\n';
        reasoning += line;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!actions.empty()) return {std::move(actions), std::string(text::trim(reasoning))};
  return {{}, std::string(t)};
}

// Only the first choice is looked at. The payload comes back unchanged when it has no usable
// message, already has tool calls, or yields no actions.
Json synthesize_tool_call_if_missing(const Json& payload, std::string_view strict_tool_name) {
  if (!payload.is_object()) return payload;
  const Json* choices = member(payload, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return payload;
  const Json& first = choices->front();
  if (!first.is_object()) return payload;
  const Json* message = member(first, "message");
  if (!message || !message->is_object()) return payload;
  if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array() && !calls->empty()) return payload;

  auto [actions, reasoning] = parse_tool_call_from_text(extract_message_text(*message));
  if (actions.empty()) return payload;

  Json arguments = Json::object();
  arguments["actions"] = actions;
  if (std::string_view r = text::trim(reasoning); !r.empty()) arguments["reasoning"] = std::string(r);

  Json call = Json::object();
  // Example: strict_tool_name "submit" gives the id "tool_submit_strict".
  call["id"] = "tool_" + std::string(strict_tool_name) + "_strict";
  call["type"] = "function";
  // The arguments are a compact JSON string, not an object, matching the chat-completions
  // tool-call form.
  call["function"] = Json{{"name", std::string(strict_tool_name)}, {"arguments", json_text::dump_compact(arguments)}};

  Json out = payload;
  Json& new_message = out["choices"][0]["message"];
  new_message["tool_calls"] = Json::array({std::move(call)});
  // Existing text content is kept; a null is added only when the key is missing.
  if (!new_message.contains("content")) new_message["content"] = nullptr;
  return out;
}

}  // namespace container::proxy
