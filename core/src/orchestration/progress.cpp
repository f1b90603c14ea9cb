/*
 * Field tables for the progress records. Each record_desc returns a static table that pairs a
 * member pointer with its JSON key, declared with req or dflt. The reading records (SeedInfo,
 * StageInfo, TokenUsage, RolloutSample) mark some fields req. Every field of the tracker records
 * uses dflt.
 */
#include "orchestration/progress.hpp"

namespace orchestration {

using records::dflt;
using records::req;

// seed is the only req field; reward also carries a second key, "score".
const records::RecordDesc& record_desc(const SeedInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&SeedInfo::seed>("seed"),           dflt<&SeedInfo::query>("query"),
      dflt<&SeedInfo::expected>("expected"),  dflt<&SeedInfo::predicted>("predicted"),
      dflt<&SeedInfo::correct>("correct"),    dflt<&SeedInfo::reward>("reward", "score"),
  };
  // kDesc pairs the type name with the table; both are static constexpr, so the returned reference
  // stays valid for the whole program.
  static constexpr records::RecordDesc kDesc{"SeedInfo", kFields};
  return kDesc;
}

// instruction is the only req field; rules, temperature and prompts use dflt.
const records::RecordDesc& record_desc(const StageInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&StageInfo::instruction>("instruction"),
      dflt<&StageInfo::rules>("rules"),
      dflt<&StageInfo::temperature>("temperature"),
      dflt<&StageInfo::prompts>("prompts"),
  };
  static constexpr records::RecordDesc kDesc{"StageInfo", kFields};
  return kDesc;
}

// prompt, completion and total token counts are req; reasoning and cached counts use dflt.
const records::RecordDesc& record_desc(const TokenUsage*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&TokenUsage::prompt_tokens>("prompt_tokens"),
      req<&TokenUsage::completion_tokens>("completion_tokens"),
      req<&TokenUsage::total_tokens>("total_tokens"),
      dflt<&TokenUsage::reasoning_tokens>("reasoning_tokens"),
      dflt<&TokenUsage::cached_tokens>("cached_tokens"),
  };
  static constexpr records::RecordDesc kDesc{"TokenUsage", kFields};
  return kDesc;
}

// The same keys as SeedInfo without reward, again with seed as the only req field.
const records::RecordDesc& record_desc(const RolloutSample*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&RolloutSample::seed>("seed"),          dflt<&RolloutSample::query>("query"),
      dflt<&RolloutSample::expected>("expected"), dflt<&RolloutSample::predicted>("predicted"),
      dflt<&RolloutSample::correct>("correct"),
  };
  static constexpr records::RecordDesc kDesc{"RolloutSample", kFields};
  return kDesc;
}

// The tracker's records are only written; their tables fix the key order.

const records::RecordDesc& record_desc(const GEPAProgress*) {
  // All ten fields use dflt, with finish_reason last, after the counters, rewards and timings.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&GEPAProgress::phase>("phase"),
      dflt<&GEPAProgress::rollouts_completed>("rollouts_completed"),
      dflt<&GEPAProgress::rollouts_total>("rollouts_total"),
      dflt<&GEPAProgress::generations_completed>("generations_completed"),
      dflt<&GEPAProgress::candidates_evaluated>("candidates_evaluated"),
      dflt<&GEPAProgress::best_reward>("best_reward"),
      dflt<&GEPAProgress::baseline_reward>("baseline_reward"),
      dflt<&GEPAProgress::elapsed_seconds>("elapsed_seconds"),
      dflt<&GEPAProgress::eta_seconds>("eta_seconds"),
      dflt<&GEPAProgress::finish_reason>("finish_reason"),
  };
  static constexpr records::RecordDesc kDesc{"GEPAProgress", kFields};
  return kDesc;
}

// Besides the five fields of BaselineEvent, it carries val_reward, seeds_evaluated and
// rollout_sample.
const records::RecordDesc& record_desc(const BaselineInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&BaselineInfo::reward>("reward"),
      dflt<&BaselineInfo::objectives>("objectives"),
      dflt<&BaselineInfo::val_reward>("val_reward"),
      dflt<&BaselineInfo::instance_rewards>("instance_rewards"),
      dflt<&BaselineInfo::instance_objectives>("instance_objectives"),
      dflt<&BaselineInfo::seeds_evaluated>("seeds_evaluated"),
      dflt<&BaselineInfo::prompt>("prompt"),
      dflt<&BaselineInfo::rollout_sample>("rollout_sample"),
  };
  static constexpr records::RecordDesc kDesc{"BaselineInfo", kFields};
  return kDesc;
}

// Twenty-six fields, all dflt, ending with raw_data. Besides the fields of events::CandidateEvent,
// they include train and validation rewards, token usage and cost, times, stages, seed results,
// the rollout sample, durations, minibatch rewards and a skip reason.
const records::RecordDesc& record_desc(const CandidateInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&CandidateInfo::candidate_id>("candidate_id"),
      dflt<&CandidateInfo::reward>("reward"),
      dflt<&CandidateInfo::objectives>("objectives"),
      dflt<&CandidateInfo::val_reward>("val_reward"),
      dflt<&CandidateInfo::train_reward>("train_reward"),
      dflt<&CandidateInfo::generation>("generation"),
      dflt<&CandidateInfo::parent_id>("parent_id"),
      dflt<&CandidateInfo::is_pareto>("is_pareto"),
      dflt<&CandidateInfo::accepted>("accepted"),
      dflt<&CandidateInfo::mutation_type>("mutation_type"),
      dflt<&CandidateInfo::token_usage>("token_usage"),
      dflt<&CandidateInfo::cost_usd>("cost_usd"),
      dflt<&CandidateInfo::timestamp>("timestamp"),
      dflt<&CandidateInfo::timestamp_ms>("timestamp_ms"),
      dflt<&CandidateInfo::stages>("stages"),
      dflt<&CandidateInfo::prompt_summary>("prompt_summary"),
      dflt<&CandidateInfo::mutation_params>("mutation_params"),
      dflt<&CandidateInfo::transformation>("transformation"),
      dflt<&CandidateInfo::seed_rewards>("seed_rewards"),
      dflt<&CandidateInfo::seeds_evaluated>("seeds_evaluated"),
      dflt<&CandidateInfo::seed_info>("seed_info"),
      dflt<&CandidateInfo::rollout_sample>("rollout_sample"),
      dflt<&CandidateInfo::evaluation_duration_ms>("evaluation_duration_ms"),
      dflt<&CandidateInfo::minibatch_rewards>("minibatch_rewards"),
      dflt<&CandidateInfo::skip_reason>("skip_reason"),
      dflt<&CandidateInfo::raw_data>("raw_data"),
  };
  static constexpr records::RecordDesc kDesc{"CandidateInfo", kFields};
  return kDesc;
}

// timestamp comes first and timestamp_ms last. Besides FrontierEvent's lists, maps and size, it
// carries optimistic_reward, generation and baseline_reward, but no best_reward.
const records::RecordDesc& record_desc(const FrontierUpdate*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&FrontierUpdate::timestamp>("timestamp"),
      dflt<&FrontierUpdate::added>("added"),
      dflt<&FrontierUpdate::removed>("removed"),
      dflt<&FrontierUpdate::frontier>("frontier"),
      dflt<&FrontierUpdate::frontier_rewards>("frontier_rewards"),
      dflt<&FrontierUpdate::frontier_objectives>("frontier_objectives"),
      dflt<&FrontierUpdate::frontier_size>("frontier_size"),
      dflt<&FrontierUpdate::optimistic_reward>("optimistic_reward"),
      dflt<&FrontierUpdate::generation>("generation"),
      dflt<&FrontierUpdate::baseline_reward>("baseline_reward"),
      dflt<&FrontierUpdate::timestamp_ms>("timestamp_ms"),
  };
  static constexpr records::RecordDesc kDesc{"FrontierUpdate", kFields};
  return kDesc;
}

// Opens with GenerationEvent's four fields in the same order, then adds frontier_size, children,
// duration_ms and timestamp.
const records::RecordDesc& record_desc(const GenerationInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&GenerationInfo::generation>("generation"),
      dflt<&GenerationInfo::best_reward>("best_reward"),
      dflt<&GenerationInfo::candidates_proposed>("candidates_proposed"),
      dflt<&GenerationInfo::candidates_accepted>("candidates_accepted"),
      dflt<&GenerationInfo::frontier_size>("frontier_size"),
      dflt<&GenerationInfo::children>("children"),
      dflt<&GenerationInfo::duration_ms>("duration_ms"),
      dflt<&GenerationInfo::timestamp>("timestamp"),
  };
  static constexpr records::RecordDesc kDesc{"GenerationInfo", kFields};
  return kDesc;
}

}  // namespace orchestration
