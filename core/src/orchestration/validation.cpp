// The value checks shared by the validators, the strict validation's entry
// and gates, and the rule families that apply to both algorithms (proxy
// models and the verifier).
#include <cmath>
#include <limits>

#include "json_text.hpp"
#include "models.hpp"
#include "orchestration/numbers.hpp"
#include "orchestration/validation_rules.hpp"
#include "text.hpp"

namespace orchestration::validation {

using namespace rules;

// ------------------------------------------------------------ wording

namespace rules {

// Names JSON kinds with the words the messages use ("None", "str", "list", "dict"). Integers,
// unsigned values and floats all read "number", as does any kind not listed.
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "number";
  }
}

// Zero, positive or negative, prints as "0"; every other value goes through the shortest
// fixed-point form.
std::string number_text(double v) {
  if (v == 0) return "0";
  return text::format_fixed_shortest(v);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Each item is wrapped in double quotes, with any '"' or '\' inside escaped by a backslash, and
  // the items are joined by ", "; e.g. a and b"c give ["a", "b\"c"].
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Returns null for a missing key and for any receiver that is not an object, so callers can chain
// lookups on unchecked values without testing their kind first.
const Json* get(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* object_at(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  return v && v->is_object() ? v : nullptr;
}

// The returned pointer refers into `obj`, so it is valid only while that value is alive and
// unchanged.
const std::string* text_at(const Json& obj, std::string_view key) {
  const Json* v = get(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An absent value adds nothing. A value parse_int rejects gets "must be an integer"; one below
// `min` gets `below` after the name, e.g. name "x", min 1 and value 0 give "x " followed by
// `below`.
void integer_rule(const Json* v, const std::string& name, std::int64_t min, std::string_view below, Messages& out) {
  if (v == nullptr) return;
  const auto i = parse_int(*v);
  if (!i) {
    out.push_back(name + " must be an integer");
  } else if (*i < min) {
    out.push_back(name + " " + std::string(below));
  }
}

// Only ASCII A to Z are lowered; other bytes, including those of multi-byte characters, stay as
// they are.
std::string ascii_lower_trimmed(std::string_view s) {
  std::string out(text::trim(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace rules

// ------------------------------------------------------------ readers

std::optional<double> parse_float(const Json& value) {
  // Booleans, null, arrays and objects give nothing. A string is trimmed first, so " 0.5 " reads
  // 0.5.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return numbers::parse_float_text(text::trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::string> value_to_string(const Json& value) {
  // Numbers take their compact JSON text, e.g. 3 gives "3". Null, arrays and objects give nothing,
  // which the callers in this file turn into "".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return json_text::dump_compact(value);
  return std::nullopt;
}

std::optional<std::int64_t> parse_int(const Json& value) {
  // A string is trimmed and then parsed as text, so "  7 " gives 7.
  if (value.is_string()) return numbers::parse_i64_text(text::trim(value.get_ref<const std::string&>()));
  if (value.is_number_unsigned()) {
    // An unsigned value above the int64 maximum is clamped to that maximum instead of being
    // rejected.
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A float is truncated toward zero and saturated, so 3.9 gives 3 and -3.9 gives -3. Any number
  // is therefore accepted, while booleans fall through to nothing.
  if (value.is_number_float()) return text::saturating_f64_to_i64(std::trunc(value.get<double>()));
  return std::nullopt;
}

std::vector<std::string> extract_pipeline_modules(const Json* candidate) {
  std::vector<std::string> out;
  if (candidate == nullptr) return out;
  const Json* stages = get(*candidate, "stages");
  // Only the metadata of the first stage is read. An absent, non-array or empty "stages" gives an
  // empty list.
  if (stages == nullptr || !stages->is_array() || stages->empty()) return out;
  const Json* metadata = object_at((*stages)[0], "metadata");
  const Json* modules = metadata ? get(*metadata, "pipeline_modules") : nullptr;
  if (modules == nullptr || !modules->is_array()) return out;
  for (const Json& item : *modules) {
    const Json* name = nullptr;
    if (item.is_string()) {
      name = &item;
    } else if (item.is_object()) {
      // The first of these keys that is present wins even when its value is not a string, so
      // {"name": 1, "module_id": "m"} is skipped, not read as "m".
      for (std::string_view key : {"name", "module_id", "stage_id"}) {
        if ((name = get(item, key))) break;
      }
    }
    if (name == nullptr || !name->is_string()) continue;
    const std::string_view t = text::trim(name->get_ref<const std::string&>());
    // Names are trimmed and blank ones are dropped; duplicates are kept, in their order.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// ------------------------------------------------------------ models

std::optional<SupportedModels> load_supported_models() {
  // If the bundled text fails to parse or lacks a "prompt_optimization" object, the result is
  // nothing, and the provider checks below then accept every model name.
  auto doc = json_text::parse(models::supported_models_text());
  if (!doc) return std::nullopt;
  const Json* po = object_at(*doc, "prompt_optimization");
  if (po == nullptr) return std::nullopt;
  // Each provider's image list is merged into the same set as its text list. All names are
  // lowercased so they match the lowercased input.
  auto names = [&](std::string_view provider, std::set<std::string>& into) {
    const Json* section = get(*po, provider);
    const Json* list = section ? get(*section, "models") : nullptr;
    if (list == nullptr || !list->is_array()) return;
    for (const Json& m : *list)
      if (m.is_string()) into.insert(text::to_lower(m.get_ref<const std::string&>()));
  };
  SupportedModels out;
  names("openai", out.openai);
  names("openai_image", out.openai);
  names("google", out.google);
  names("google_image", out.google);
  names("groq", out.groq);
  return out;
}

const std::optional<SupportedModels>& supported_models() {
  // Loaded once, on first use, and shared by every later call, a failed load included.
  static const std::optional<SupportedModels> kModels = load_supported_models();
  return kModels;
}

std::vector<std::string> validate_model_for_provider(std::string_view model, std::string_view provider,
                                                     std::string_view field, bool allow_nano) {
  // The model is trimmed and lowercased before any check, but the messages still quote it as
  // given.
  const std::string m = text::to_lower(text::trim(model));
  if (m.empty()) return {"Missing or empty " + std::string(field)};
  const std::string p = text::to_lower(text::trim(provider));
  const std::size_t slash = m.find('/');
  // Everything after the first "/" is the bare model name, e.g. " OpenAI/GPT-4o" gives m
  // "openai/gpt-4o" and name "gpt-4o". Without a slash, m and name are the same.
  const std::string name = slash == std::string::npos ? m : m.substr(slash + 1);
  const std::string given(model);

  // The checks run in a fixed order and each returns at once, so at most one message comes back.
  // This name is refused before the provider is even looked at.
  if (name == "gpt-5-pro") {
    return {"Model '" + given +
            "' is not supported for prompt learning (too expensive).\n"
            "  gpt-5-pro is excluded due to high cost ($15/$120 per 1M tokens).\n"
            "  Please use a supported model instead."};
  }
  // Nano names are refused by their suffix alone, for any provider, unless the caller allows them,
  // as proxy_models does.
  if (!allow_nano && std::string_view(name).ends_with("-nano")) {
    return {"Model '" + given + "' is not supported for " + std::string(field) +
            ".\n"
            "  \u274c Nano models (e.g., gpt-4.1-nano, gpt-5-nano) are NOT allowed for proposal/mutation models.\n"
            "  \n"
            "  Why?\n"
            "  Proposal and mutation models need to be SMART and capable of generating high-quality,\n"
            "  creative prompt variations. Nano models are too small and lack the reasoning capability\n"
            "  needed for effective prompt optimization.\n"
            "  \n"
            "  \u2705 Use a larger model instead:\n"
            "     - For OpenAI: gpt-4.1-mini, gpt-4o-mini, gpt-4o, or gpt-4.1\n"
            "     - For Groq: openai/gpt-oss-120b, llama-3.3-70b-versatile\n"
            "     - For Google: gemini-2.5-flash, gemini-2.5-pro\n"
            "  \n"
            "  Note: Nano models ARE allowed for policy models (task execution), but NOT for\n"
            "  proposal/mutation models (prompt generation)."};
  }
  const auto& table = supported_models();
  if (p == "openai") {
    if (table && !table->openai.count(name)) {
      return {"Unsupported OpenAI model: '" + given +
              "'\n"
              "  Supported OpenAI models for prompt learning:\n"
              "    - gpt-4o\n"
              "    - gpt-4o-mini\n"
              "    - gpt-4.1, gpt-4.1-mini, gpt-4.1-nano\n"
              "    - gpt-5, gpt-5-mini, gpt-5-nano\n"
              "    - gpt-5.1, gpt-5.2, gpt-5.3-codex\n"
              "    - Image generation: gpt-image-1.5, gpt-image-1, gpt-image-1-mini, chatgpt-image-latest\n"
              "  Note: gpt-5-pro is excluded (too expensive)\n"
              "  Got: '" + given + "'"};
    }
  } else if (p == "groq") {
    // This lookup uses the whole lowercased model, prefix included, where the other two providers
    // use the bare name, so an entry such as "openai/gpt-oss-120b" has to match as written.
    if (table && !table->groq.count(m)) {
      return {"Unsupported Groq model: '" + given +
              "'\n"
              "  Supported Groq models for prompt learning:\n"
              "    - gpt-oss-Xb (e.g., gpt-oss-20b, openai/gpt-oss-120b)\n"
              "    - llama-3.3-70b (and variants like llama-3.3-70b-versatile)\n"
              "    - llama-3.1-8b-instant\n"
              "    - qwen/qwen3-32b (and variants)\n"
              "  Got: '" + given + "'"};
    }
  } else if (p == "google") {
    if (table && !table->google.count(name)) {
      return {"Unsupported Google/Gemini model: '" + given +
              "'\n"
              "  Supported Google models for prompt learning:\n"
              "    - gemini-2.5-pro, gemini-2.5-pro-gt200k\n"
              "    - gemini-2.5-flash\n"
              "    - gemini-2.5-flash-lite\n"
              "    - Image generation: gemini-2.5-flash-image, gemini-3-pro-image-preview\n"
              "  Got: '" + given + "'"};
    }
  } else {
    // An unknown provider is refused even when the table failed to load; the message quotes the
    // provider untrimmed.
    const std::string prov(provider);
    return {"Unsupported provider: '" + prov +
            "'\n"
            "  Supported providers for prompt learning: 'openai', 'groq', 'google'\n"
            "  Got: '" + prov + "'"};
  }
  return {};
}

// ------------------------------------------------------------ adaptive pool

void validate_adaptive_pool_config(const Json& value, std::string_view section, std::vector<std::string>& errors) {
  const std::string s(section);
  // Every message here starts with the mark and the caller's section name, e.g.
  // "gepa.adaptive_pool".
  const std::string x = "\u274c " + s;
  if (!value.is_object()) {
    errors.push_back(x + " must be a table/dict when provided");
    return;
  }
  if (const Json* level = get(value, "level")) {
    // The value is turned to text and upper-cased, so "low" passes. A null, list or object becomes
    // "" and is reported as got ''.
    const std::string upper = text::to_upper(value_to_string(*level).value_or(""));
    if (upper != "NONE" && upper != "LOW" && upper != "MODERATE" && upper != "HIGH")
      errors.push_back(x + ".level must be one of [\"NONE\", \"LOW\", \"MODERATE\", \"HIGH\"], got '" + upper + "'");
  }
  // The lowest allowed value for each key; only pool_update_period and min_evals_per_example must
  // be at least 1.
  static constexpr std::pair<std::string_view, std::int64_t> kIntegers[] = {
      {"anchor_size", 0},        {"pool_init_size", 0},     {"pool_min_size", 0},
      {"warmup_iters", 0},       {"anneal_stop_iter", 0},   {"pool_update_period", 1},
      {"min_evals_per_example", 1}, {"k_info_prompts", 0},
  };
  for (const auto& [key, min] : kIntegers) {
    const Json* v = get(value, key);
    if (v == nullptr) continue;
    const auto i = parse_int(*v);
    if (!i) {
      errors.push_back(x + "." + std::string(key) + " must be an integer, got " + std::string(type_name(*v)));
    } else if (*i < min) {
      errors.push_back(x + "." + std::string(key) + " must be >= " + std::to_string(min) + ", got " +
                       std::to_string(*i));
    }
  }
  auto int_at = [&](std::string_view key) -> std::optional<std::int64_t> {
    const Json* v = get(value, key);
    return v ? parse_int(*v) : std::nullopt;
  };
  // The keys are parsed again so that each order check runs only when both its values are
  // integers. The rule is pool_init_size >= pool_min_size >= anchor_size; e.g. init 5 with min 8
  // adds one message.
  const auto init = int_at("pool_init_size"), min_size = int_at("pool_min_size"), anchor = int_at("anchor_size");
  if (init && min_size && *init < *min_size)
    errors.push_back(x + ".pool_init_size (" + std::to_string(*init) + ") must be >= pool_min_size (" +
                     std::to_string(*min_size) + ")");
  if (min_size && anchor && *min_size < *anchor)
    errors.push_back(x + ".pool_min_size (" + std::to_string(*min_size) + ") must be >= anchor_size (" +
                     std::to_string(*anchor) + ")");

  // info_buffer_factor must lie in [0, 1]; info_epsilon only has a lower bound.
  static constexpr std::tuple<std::string_view, double, std::optional<double>> kNumbers[] = {
      {"info_buffer_factor", 0.0, 1.0},
      {"info_epsilon", 0.0, std::nullopt},
  };
  for (const auto& [key, min, max] : kNumbers) {
    const Json* v = get(value, key);
    if (v == nullptr) continue;
    const auto f = parse_float(*v);
    const std::string k(key);
    if (!f) {
      errors.push_back(x + "." + k + " must be numeric, got " + std::string(type_name(*v)));
    } else if (*f < min) {
      errors.push_back(x + "." + k + " must be >= " + number_text(min) + ", got " + number_text(*f));
    } else if (max && *f > *max) {
      errors.push_back(x + "." + k + " must be <= " + number_text(*max) + ", got " + number_text(*f));
    }
  }
  // The match is exact and case-sensitive on the value's text, so a number or "Random" is refused
  // and quoted back.
  auto choice = [&](std::string_view key, std::initializer_list<std::string_view> allowed, std::string_view wording) {
    const Json* v = get(value, key);
    if (v == nullptr) return;
    const std::string t = value_to_string(*v).value_or("");
    for (std::string_view a : allowed)
      if (t == a) return;
    errors.push_back(x + "." + std::string(key) + " must be " + std::string(wording) + ", got '" + t + "'");
  };
  choice("anchor_selection_method", {"random", "clustering"}, "'random' or 'clustering'");
  choice("exploration_strategy", {"random", "diversity"}, "'random' or 'diversity'");
  choice("heatup_trigger", {"after_min_size", "immediate", "every_N_trials_after_min"},
         "'after_min_size', 'immediate', or 'every_N_trials_after_min'");
  choice("heatup_schedule", {"repeat", "once"}, "'repeat' or 'once'");
  // heatup_size must be strictly positive, which the table above cannot express, so it is checked
  // on its own.
  if (const Json* v = get(value, "heatup_size")) {
    const auto i = parse_int(*v);
    if (!i) {
      errors.push_back(x + ".heatup_size must be an integer, got " + std::string(type_name(*v)));
    } else if (*i <= 0) {
      errors.push_back(x + ".heatup_size must be > 0, got " + std::to_string(*i));
    }
  }
  if (const Json* v = get(value, "heatup_cooldown_trials")) {
    const auto i = parse_int(*v);
    if (!i) {
      errors.push_back(x + ".heatup_cooldown_trials must be an integer, got " + std::string(type_name(*v)));
    } else if (*i < 0) {
      errors.push_back(x + ".heatup_cooldown_trials must be >= 0, got " + std::to_string(*i));
    }
  }
  if (const Json* v = get(value, "heatup_reserve_pool")) {
    if (!v->is_array()) {
      errors.push_back(x + ".heatup_reserve_pool must be a list, got " + std::string(type_name(*v)));
    } else {
      // The loop stops at the first item parse_int rejects, so the list gets at most one such
      // message; numeric strings and floats count as integers.
      for (const Json& item : *v) {
        if (!parse_int(item)) {
          errors.push_back(x + ".heatup_reserve_pool must contain only integers");
          break;
        }
      }
    }
  }
}

// ------------------------------------------------------------ proxy models and verifier

namespace rules {

void proxy_models(const Json& value, Messages& out) {
  // Every message in this function starts with this path.
  const std::string p = "prompt_learning.proxy_models.";
  if (!value.is_object()) {
    out.push_back("prompt_learning.proxy_models must be a table/dict, got " + std::string(type_name(value)));
    return;
  }
  // Each of the four must be a string with at least one non-space character. A missing key, a
  // non-string or a blank string all give "is required".
  for (std::string_view key : {"hi_provider", "hi_model", "lo_provider", "lo_model"}) {
    const std::string* t = text_at(value, key);
    if (t == nullptr || text::is_blank(*t)) out.push_back(p + std::string(key) + " is required");
  }
  for (std::string_view key : {"n_min_hi", "r2_thresh", "r2_stop", "sigma_max", "sigma_stop", "verify_every"}) {
    const Json* v = get(value, key);
    if (v == nullptr) continue;
    const std::string k(key);
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back(p + k + " must be numeric, got " + std::string(type_name(*v)));
      continue;
    }
    // The two r2 keys must lie in [0, 1]. The continue keeps a negative value from also getting
    // the ">= 0" message.
    if (key == "r2_thresh" || key == "r2_stop") {
      if (*f < 0.0 || *f > 1.0) {
        out.push_back(p + k + " must be between 0.0 and 1.0, got " + number_text(*f));
        continue;
      }
    }
    if (*f < 0.0) out.push_back(p + k + " must be >= 0, got " + number_text(*f));
  }
  for (std::string_view level : {"hi", "lo"}) {
    const std::string* model = text_at(value, std::string(level) + "_model");
    const std::string* provider = text_at(value, std::string(level) + "_provider");
    // The model is checked only when both fields are non-empty strings, with nano models allowed,
    // so a missing pair yields only the "is required" messages above.
    if (model && provider && !model->empty() && !provider->empty()) {
      for (auto& m : validate_model_for_provider(*model, *provider, p + std::string(level) + "_model", true))
        out.push_back(std::move(m));
    }
  }
}

void verifier(const Json& value, Messages& out) {
  if (!value.is_object()) {
    out.push_back("prompt_learning.verifier must be a table/dict, got " + std::string(type_name(value)));
    return;
  }
  const std::string* given = text_at(value, "reward_source");
  // An absent or non-string reward_source counts as "container". A string that is blank after
  // trimming ends the checks with no message.
  const std::string source = text::to_lower(text::trim(given ? *given : std::string("container")));
  if (source.empty()) return;
  if (source != "container" && source != "verifier" && source != "fused") {
    out.push_back("prompt_learning.verifier.reward_source must be 'container', 'verifier', or 'fused'");
    return;
  }
  // Only "fused" needs a weight: weight_event or weight_outcome must be present and parse to a
  // number that is not <= 0. Absent weights count as neither.
  if (source != "fused") return;
  bool positive = false;
  for (std::string_view key : {"weight_event", "weight_outcome"}) {
    const Json* v = get(value, key);
    if (v == nullptr) continue;
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back("prompt_learning.verifier." + std::string(key) + " must be numeric");
    } else if (!(*f <= 0)) {
      positive = true;
    }
  }
  // A non-numeric weight gets its own message, and this one is still added unless the other weight
  // is positive.
  if (!positive)
    out.push_back("prompt_learning.verifier.reward_source='fused' requires weight_event > 0 or weight_outcome > 0");
}

}  // namespace rules

// ------------------------------------------------------------ the strict entry

std::optional<std::string> resolve_prompt_learning_algorithm(const Json* prompt_learning, const Json* config) {
  // An explicit, non-blank algorithm wins and is returned lowercased even when unknown, so the
  // caller can report it. Only without one is the top-level kind mapped.
  if (prompt_learning) {
    if (const std::string* algorithm = text_at(*prompt_learning, "algorithm"); algorithm && !text::is_blank(*algorithm))
      return ascii_lower_trimmed(*algorithm);
  }
  const std::string* kind = config ? text_at(*config, "kind") : nullptr;
  if (kind == nullptr || text::is_blank(*kind)) return std::nullopt;
  const std::string k = ascii_lower_trimmed(*kind);
  // Only these five kind values resolve; any other kind gives nothing, which the strict check
  // reports as missing.
  if (k == "gepa_online" || k == "gepa_offline") return "gepa";
  if (k == "mipro_online" || k == "mipro_offline" || k == "voyager_online") return "mipro";
  return std::nullopt;
}

namespace {

void container_rules(const Json& pl, Messages& out) {
  const Json* url = get(pl, "container_url");
  const Json* id = get(pl, "container_id");
  // At least one of the two keys must exist; when both do, each is checked on its own.
  if (url == nullptr && id == nullptr) {
    out.push_back(
        "Missing required field: prompt_learning.container_url or prompt_learning.container_id\n"
        "  Example:\n"
        "    container_url = \"http://127.0.0.1:8102\"\n"
        "  Or:\n"
        "    container_id = \"container_abc123\"");
    return;
  }
  if (url) {
    if (!url->is_string()) {
      out.push_back("container_url must be a string, got " + std::string(type_name(*url)));
    } else {
      const std::string& u = url->get_ref<const std::string&>();
      if (!u.starts_with("http://") && !u.starts_with("https://"))
        out.push_back("container_url must start with http:// or https://, got: '" + u + "'");
    }
  }
  if (id) {
    if (!id->is_string()) {
      out.push_back("container_id must be a string, got " + std::string(type_name(*id)));
    } else if (text::is_blank(id->get_ref<const std::string&>())) {
      out.push_back("container_id cannot be empty when provided");
    }
  }
}

}  // namespace

std::vector<std::string> validate_prompt_learning_config_strict(const Json& config) {
  Messages out;
  const Json* pl = get(config, "prompt_learning");
  // A missing or non-object section gives a single message and stops, since every later rule reads
  // inside it.
  if (pl == nullptr) {
    out.push_back(
        "Missing [prompt_learning] section in config. Expected: [prompt_learning] with algorithm, "
        "container_url, etc.");
    return out;
  }
  if (!pl->is_object()) {
    out.push_back("[prompt_learning] must be a table/dict, got " + std::string(type_name(*pl)));
    return out;
  }
  const auto algorithm = resolve_prompt_learning_algorithm(pl, &config);
  // A missing or unknown algorithm is reported, but the checks shared by both algorithms still
  // run; only the algorithm's own section is skipped.
  if (!algorithm) {
    out.push_back(
        "Missing required field: prompt_learning.algorithm or top-level kind\n"
        "  Must resolve to one of: 'gepa', 'mipro'\n"
        "  Examples:\n"
        "    [prompt_learning]\n"
        "    algorithm = \"gepa\"\n"
        "  Or:\n"
        "    kind = \"gepa_offline\"");
  } else if (*algorithm != "gepa" && *algorithm != "mipro") {
    out.push_back("Invalid algorithm: '" + *algorithm + "'\n  Must be one of: 'gepa', 'mipro'\n  Got: '" + *algorithm +
                  "'");
  }
  container_rules(*pl, out);
  // These keys are refused whenever they are present, whatever their value.
  if (get(*pl, "initial_prompt"))
    out.push_back("prompt_learning.initial_prompt is no longer supported; use prompt_learning.gepa.initial_candidate");
  if (get(*pl, "policy"))
    out.push_back("prompt_learning.policy is forbidden in canonical config; model/provider are server-owned");
  if (const Json* v = get(*pl, "proxy_models")) proxy_models(*v, out);
  if (const Json* v = get(*pl, "verifier")) verifier(*v, out);

  // An empty optional never equals "gepa" or "mipro", so an unresolved algorithm skips both
  // branches.
  if (algorithm == "gepa") {
    const Json* gepa = object_at(*pl, "gepa");
    // A missing or non-object algorithm section returns here, so no adaptive_pool check runs in
    // that case.
    if (gepa == nullptr) {
      out.push_back("Missing [prompt_learning.gepa] section for GEPA algorithm");
      return out;
    }
    // The initial candidate is read before the section rules, and the number of modules it yields
    // is what gepa_modules is given.
    const auto modules = gepa_initial_candidate(*pl, *gepa, out);
    gepa_section(*gepa, out);
    gepa_modules(*gepa, modules.size(), out);
  } else if (algorithm == "mipro") {
    const Json* mipro = object_at(*pl, "mipro");
    if (mipro == nullptr) {
      out.push_back("Missing [prompt_learning.mipro] section for MIPRO algorithm");
      return out;
    }
    mipro_section(*mipro, out);
    mipro_modules(*mipro, out);
    mipro_pools(*pl, *mipro, out);
    mipro_text_dreamer(*pl, *mipro, out);
  }
  // Both sections' adaptive_pool tables are checked whatever the algorithm, as long as the section
  // is an object, so a mipro config can also get gepa.adaptive_pool messages.
  for (std::string_view section : {"gepa", "mipro"}) {
    const Json* s = object_at(*pl, section);
    if (const Json* pool = s ? get(*s, "adaptive_pool") : nullptr)
      validate_adaptive_pool_config(*pool, std::string(section) + ".adaptive_pool", out);
  }
  // Messages come back in the order the rules ran; an empty list means no rule found a problem.
  return out;
}

}  // namespace orchestration::validation
