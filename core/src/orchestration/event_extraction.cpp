/*
 * Reads optimizer candidate payloads of several shapes into per-stage instructions and a flattened
 * prompt text, and builds the program-candidate JSON from them. extract_stages_from_candidate
 * tries a genome, then text replacements, then messages, and stops at the first source that yields
 * any stage. extract_program_candidate_content walks a longer chain: pattern messages, template
 * sections, those stages, a prompt_text, and then looser fallbacks, turning what it finds into
 * "[LABEL]: text" lines. build_program_candidate uses both: the stages when there are any, else
 * the flattened content as one "system" stage, plus metrics and metadata that are copied or
 * normalized. Most lookups also search "nested", the candidate's "object" member, through pick.
 */
#include "orchestration/event_extraction.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "json_members.hpp"
#include "json_text.hpp"
#include "orchestration/numbers.hpp"
#include "records.hpp"
#include "text.hpp"

namespace orchestration::event_extraction {

using json_members::member;
using json_members::string_member;

namespace {

// A static so that nested_of can hand back a reference even when the candidate has no object
// member; it lives for the whole program.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// The candidate's object member "object", else an empty object.
const Json& nested_of(const Json& candidate) {
  const Json* o = member(candidate, "object");
  return o && o->is_object() ? *o : empty_object();
}

// The candidate's member when it has the key (whatever its value), else the
// nested object's.
const Json* pick(const Json& candidate, const Json& nested, std::string_view key) {
  // Presence decides, not type: a candidate key holding null or a wrong type still wins, so
  // callers that then check the type do not fall through to the nested copy.
  if (const Json* v = member(candidate, key)) return v;
  return member(nested, key);
}

const Json* array_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

const Json* object_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

// An empty string counts as absent, so a blank content or new_text never produces a line.
std::optional<std::string> non_empty_string(const Json* v) {
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// For example, label "user" and body "Be brief" give "[USER]: Be brief".
void add_line(std::vector<std::string>& lines, std::string_view label, std::string_view body) {
  std::string line = "[";
  line += text::to_upper(label);
  line += "]: ";
  line += body;
  lines.push_back(std::move(line));
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// The first of the preferred keys holding text.
const std::string* preferred_text(const Json& obj) {
  // The order is a priority: an object with both "text" and "instruction" yields the instruction.
  for (std::string_view key : {"instruction", "text", "content", "prompt"})
    if (const std::string* s = string_member(obj, key)) return s;
  return nullptr;
}

// The text a replacement's new_text stands for; none to skip it.
std::optional<std::string> replacement_text(const Json* new_text) {
  // Null gives none. An object gives its preferred key, else its compact dump. Any other
  // non-string gives its dump. A string that trims to "{...}" and parses as an object gives its
  // preferred key, else its first string value longer than ten characters. Anything else returns
  // the raw, untrimmed string, so {"note":"short"} comes back unchanged.
  if (new_text == nullptr || new_text->is_null()) return std::nullopt;
  if (new_text->is_object()) {
    if (const std::string* s = preferred_text(*new_text)) return *s;
    return json_text::dump_compact(*new_text);
  }
  if (!new_text->is_string()) return json_text::dump_compact(*new_text);
  const std::string& raw = new_text->get_ref<const std::string&>();
  const std::string_view t = text::trim(raw);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    if (auto parsed = json_text::parse(t); parsed && parsed->is_object()) {
      if (const std::string* s = preferred_text(*parsed)) return *s;
      // nlohmann::json keeps object keys sorted, so "first" means alphabetically first.
      for (const auto& [k, v] : parsed->items())
        if (v.is_string() && v.get_ref<const std::string&>().size() > 10) return v.get<std::string>();
    }
  }
  return raw;
}

// "role" when the element has that key, else "name"; a text, else "system".
std::string label_of(const Json& element) {
  // The decision is by key presence, so a non-text "role" yields "system" even when "name" holds
  // text.
  const Json* v = member(element, "role");
  if (v == nullptr) v = member(element, "name");
  return v && v->is_string() ? v->get<std::string>() : std::string("system");
}

std::string role_or_system(const Json& element, std::string_view key) {
  const std::string* s = string_member(element, key);
  return s ? *s : std::string("system");
}

// Lines of elements with a label and a content text (template sections).
void section_lines(std::vector<std::string>& lines, const Json& sections) {
  for (const Json& item : sections) {
    if (!item.is_object()) continue;
    if (auto body = non_empty_string(member(item, "content"))) add_line(lines, label_of(item), *body);
  }
}

// Only the instruction is set; rules and temperature keep StageInfo's defaults.
StageInfo stage_with(std::string instruction) {
  StageInfo s;
  s.instruction = std::move(instruction);
  return s;
}

// A non-object gives "[]"; the extraction error relies on this when the candidate has no object
// member and a null is passed in.
std::string debug_keys(const Json& obj) {
  std::string out = "[";
  if (obj.is_object()) {
    bool first = true;
    for (const auto& [k, _] : obj.items()) {
      if (!first) out += ", ";
      first = false;
      records::append_debug_string(out, k);
    }
  }
  out += ']';
  return out;
}

// Non-finite values are treated as absent, so NaN or infinity never reaches an output field.
std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// A clock set before the epoch gives 0 rather than a negative timestamp.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

// Unsigned is tested first because nlohmann also reports unsigned values as integers. A value
// above the int64 maximum clamps to it, so 18446744073709551615 becomes 9223372036854775807.
// Floats go through the saturating conversion and text goes through parse_i64_text. Booleans,
// null, arrays and objects give none.
std::optional<std::int64_t> value_to_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return text::saturating_f64_to_i64(value.get<double>());
  if (value.is_string()) return numbers::parse_i64_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A usable score gives an entry with no "status" key; for example seed 4 with score 1 gives
// {"seed":4,"reward":1.0}. Booleans, arrays and objects skip conversion and end up "invalid", as
// does a non-finite result.
Json seed_reward_entry(std::int64_t seed, const Json* score) {
  Json out = Json::object();
  out["seed"] = seed;
  if (score == nullptr || score->is_null()) {
    out["reward"] = nullptr;
    out["status"] = "failed";
    return out;
  }
  std::optional<double> value;
  if (score->is_number() || score->is_string()) value = numbers::float_or_text(*score);
  if (!value || !std::isfinite(*value)) {
    out["reward"] = nullptr;
    out["status"] = "invalid";
    return out;
  }
  out["reward"] = *value;
  return out;
}

// A top-level "text_replacements" key is overwritten by one inside "data" because that one is
// written second. Only the four listed keys survive, and an object with none of them is returned
// whole; for example {"kind":"x"} comes back as is.
std::optional<Json> normalize_transformation(const Json& t) {
  if (t.is_array()) return Json{{"text_replacements", t}};
  if (!t.is_object()) return std::nullopt;
  Json out = Json::object();
  if (const Json* tr = member(t, "text_replacements")) out["text_replacements"] = *tr;
  if (const Json* data = object_member(t, "data")) {
    if (const Json* tr = member(*data, "text_replacements")) out["text_replacements"] = *tr;
  }
  for (std::string_view key : {"mutation_type", "parent_id", "version_id"})
    if (const Json* v = member(t, key)) out[std::string(key)] = *v;
  if (out.empty()) return t;
  return out;
}

// The first array found wins, even if it is empty. The search order is nested, nested "data", the
// candidate's transformation, then the candidate itself. The elements are copied out.
std::vector<Json> collect_text_replacements(const Json& candidate, const Json& nested) {
  const Json* found = array_member(nested, "text_replacements");
  if (!found) {
    if (const Json* data = object_member(nested, "data")) found = array_member(*data, "text_replacements");
  }
  if (!found) {
    if (const Json* t = object_member(candidate, "transformation")) found = array_member(*t, "text_replacements");
  }
  if (!found) found = array_member(candidate, "text_replacements");
  return found ? std::vector<Json>(found->begin(), found->end()) : std::vector<Json>{};
}

// The order is pattern.messages, then a messages array, then transformation.messages. Because of
// pick, a candidate "pattern" that is not an object hides a nested one.
std::vector<Json> collect_messages(const Json& candidate, const Json& nested) {
  const Json* found = nullptr;
  if (const Json* pattern = pick(candidate, nested, "pattern"); pattern && pattern->is_object())
    found = array_member(*pattern, "messages");
  if (!found) {
    const Json* m = pick(candidate, nested, "messages");
    if (m && m->is_array()) found = m;
  }
  if (!found) {
    if (const Json* t = object_member(candidate, "transformation")) found = array_member(*t, "messages");
  }
  return found ? std::vector<Json>(found->begin(), found->end()) : std::vector<Json>{};
}

CoreResult<std::optional<StageMap>> extract_stages_from_candidate(const Json& candidate, bool require_stages,
                                                                  const std::optional<std::string>& candidate_id) {
  // Each block below runs only while no stage has been found, so the sources never mix.
  const Json& nested = nested_of(candidate);
  StageMap stages;

  // Each gene with non-empty instruction_lines becomes a stage keyed by the gene id. Lines are
  // joined with newlines, and non-string lines are appended as compact JSON. Rules are copied only
  // from an object, and temperature only from a number.
  if (const Json* genome = pick(candidate, nested, "genome"); genome && genome->is_object()) {
    for (const auto& [gene_id, gene] : genome->items()) {
      const Json* lines = array_member(gene, "instruction_lines");
      if (lines == nullptr || lines->empty()) continue;
      StageInfo stage;
      for (std::size_t i = 0; i < lines->size(); ++i) {
        if (i) stage.instruction += '\n';
        const Json& line = (*lines)[i];
        if (line.is_string()) {
          stage.instruction += line.get_ref<const std::string&>();
        } else {
          json_text::append_compact(stage.instruction, line);
        }
      }
      if (const Json* rules = object_member(gene, "rules"))
        stage.rules = JsonMap(rules->get_ref<const Json::object_t&>().begin(), rules->get_ref<const Json::object_t&>().end());
      if (const Json* t = member(gene, "temperature"); t && t->is_number()) stage.temperature = t->get<double>();
      stages.emplace(gene_id, std::move(stage));
    }
  }

  // Replacements are grouped by lower-cased apply_to_role, defaulting to "system". For example,
  // texts for "System", "system" and "user" give a "system" stage with two newline-joined texts
  // and a "user" stage. Empty texts are dropped.
  if (stages.empty()) {
    std::map<std::string, std::vector<std::string>> texts;
    for (const Json& item : collect_text_replacements(candidate, nested)) {
      if (!item.is_object()) continue;
      auto body = replacement_text(member(item, "new_text"));
      if (!body || body->empty()) continue;
      texts[text::to_lower(role_or_system(item, "apply_to_role"))].push_back(std::move(*body));
    }
    for (auto& [id, bodies] : texts) stages.emplace(id, stage_with(join(bodies, "\n")));
  }

  // "pattern" is read only when the "content" key is missing entirely; an empty content skips the
  // message. Messages that share a lower-cased role are appended to one stage, separated by a
  // newline.
  if (stages.empty()) {
    for (const Json& item : collect_messages(candidate, nested)) {
      if (!item.is_object()) continue;
      const Json* body = member(item, "content");
      if (body == nullptr) body = member(item, "pattern");
      const auto text_body = non_empty_string(body);
      if (!text_body) continue;
      const std::string id = text::to_lower(role_or_system(item, "role"));
      if (auto it = stages.find(id); it != stages.end()) {
        it->second.instruction += '\n';
        it->second.instruction += *text_body;
      } else {
        stages.emplace(id, stage_with(*text_body));
      }
    }
  }

  // No stages is not an error here, so callers can fall back. Only require_stages turns it into a
  // validation error naming the id (the given id, else version_id, else "unknown") and the keys of
  // the candidate and of its object member.
  if (!stages.empty()) return std::optional<StageMap>(std::move(stages));
  if (!require_stages) return std::optional<StageMap>();
  std::string id = "unknown";
  if (candidate_id) {
    id = *candidate_id;
  } else if (const std::string* v = string_member(candidate, "version_id")) {
    id = *v;
  }
  const Json* object = object_member(candidate, "object");
  return err(CoreError::validation("Failed to extract stages for candidate " + id + ". candidate keys: " +
                                   debug_keys(candidate) + ", object keys: " +
                                   debug_keys(object ? *object : Json()) +
                                   ". Expected one of: genome, text_replacements, messages"));
}

std::string extract_program_candidate_content(const Json& candidate) {
  const Json& nested = nested_of(candidate);
  std::vector<std::string> lines;

  // Here "pattern" is preferred over "content", the reverse of stage extraction. Each source
  // returns only when it produced a line, so lines is still empty when the next source is tried.
  if (const Json* pattern = pick(candidate, nested, "pattern"); pattern && pattern->is_object()) {
    if (const Json* messages = array_member(*pattern, "messages")) {
      for (const Json& item : *messages) {
        if (!item.is_object()) continue;
        const Json* body = member(item, "pattern");
        if (body == nullptr) body = member(item, "content");
        if (auto t = non_empty_string(body)) add_line(lines, label_of(item), *t);
      }
      if (!lines.empty()) return join(lines, "\n");
    }
  }
  if (const Json* tmpl = pick(candidate, nested, "template"); tmpl && tmpl->is_object()) {
    if (const Json* sections = array_member(*tmpl, "sections")) {
      section_lines(lines, *sections);
      if (!lines.empty()) return join(lines, "\n");
    }
  }
  // Stages are read without requiring them, so this never errors. Their ids become upper-cased
  // labels, listed in sorted id order. A stage with an empty instruction adds no line.
  if (auto stages = extract_stages_from_candidate(candidate, false, std::nullopt); stages && *stages) {
    for (const auto& [id, stage] : **stages)
      if (!stage.instruction.empty()) add_line(lines, id, stage.instruction);
    if (!lines.empty()) return join(lines, "\n");
  }
  // Returned verbatim, with no label.
  if (auto prompt = non_empty_string(member(candidate, "prompt_text"))) return *prompt;

  // Only string new_text counts here. Labels keep the original role text and are upper-cased by
  // add_line.
  for (const Json& item : collect_text_replacements(candidate, nested)) {
    if (!item.is_object()) continue;
    if (auto body = non_empty_string(member(item, "new_text")))
      add_line(lines, role_or_system(item, "apply_to_role"), *body);
  }
  if (lines.empty()) {
    for (const Json& item : collect_messages(candidate, nested)) {
      if (!item.is_object()) continue;
      if (auto body = non_empty_string(member(item, "content"))) add_line(lines, role_or_system(item, "role"), *body);
    }
  }
  if (lines.empty()) {
    // Sections are searched in nested, then nested "data", then the candidate itself.
    const Json* sections = array_member(nested, "sections");
    if (!sections) {
      if (const Json* data = object_member(nested, "data")) sections = array_member(*data, "sections");
    }
    if (!sections) sections = array_member(candidate, "sections");
    if (sections) section_lines(lines, *sections);
  }
  if (lines.empty()) {
    // instruction_text wins over prompt_text by key presence. The nested object is searched before
    // the transformation. The text is pushed without a label.
    auto instruction_of = [](const Json& holder) -> const std::string* {
      const Json* v = member(holder, "instruction_text");
      if (v == nullptr) v = member(holder, "prompt_text");
      return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    };
    const std::string* found = instruction_of(nested);
    if (found == nullptr) {
      if (const Json* t = object_member(candidate, "transformation")) found = instruction_of(*t);
    }
    if (found) lines.push_back(*found);
  }
  // Empty when every source came up empty.
  return join(lines, "\n");
}

Json build_program_candidate(const Json& candidate, const std::optional<std::string>& candidate_id,
                             const Json* seed_info, const Json* token_usage, std::optional<double> cost_usd,
                             std::optional<std::int64_t> timestamp_ms) {
  // The id is chosen from the argument, then version_id, then candidate_id, then "unknown"; the
  // same id feeds stage extraction.
  std::string id = "unknown";
  if (candidate_id) {
    id = *candidate_id;
  } else if (const std::string* v = string_member(candidate, "version_id")) {
    id = *v;
  } else if (const std::string* c = string_member(candidate, "candidate_id")) {
    id = *c;
  }

  Json out = Json::object();
  Json stages = Json::object();
  // When extraction fails or finds nothing, the flattened content, possibly empty, becomes a
  // single "system" stage.
  auto found = extract_stages_from_candidate(candidate, false, id);
  if (found && *found) {
    for (const auto& [stage_id, stage] : **found) stages[stage_id] = records::to_json(stage);
  } else {
    stages["system"] = records::to_json(stage_with(extract_program_candidate_content(candidate)));
  }

  auto copy_if_present = [&](std::string_view key) {
    if (const Json* v = member(candidate, key)) out[std::string(key)] = *v;
  };

  out["candidate_id"] = id;
  const Json* generation = member(candidate, "generation");
  // A missing or unconvertible generation becomes 0.
  out["generation"] = (generation ? value_to_i64(*generation) : std::nullopt).value_or(0);
  out["stages"] = std::move(stages);
  if (const std::string* parent = string_member(candidate, "parent_id")) out["parent_id"] = *parent;
  // Only text values count; "operator" is the fallback, then "unknown".
  const std::string* mutation = string_member(candidate, "mutation_type");
  if (mutation == nullptr) mutation = string_member(candidate, "operator");
  out["mutation_type"] = mutation ? *mutation : std::string("unknown");
  copy_if_present("mutation_params");

  auto read_number = [&](std::string_view key) -> std::optional<double> {
    const Json* v = member(candidate, key);
    return v ? numbers::float_or_text(*v) : std::nullopt;
  };
  // "reward" is always written: a missing accuracy gives 0.0 and a non-finite one gives null. When
  // val_accuracy is present but unreadable, full_reward is still tried.
  const double reward = read_number("accuracy").value_or(0.0);
  out["reward"] = std::isfinite(reward) ? Json(reward) : Json();
  auto val = read_number("val_accuracy");
  if (!val) val = read_number("full_reward");
  if (val && std::isfinite(*val)) out["val_reward"] = *val;
  if (auto mb = finite(read_number("minibatch_reward"))) out["minibatch_reward"] = *mb;

  // Existing seed_rewards are copied verbatim. Otherwise entries are built pairwise up to the
  // shorter list, so 3 instance rewards and 2 seeds give 2 entries, and an unconvertible seed
  // becomes 0.
  if (const Json* rewards = member(candidate, "seed_rewards")) {
    out["seed_rewards"] = *rewards;
  } else if (const Json* instance = array_member(candidate, "instance_rewards")) {
    const Json* info = object_member(candidate, "seed_eval_info");
    const Json* seeds = info ? array_member(*info, "seeds") : nullptr;
    if (seeds) {
      Json entries = Json::array();
      const std::size_t n = std::min(instance->size(), seeds->size());
      for (std::size_t j = 0; j < n; ++j)
        entries.push_back(seed_reward_entry(value_to_i64((*seeds)[j]).value_or(0), &(*instance)[j]));
      out["seed_rewards"] = std::move(entries);
    }
  }
  // It round-trips through the SeedInfo records to normalize them; if it does not read, the
  // original value is kept. token_usage below works the same way.
  if (seed_info) {
    auto read = records::from_json<std::vector<SeedInfo>>(*seed_info);
    out["seed_info"] = read ? records::to_json(*read) : *seed_info;
  }
  copy_if_present("instance_rewards");
  copy_if_present("objectives");
  copy_if_present("instance_objectives");
  copy_if_present("newly_solved_seeds");
  copy_if_present("artifact_refs");
  copy_if_present("success_statuses");
  if (token_usage) {
    auto read = records::from_json<TokenUsage>(*token_usage);
    out["token_usage"] = read ? records::to_json(*read) : *token_usage;
  }
  if (auto cost = finite(cost_usd)) out["cost_usd"] = *cost;
  // A missing timestamp becomes the current wall-clock time.
  out["timestamp_ms"] = timestamp_ms ? *timestamp_ms : now_ms();
  copy_if_present("evaluation_duration_ms");
  if (const Json* t = member(candidate, "transformation")) {
    // A transformation that is neither an array nor an object is dropped.
    if (auto normalized = normalize_transformation(*t)) out["transformation"] = std::move(*normalized);
  }
  copy_if_present("prompt_length");
  const std::string* status = string_member(candidate, "status");
  // The default status is "evaluated".
  out["status"] = status ? *status : std::string("evaluated");
  for (std::string_view key : {"context_override_bundle_id", "context_overrides", "override_application_status",
                               "override_application_errors", "context_snapshot_ref"})
    copy_if_present(key);
  return out;
}

}  // namespace orchestration::event_extraction
