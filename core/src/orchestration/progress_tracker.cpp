/*
 * Folds a stream of parsed optimization events into ProgressTracker's state and renders that state
 * as JSON. Both update overloads reach fold, which stamps elapsed time and the highest sequence
 * number, then dispatches by category to one handler. Each handler reads its fields leniently
 * through small member helpers that give nothing for an absent or unreadable value. Candidates are
 * deduplicated by id through candidate_index_, which maps each id to its position in candidates_.
 * The cached JSON forms in the *_forms_ vectors line up with those positions and are rebuilt
 * lazily by state_parts, so a handler that changes a stored element must reset that element's
 * form.
 */
#include "orchestration/progress_tracker.hpp"

#include <cmath>

#include "json_members.hpp"
#include "orchestration/numbers.hpp"
#include "text.hpp"

namespace orchestration {

using json_members::member;
using numbers::float_or_text;

namespace {

// An absent key and an unreadable value both give nullopt; numbers::number decides what reads.
std::optional<double> member_number(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? numbers::number(*v) : std::nullopt;
}

std::optional<std::int64_t> member_integer(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? numbers::integer(*v) : std::nullopt;
}

// The low 32 bits, as a 32-bit target keeps them.
std::int32_t low32(std::int64_t v) noexcept { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Keeps only the low 32 bits, so 4294967297 (2^32 + 1) becomes 1 and 2147483648 becomes
// -2147483648.
std::optional<std::int32_t> member_i32_cut(const Json& obj, std::string_view key) {
  const auto v = member_integer(obj, key);
  return v ? std::optional<std::int32_t>(low32(*v)) : std::nullopt;
}

// A comparison that a NaN never wins.
bool raises(const std::optional<double>& candidate, double current) { return candidate && *candidate > current; }

// Elements that are not integers are skipped rather than failing the list; a missing or non-array
// member gives an empty list.
std::vector<std::int64_t> integers_of(const Json& obj, std::string_view key) {
  std::vector<std::int64_t> out;
  const Json* arr = member(obj, key);
  if (arr == nullptr || !arr->is_array()) return out;
  for (const Json& item : *arr)
    if (auto i = numbers::integer(item)) out.push_back(*i);
  return out;
}

// The elements of the array under `key` that read as T; the others are
// skipped.
template <class T>
std::vector<T> readable_of(const Json& obj, std::string_view key) {
  std::vector<T> out;
  const Json* arr = member(obj, key);
  if (arr == nullptr || !arr->is_array()) return out;
  for (const Json& item : *arr) {
    // A fresh value for each element, so a failed read leaves nothing behind for the next; the
    // error text is dropped.
    T value{};
    std::string ignored;
    if (records::Codec<T>::read(item, value, ignored)) out.push_back(std::move(value));
  }
  return out;
}

std::optional<Json> copy_of(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? std::optional<Json>(*v) : std::nullopt;
}

// A non-object gives nullopt, while an empty object gives an empty map.
std::optional<JsonMap> object_entries(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return JsonMap(v->get_ref<const Json::object_t&>().begin(), v->get_ref<const Json::object_t&>().end());
}

// All values floats or numeric text, else absent; {} gives an empty map.
std::optional<RewardMap> to_float_map(const Json* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  RewardMap out;
  for (const auto& [k, item] : v->get_ref<const Json::object_t&>()) {
    const auto f = float_or_text(item);
    if (!f) return std::nullopt;
    // The source object iterates in key order, so hinting at the end inserts without a search; one
    // unreadable value drops the whole map, not just its key.
    out.emplace_hint(out.end(), k, *f);
  }
  return out;
}

// The direct list is used only when every element reads, so [0.5, "0.7"] gives {0.5, 0.7} but
// [0.5, null] falls back to instance_objectives. There each item gives its objectives.reward, or
// its own reward when it has no objectives object, and any unreadable item empties the result.
std::vector<double> baseline_instance_rewards(const Json& merged) {
  if (const Json* direct = member(merged, "instance_rewards"); direct && direct->is_array()) {
    std::vector<double> out;
    bool all = true;
    for (const Json& item : *direct) {
      const auto f = float_or_text(item);
      if (!f) {
        all = false;
        break;
      }
      out.push_back(*f);
    }
    if (all) return out;
  }
  const Json* items = member(merged, "instance_objectives");
  if (items == nullptr || !items->is_array() || items->empty()) return {};
  std::vector<double> out;
  for (const Json& item : *items) {
    if (!item.is_object()) return {};
    const Json* objectives = member(item, "objectives");
    // An objectives object without a reward ends the whole read; it does not fall back to the
    // item's own reward.
    const Json* reward = objectives && objectives->is_object() ? member(*objectives, "reward") : member(item, "reward");
    const auto f = reward ? float_or_text(*reward) : std::nullopt;
    if (!f) return {};
    out.push_back(*f);
  }
  return out;
}

// Unlike the reward list, each item itself must be the flat map of numbers; one item that fails
// gives nullopt for all.
std::optional<std::vector<RewardMap>> baseline_instance_objectives(const Json& merged) {
  const Json* items = member(merged, "instance_objectives");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  std::vector<RewardMap> out;
  for (const Json& item : *items) {
    auto m = to_float_map(&item);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

// Builds a baseline from a candidate event's merged payload. Objectives come from "objectives",
// else score.objectives. The reward is taken from objectives.reward, then "reward", then
// "accuracy".
BaselineInfo baseline_from_candidate(const Json& merged) {
  BaselineInfo b;
  b.objectives = to_float_map(member(merged, "objectives"));
  if (!b.objectives) {
    if (const Json* score = member(merged, "score"); score && score->is_object())
      b.objectives = to_float_map(member(*score, "objectives"));
  }
  if (b.objectives && !b.objectives->empty()) {
    if (auto it = b.objectives->find("reward"); it != b.objectives->end()) b.reward = it->second;
  }
  if (!b.reward) b.reward = member_number(merged, "reward");
  if (!b.reward) b.reward = member_number(merged, "accuracy");
  // With only a reward found, objectives becomes a one-entry map: {"accuracy": 0.6} gives reward
  // 0.6 and objectives {reward: 0.6}.
  if (!b.objectives && b.reward) b.objectives = RewardMap{{"reward", *b.reward}};
  b.instance_rewards = baseline_instance_rewards(merged);
  b.instance_objectives = baseline_instance_objectives(merged);
  b.seeds_evaluated = integers_of(merged, "seeds_evaluated");
  b.prompt = copy_of(merged, "prompt");
  b.rollout_sample = readable_of<RolloutSample>(merged, "rollout_sample");
  return b;
}

// Explicit summary text wins. Otherwise each stage with an instruction gives one line, in stage-id
// order because stages is a std::map: stages b "x" and a "y" give "[A]: y\n[B]: x". Gives nullopt
// when no line was made.
std::optional<std::string> summary_of(const Json& merged, const std::map<std::string, StageInfo>& stages) {
  if (const std::string* s = json_members::string_member(merged, "prompt_summary")) return *s;
  if (const std::string* s = json_members::string_member(merged, "prompt_text")) return *s;
  std::string out;
  for (const auto& [id, stage] : stages) {
    if (stage.instruction.empty()) continue;
    if (!out.empty()) out += '\n';
    out += '[';
    out += text::to_upper(id);
    out += "]: ";
    out += stage.instruction;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// JSON has no NaN or infinity, so those become null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }
Json finite_or_null(const std::optional<double>& v) { return v ? finite_or_null(*v) : Json(); }

}  // namespace

// No payload to take over, so the candidate path works on a copy of e.data.
void ProgressTracker::update(const ParsedEvent& e) { fold(e, nullptr); }

// The only other reads of e after the move are e.timestamp_ms and e.seq, not the moved payload.
void ProgressTracker::update(ParsedEvent&& e) { fold(e, &e.data); }

void ProgressTracker::fold(const ParsedEvent& e, Json* movable_data) {
  // The clock starts at the first event, so that event sees elapsed 0.
  const auto now = std::chrono::steady_clock::now();
  if (!start_time_) start_time_ = now;
  progress_.elapsed_seconds = std::chrono::duration<double>(now - *start_time_).count();
  // Keeps the maximum, so a repeated or out-of-order seq never lowers it; an event without seq
  // leaves it alone.
  if (e.seq && *e.seq > last_seq_) last_seq_ = *e.seq;

  switch (e.category) {
    case EventCategory::Baseline: on_baseline(e); break;
    case EventCategory::Candidate:
      if (movable_data != nullptr) {
        record_candidate(e, std::move(*movable_data));
      } else {
        handle_candidate(e);
      }
      break;
    case EventCategory::Frontier: on_frontier(e); break;
    case EventCategory::Progress: on_progress(e); break;
    case EventCategory::Generation: on_generation(e); break;
    case EventCategory::Termination: {
      progress_.phase = "complete";
      progress_.finish_reason = EventParser::parse_termination(e).reason;
      break;
    }
    case EventCategory::Complete: {
      const CompleteEvent c = EventParser::parse_complete(e);
      progress_.phase = "complete";
      progress_.finish_reason = c.finish_reason;
      // A NaN from the backend never becomes the best reward.
      if (c.best_reward && !std::isnan(*c.best_reward)) progress_.best_reward = *c.best_reward;
      if (c.baseline_reward) progress_.baseline_reward = c.baseline_reward;
      break;
    }
    case EventCategory::Validation: on_validation(e); break;
    // These change nothing beyond the elapsed time and last_seq_ set above.
    case EventCategory::Throughput:
    case EventCategory::Usage:
    case EventCategory::Unknown: break;
  }
}

// Replaces any earlier baseline, including one built from a candidate event. With best_reward
// still 0.0 and a baseline of 0.42, the best becomes 0.42; a best of 0.5 stays as it is.
void ProgressTracker::on_baseline(const ParsedEvent& e) {
  const BaselineEvent b = EventParser::parse_baseline(e);
  BaselineInfo info;
  info.reward = b.reward;
  info.objectives = b.objectives;
  if (b.instance_rewards) info.instance_rewards = *b.instance_rewards;
  info.instance_objectives = b.instance_objectives;
  // These three fields are not in the parsed BaselineEvent, so they are read from the payload
  // directly.
  info.seeds_evaluated = integers_of(e.data, "seeds_evaluated");
  info.prompt = copy_of(e.data, "prompt");
  info.rollout_sample = readable_of<RolloutSample>(e.data, "rollout_sample");
  baseline_ = std::move(info);
  if (b.reward) {
    progress_.baseline_reward = b.reward;
    if (progress_.best_reward == 0.0 && !std::isnan(*b.reward)) progress_.best_reward = *b.reward;
  }
  progress_.phase = "optimization";
}

void ProgressTracker::on_frontier(const ParsedEvent& e) {
  FrontierEvent f = EventParser::parse_frontier(e);
  frontier_ = f.frontier;
  if (raises(f.best_reward, progress_.best_reward)) progress_.best_reward = *f.best_reward;
  FrontierUpdate u;
  u.timestamp = progress_.elapsed_seconds;
  u.added = std::move(f.added);
  u.removed = std::move(f.removed);
  u.frontier = std::move(f.frontier);
  // Missing rewards become an empty map.
  u.frontier_rewards = f.frontier_rewards ? std::move(*f.frontier_rewards) : RewardMap{};
  u.frontier_objectives = std::move(f.frontier_objectives);
  u.frontier_size = f.frontier_size;
  u.optimistic_reward = f.best_reward;
  u.generation = member_i32_cut(e.data, "generation");
  u.baseline_reward = member_number(e.data, "baseline_reward");
  u.timestamp_ms = e.timestamp_ms;
  frontier_history_.push_back(std::move(u));
}

void ProgressTracker::on_progress(const ParsedEvent& e) {
  const ProgressEvent p = EventParser::parse_progress(e);
  // Overwritten even when lower than before, whereas the total changes only when the event carries
  // one and the baseline only when none is set yet.
  progress_.rollouts_completed = p.rollouts_completed;
  if (p.rollouts_total) progress_.rollouts_total = *p.rollouts_total;
  if (raises(p.best_reward, progress_.best_reward)) progress_.best_reward = *p.best_reward;
  if (p.baseline_reward && !progress_.baseline_reward) progress_.baseline_reward = p.baseline_reward;
  // The guard avoids dividing by zero. With 30 s elapsed, 10 done and 40 in total, each rollout
  // takes 3 s and the 30 left give an ETA of 90 s.
  if (p.rollouts_completed >= 1 && progress_.rollouts_total > 0) {
    // The difference wraps as a 32-bit count does.
    const auto left = static_cast<std::int32_t>(static_cast<std::uint32_t>(progress_.rollouts_total) -
                                                static_cast<std::uint32_t>(p.rollouts_completed));
    progress_.eta_seconds = progress_.elapsed_seconds / p.rollouts_completed * static_cast<double>(left);
  }
}

void ProgressTracker::on_generation(const ParsedEvent& e) {
  const GenerationEvent g = EventParser::parse_generation(e);
  // The reported generation number, not a count of generation events.
  progress_.generations_completed = g.generation;
  GenerationInfo info;
  info.generation = g.generation;
  info.best_reward = g.best_reward;
  info.candidates_proposed = g.candidates_proposed;
  info.candidates_accepted = g.candidates_accepted;
  info.frontier_size = member_i32_cut(e.data, "frontier_size").value_or(0);
  if (const Json* children = member(e.data, "children"); children && children->is_array())
    info.children.assign(children->begin(), children->end());
  info.duration_ms = member_number(e.data, "duration_ms");
  info.timestamp = member_number(e.data, "timestamp").value_or(progress_.elapsed_seconds);
  generation_history_.push_back(std::move(info));
}

void ProgressTracker::on_validation(const ParsedEvent& e) {
  // The phase changes even when the event lacks an id or reward; an unknown id is ignored.
  progress_.phase = "validation";
  const std::string* id = json_members::string_member(e.data, "candidate_id");
  const auto reward = member_number(e.data, "val_accuracy");
  if (id == nullptr || !reward) return;
  if (auto it = candidate_index_.find(*id); it != candidate_index_.end()) {
    candidates_[it->second].val_reward = reward;
    // The form list can be shorter than candidates_ when no state has been taken since the
    // candidate was added; resetting makes the next state render the new val_reward.
    if (it->second < candidate_forms_.size()) candidate_forms_[it->second].reset();
  }
}

void ProgressTracker::handle_candidate(const ParsedEvent& e) { record_candidate(e, e.data); }

void ProgressTracker::record_candidate(const ParsedEvent& e, Json data) {
  // `e.data` may have been taken over: everything below reads `data`.
  events::CandidateEvent c = EventParser::parse_candidate(data);
  // A candidate counts as the baseline when it has no parent, or when is_baseline is true.
  bool is_baseline = !c.parent_id;
  if (const Json* flag = member(data, "is_baseline"); flag && flag->is_boolean() && flag->get<bool>())
    is_baseline = true;

  // A non-object payload becomes an empty object, so every later lookup finds nothing.
  Json merged = data.is_object() ? std::move(data) : Json::object();
  if (const Json* nested = member(merged, "program_candidate"); nested && nested->is_object()) {
    // Copied first because writing merged["program_candidate"] would overwrite the object being
    // iterated; nested keys override top-level keys of the same name.
    const Json entries = *nested;
    for (const auto& [k, v] : entries.items()) merged[k] = v;
  }

  // Runs before the duplicate check, and only while no baseline exists.
  if (is_baseline && !baseline_) {
    baseline_ = baseline_from_candidate(merged);
    if (baseline_->reward) progress_.baseline_reward = baseline_->reward;
  }
  // A repeated id is ignored whole: the first record stays, and neither the count nor best_reward
  // changes.
  if (candidate_index_.count(c.candidate_id) != 0) return;

  CandidateInfo info;
  info.candidate_id = c.candidate_id;
  info.reward = c.reward;
  info.objectives = std::move(c.objectives);
  // val_reward falls back from val_accuracy to full_reward; train_reward falls back from
  // train_accuracy to minibatch_reward, then to the reward.
  info.val_reward = member_number(merged, "val_accuracy");
  if (!info.val_reward) info.val_reward = member_number(merged, "full_reward");
  info.train_reward = member_number(merged, "train_accuracy");
  if (!info.train_reward) info.train_reward = member_number(merged, "minibatch_reward");
  if (!info.train_reward) info.train_reward = c.reward;
  info.generation = c.generation;
  info.parent_id = std::move(c.parent_id);
  info.is_pareto = c.is_pareto;
  info.accepted = c.accepted;
  info.mutation_type = std::move(c.mutation_type);
  if (const Json* usage = member(merged, "token_usage")) {
    TokenUsage t{};
    std::string ignored;
    // An unreadable token_usage leaves the field absent.
    if (records::Codec<TokenUsage>::read(*usage, t, ignored)) info.token_usage = t;
  }
  info.cost_usd = member_number(merged, "cost_usd");
  info.timestamp = progress_.elapsed_seconds;
  info.timestamp_ms = e.timestamp_ms;
  if (const Json* stages = member(merged, "stages"); stages && stages->is_object()) {
    for (const auto& [id, value] : stages->get_ref<const Json::object_t&>()) {
      StageInfo stage;
      std::string ignored;
      // Each stage that fails to read is dropped on its own; the rest are kept.
      if (records::Codec<StageInfo>::read(value, stage, ignored)) info.stages.emplace(id, std::move(stage));
    }
  }
  info.prompt_summary = summary_of(merged, info.stages);
  info.mutation_params = object_entries(merged, "mutation_params");
  info.transformation = object_entries(merged, "transformation");
  if (const Json* rewards = member(merged, "seed_rewards"); rewards && rewards->is_array())
    info.seed_rewards.assign(rewards->begin(), rewards->end());
  info.seeds_evaluated = integers_of(merged, "seeds_evaluated");
  info.seed_info = readable_of<SeedInfo>(merged, "seed_info");
  info.rollout_sample = readable_of<RolloutSample>(merged, "rollout_sample");
  info.evaluation_duration_ms = member_integer(merged, "evaluation_duration_ms");
  // An array wins over a single minibatch_reward, and its unreadable elements are skipped.
  if (const Json* rewards = member(merged, "minibatch_rewards"); rewards && rewards->is_array()) {
    for (const Json& item : *rewards)
      if (auto f = float_or_text(item)) info.minibatch_rewards.push_back(*f);
  } else if (auto one = member_number(merged, "minibatch_reward")) {
    info.minibatch_rewards.push_back(*one);
  }
  if (const std::string* skip = json_members::string_member(merged, "skip_reason")) info.skip_reason = *skip;
  // The merged data is not needed any more: its values move.
  for (auto& [k, v] : merged.get_ref<Json::object_t&>()) info.raw_data.emplace_hint(info.raw_data.end(), k, std::move(v));

  if (raises(info.reward, progress_.best_reward)) progress_.best_reward = *info.reward;
  // The index taken before push_back is the new element's position.
  candidate_index_.emplace(info.candidate_id, candidates_.size());
  candidates_.push_back(std::move(info));
  progress_.candidates_evaluated += 1;
}

// lift is relative: a baseline of 0.5 and a best of 0.6 give 0.2. A baseline of 0 or below gives
// 0.0, and no baseline gives null.
Json ProgressTracker::to_summary() const {
  Json out = Json::object();
  out["baseline_reward"] = finite_or_null(progress_.baseline_reward);
  out["best_reward"] = finite_or_null(progress_.best_reward);
  out["candidates_evaluated"] = progress_.candidates_evaluated;
  out["elapsed_seconds"] = finite_or_null(progress_.elapsed_seconds);
  // Counted from the stored frontier list, not from any reported size.
  out["frontier_size"] = static_cast<std::uint64_t>(frontier_.size());
  out["generations_completed"] = progress_.generations_completed;
  if (progress_.baseline_reward) {
    const double base = *progress_.baseline_reward;
    out["lift"] = finite_or_null(base > 0 ? (progress_.best_reward - base) / base : 0.0);
  } else {
    out["lift"] = nullptr;
  }
  out["phase"] = progress_.phase;
  out["rollouts_completed"] = progress_.rollouts_completed;
  out["rollouts_total"] = progress_.rollouts_total;
  return out;
}

namespace {

// Brings the forms of `records` up to date: new elements and changed ones.
template <class T>
const std::vector<std::shared_ptr<const Json>>& forms_of(const std::vector<T>& records,
                                                          std::vector<std::shared_ptr<const Json>>& forms) {
  // resize gives each new element a null form, which is rendered below; existing forms are kept
  // unless a handler reset them.
  forms.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!forms[i]) forms[i] = std::make_shared<const Json>(records::to_json(records[i]));
  return forms;
}

}  // namespace

ProgressTracker::StateParts ProgressTracker::state_parts() const {
  StateParts p;
  // The baseline, frontier and progress are rendered afresh on every call; only the growing lists
  // are cached.
  p.baseline = baseline_ ? records::to_json(*baseline_) : Json();
  p.candidates = forms_of(candidates_, candidate_forms_);
  p.frontier = records::to_json(frontier_);
  p.frontier_history = forms_of(frontier_history_, frontier_forms_);
  p.generation_history = forms_of(generation_history_, generation_forms_);
  p.last_seq = last_seq_;
  p.progress = records::to_json(progress_);
  return p;
}

Json ProgressTracker::state() const {
  StateParts p = state_parts();
  // Each shared form is copied into a fresh array, so the returned value does not alias the cache.
  auto list = [](const std::vector<std::shared_ptr<const Json>>& forms) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(forms.size());
    for (const auto& f : forms) out.push_back(*f);
    return out;
  };
  Json out = Json::object();
  out["baseline"] = std::move(p.baseline);
  out["candidates"] = list(p.candidates);
  out["frontier"] = std::move(p.frontier);
  out["frontier_history"] = list(p.frontier_history);
  out["generation_history"] = list(p.generation_history);
  out["last_seq"] = p.last_seq;
  out["progress"] = std::move(p.progress);
  return out;
}

}  // namespace orchestration
