// Rubric records: scoring rubrics with their criteria and worked examples,
// the scores one evaluation gave against a rubric, and judgements.
//
// Nothing here derives one field from another: totals, normalized values and
// pass flags are stored as given, and score keys are not matched to criteria.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/objectives.hpp"
#include "records.hpp"

namespace data {

// "weighted_sum": the aggregation a rubric names when it names none.
std::string default_aggregation();

struct CriterionExample {
  std::string content;
  double expected_score = 0.0;
  std::optional<std::string> explanation;
  bool operator==(const CriterionExample&) const = default;
};

struct Criterion {
  std::string id;
  std::string description;
  double weight = 1.0;
  bool required = false;
  std::optional<double> scale_max;
  std::vector<CriterionExample> examples;
  bool operator==(const Criterion&) const = default;
};

struct Rubric {
  std::string version;
  std::optional<std::string> goal_text;
  std::vector<Criterion> criteria;
  std::string aggregation = default_aggregation();
  JsonMap metadata;
  bool operator==(const Rubric&) const = default;
};

struct CriterionScoreData {
  double score = 0.0;
  std::optional<std::string> reason;
  double weight = 1.0;
  std::optional<double> normalized_score;
  std::optional<bool> passed;
  bool operator==(const CriterionScoreData&) const = default;
};

struct RubricAssignment {
  std::map<std::string, CriterionScoreData> criterion_scores;
  double total = 0.0;
  std::optional<std::string> rubric_ref;
  std::optional<std::string> summary;
  std::optional<bool> all_required_passed;
  std::optional<double> normalized_total;
  bool operator==(const RubricAssignment&) const = default;
};

struct Judgement {
  std::optional<RubricAssignment> rubric_assignment;
  JsonMap annotation;
  std::optional<bool> passed;
  std::optional<double> confidence;
  std::optional<std::string> source;
  std::optional<std::string> judged_at;
  bool operator==(const Judgement&) const = default;
};

const records::RecordDesc& record_desc(const CriterionExample*);
const records::RecordDesc& record_desc(const Criterion*);
const records::RecordDesc& record_desc(const Rubric*);
const records::RecordDesc& record_desc(const CriterionScoreData*);
const records::RecordDesc& record_desc(const RubricAssignment*);
const records::RecordDesc& record_desc(const Judgement*);

}  // namespace data
