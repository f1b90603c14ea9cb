/*
 * Defines the default aggregation name and the codec field tables for the rubric, score and
 * judgement records. A rubric holds criteria, and a criterion holds examples; each level has its
 * own table. Each table fixes the wire keys, their array order and which keys must be present.
 */
#include "data/rubrics.hpp"

namespace data {

using records::dflt;
using records::req;

// The name is stored as text; nothing here checks it against a set of aggregations.
std::string default_aggregation() { return "weighted_sum"; }

const records::RecordDesc& record_desc(const CriterionExample*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&CriterionExample::content>("content"),
      req<&CriterionExample::expected_score>("expected_score"),
      dflt<&CriterionExample::explanation>("explanation"),
  };
  static constexpr records::RecordDesc kDesc{"CriterionExample", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const Criterion*) {
  // weight defaults to 1.0 and required to false when left out, so a criterion needs only an id
  // and a description.
  static constexpr records::FieldDesc kFields[] = {
      req<&Criterion::id>("id"),
      req<&Criterion::description>("description"),
      dflt<&Criterion::weight>("weight"),
      dflt<&Criterion::required>("required"),
      dflt<&Criterion::scale_max>("scale_max"),
      dflt<&Criterion::examples>("examples"),
  };
  static constexpr records::RecordDesc kDesc{"Criterion", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const Rubric*) {
  // Only version is required, so a rubric may omit criteria entirely.
  static constexpr records::FieldDesc kFields[] = {
      req<&Rubric::version>("version"),
      dflt<&Rubric::goal_text>("goal_text"),
      dflt<&Rubric::criteria>("criteria"),
      dflt<&Rubric::aggregation>("aggregation"),
      dflt<&Rubric::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"Rubric", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const CriterionScoreData*) {
  // Each score's weight defaults to 1.0 on its own, independent of the Criterion it scores.
  static constexpr records::FieldDesc kFields[] = {
      req<&CriterionScoreData::score>("score"),
      dflt<&CriterionScoreData::reason>("reason"),
      dflt<&CriterionScoreData::weight>("weight"),
      dflt<&CriterionScoreData::normalized_score>("normalized_score"),
      dflt<&CriterionScoreData::passed>("passed"),
  };
  static constexpr records::RecordDesc kDesc{"CriterionScoreData", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const RubricAssignment*) {
  // No key is required, so an empty object reads as an assignment with no scores and a total of 0.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&RubricAssignment::criterion_scores>("criterion_scores"),
      dflt<&RubricAssignment::total>("total"),
      dflt<&RubricAssignment::rubric_ref>("rubric_ref"),
      dflt<&RubricAssignment::summary>("summary"),
      dflt<&RubricAssignment::all_required_passed>("all_required_passed"),
      dflt<&RubricAssignment::normalized_total>("normalized_total"),
  };
  static constexpr records::RecordDesc kDesc{"RubricAssignment", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const Judgement*) {
  // Every key may be left out, including the nested rubric assignment.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&Judgement::rubric_assignment>("rubric_assignment"),
      dflt<&Judgement::annotation>("annotation"),
      dflt<&Judgement::passed>("passed"),
      dflt<&Judgement::confidence>("confidence"),
      dflt<&Judgement::source>("source"),
      dflt<&Judgement::judged_at>("judged_at"),
  };
  static constexpr records::RecordDesc kDesc{"Judgement", kFields};
  return kDesc;
}

}  // namespace data
