/*
 * Gives the run-outcome records their field tables and builds a candidate's prompt summary. Each
 * record_desc overload is picked by the pointer type of its argument. It returns one static
 * descriptor that lists a record's fields in order, with their keys, so the records layer can read
 * and write the structs declared in the header. prompt_summary joins the stage instructions
 * through append_cut, which cuts once per instruction and once more for the whole text.
 */
#include "orchestration/schemas.hpp"

#include "text.hpp"

namespace orchestration {

using records::dflt;
using records::req;

// The header's member initialisers call these, so a value changed here changes what every newly
// built candidate starts with.
std::string default_status() { return "evaluated"; }
std::string default_mutation_type() { return "unknown"; }

namespace {

// The first `max` bytes of `s`, moved back to a character start, then
// "..."; `s` itself when it is not longer.
void append_cut(std::string& out, std::string_view s, std::size_t max) {
  // Example: an `s` of 10 bytes with max 4 gives the first 4 bytes (fewer if byte 4 falls inside a
  // character), then "...". The output can therefore run up to 3 bytes past max, and max 0 gives
  // "..." alone.
  if (s.size() <= max) {
    out += s;
    return;
  }
  out += s.substr(0, text::floor_char_boundary(s, max));
  out += "...";
}

}  // namespace

std::string ProgramCandidate::prompt_summary(std::size_t max_length) const {
  std::string joined;
  bool first = true;
  // The map keeps its ids in byte order.
  for (const auto& [id, stage] : stages) {
    // Stages with an empty instruction add neither a header nor a separator, so a candidate whose
    // instructions are all empty gives "".
    if (stage.instruction.empty()) continue;
    if (!first) joined += "\n\n";
    first = false;
    joined += '[';
    joined += text::to_upper(id);
    joined += "]: ";
    // Each instruction is cut first and the joined text is cut afterwards; e.g. stage "b" with
    // "hi" and stage "a" with "" give "[B]: hi".
    append_cut(joined, stage.instruction, MAX_INSTRUCTION_LENGTH);
  }
  std::string out;
  // This final cut counts the "[ID]: " headers and "\n\n" separators too, and its "..." is added
  // after the max_length bytes.
  append_cut(out, joined, max_length);
  return out;
}

const records::RecordDesc& record_desc(const ProgramCandidate*) {
  using P = ProgramCandidate;
  // The order here is the field order the records layer uses. The second key given for reward and
  // val_reward is the alias these fields are also read from, as the header notes.
  static constexpr records::FieldDesc kFields[] = {
      req<&P::candidate_id>("candidate_id"),
      req<&P::generation>("generation"),
      dflt<&P::stages>("stages"),
      dflt<&P::parent_id>("parent_id"),
      dflt<&P::mutation_type>("mutation_type"),
      dflt<&P::mutation_params>("mutation_params"),
      dflt<&P::reward>("reward", "accuracy"),
      dflt<&P::val_reward>("val_reward", "val_accuracy"),
      dflt<&P::minibatch_reward>("minibatch_reward"),
      dflt<&P::seed_rewards>("seed_rewards"),
      dflt<&P::seed_info>("seed_info"),
      dflt<&P::instance_rewards>("instance_rewards"),
      dflt<&P::objectives>("objectives"),
      dflt<&P::instance_objectives>("instance_objectives"),
      dflt<&P::newly_solved_seeds>("newly_solved_seeds"),
      dflt<&P::artifact_refs>("artifact_refs"),
      dflt<&P::success_statuses>("success_statuses"),
      dflt<&P::token_usage>("token_usage"),
      dflt<&P::cost_usd>("cost_usd"),
      dflt<&P::timestamp_ms>("timestamp_ms"),
      dflt<&P::evaluation_duration_ms>("evaluation_duration_ms"),
      dflt<&P::transformation>("transformation"),
      dflt<&P::prompt_length>("prompt_length"),
      dflt<&P::status>("status"),
      dflt<&P::context_override_bundle_id>("context_override_bundle_id"),
      dflt<&P::context_overrides>("context_overrides"),
      dflt<&P::override_application_status>("override_application_status"),
      dflt<&P::override_application_errors>("override_application_errors"),
      dflt<&P::context_snapshot_ref>("context_snapshot_ref"),
  };
  // The table and the descriptor are both static constexpr, so every call returns a reference to
  // the same object, valid for the whole run.
  static constexpr records::RecordDesc kDesc{"ProgramCandidate", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const SeedAnalysis*) {
  // Every SeedAnalysis field is declared with req, unlike the candidate, where all but the id and
  // generation use dflt.
  static constexpr records::FieldDesc kFields[] = {
      req<&SeedAnalysis::hard_seeds>("hard_seeds"),
      req<&SeedAnalysis::easy_seeds>("easy_seeds"),
      req<&SeedAnalysis::baseline_failures>("baseline_failures"),
      req<&SeedAnalysis::total_seeds_evaluated>("total_seeds_evaluated"),
      req<&SeedAnalysis::total_candidates>("total_candidates"),
  };
  static constexpr records::RecordDesc kDesc{"SeedAnalysis", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const PhaseSummary*) {
  // Only phase uses req; the optional figures and the extra map use dflt.
  static constexpr records::FieldDesc kFields[] = {
      req<&PhaseSummary::phase>("phase"),
      dflt<&PhaseSummary::duration_seconds>("duration_seconds"),
      dflt<&PhaseSummary::rollouts_completed>("rollouts_completed"),
      dflt<&PhaseSummary::candidates_evaluated>("candidates_evaluated"),
      dflt<&PhaseSummary::best_reward>("best_reward"),
      dflt<&PhaseSummary::extra>("extra"),
  };
  static constexpr records::RecordDesc kDesc{"PhaseSummary", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const MutationTypeStats*) {
  // All three statistics use req; none is declared with dflt.
  static constexpr records::FieldDesc kFields[] = {
      req<&MutationTypeStats::attempts>("attempts"),
      req<&MutationTypeStats::acceptances>("acceptances"),
      req<&MutationTypeStats::acceptance_rate>("acceptance_rate"),
  };
  static constexpr records::RecordDesc kDesc{"MutationTypeStats", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const MutationSummary*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&MutationSummary::by_mutation_type>("by_mutation_type"),
      req<&MutationSummary::total_attempts>("total_attempts"),
      req<&MutationSummary::total_acceptances>("total_acceptances"),
  };
  static constexpr records::RecordDesc kDesc{"MutationSummary", kFields};
  return kDesc;
}

}  // namespace orchestration
