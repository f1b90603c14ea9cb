// Times the data records on the sizes the Python normalisers meet: a rubric
// of 10,000 criteria with 3 examples each, and 100,000 reward observations.
//
//   records_bench [REPS]
//
// Prints one JSON object per line: {"op": ..., "seconds": best-of-REPS,
// "per_second": items per second}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/objectives.hpp"
#include "data/rubrics.hpp"
#include "json_text.hpp"
#include "records.hpp"
#include "bench_support.hpp"

namespace {

using bench::best_of;

// per_second is the item count over the best time; for example 10,000 criteria in a best run of
// 0.02 s prints 500000.
void report(const char* op, double seconds, std::size_t items) {
  std::printf("{\"op\":\"%s\",\"seconds\":%.6f,\"per_second\":%.0f}\n", op, seconds,
              static_cast<double>(items) / seconds);
}

// Builds the rubric as a JSON value: criterion i has id "c"+i, a weight of 1.5, required true for
// even i and false for odd i, and three examples whose expected_score is 0, 0.25 and 0.5.
records::Json rubric_document(std::size_t criteria) {
  records::Json crit = records::Json::array();
  for (std::size_t i = 0; i < criteria; ++i) {
    records::Json examples = records::Json::array();
    for (int k = 0; k < 3; ++k)
      examples.push_back({{"content", "example answer " + std::to_string(k)},
                          {"expected_score", 0.25 * k},
                          {"explanation", "because"}});
    crit.push_back({{"id", "c" + std::to_string(i)},
                    {"description", "Does the answer cover point " + std::to_string(i) + "?"},
                    {"weight", 1.5},
                    {"required", i % 2 == 0},
                    {"examples", std::move(examples)}});
  }
  return {{"version", "1"}, {"goal_text", "judge answers"}, {"criteria", std::move(crit)}};
}

// Reward observations with value 0.001·i, turn_number cycling 0 to 49 and metadata {"step": i};
// source and objective_key are left out of every element.
records::Json observations_document(std::size_t n) {
  records::Json list = records::Json::array();
  for (std::size_t i = 0; i < n; ++i)
    list.push_back({{"value", 0.001 * static_cast<double>(i)},
                    {"reward_type", "shaped"},
                    {"scope", "event"},
                    {"event_id", "ev-" + std::to_string(i)},
                    {"turn_number", static_cast<std::int64_t>(i % 50)},
                    {"metadata", {{"step", static_cast<std::int64_t>(i)}}}});
  return list;
}

// Stands in for the Python writer: visits every value as a dict writer would.
class CountingSink final : public records::Sink {
 public:
  // Counts every scalar, every finished object or array, and every raw JSON value written; begin
  // and key calls add nothing, so each container counts once.
  std::size_t n = 0;
  void write_null() override { ++n; }
  void write_bool(bool) override { ++n; }
  void write_i64(std::int64_t) override { ++n; }
  void write_u64(std::uint64_t) override { ++n; }
  void write_f64(double) override { ++n; }
  void write_string(std::string_view) override { ++n; }
  void begin_object(std::size_t) override {}
  void write_key(std::string_view) override {}
  void end_object() override { ++n; }
  void begin_array(std::size_t) override {}
  void end_array() override { ++n; }
  void write_json(const records::Json&) override { ++n; }
};

}  // namespace

int main(int argc, char** argv) {
  // With no argument five runs are timed; a non-numeric argument gives 0, and best_of then never
  // calls the lambda and returns 1e300.
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;

  constexpr std::size_t kCriteria = 10000;
  const records::Json rubric_value = rubric_document(kCriteria);
  // The text is written once, outside the timing, so rubric_from_text measures only the parse of
  // the same document.
  const std::string rubric_text = json_text::dump_compact(rubric_value);
  data::Rubric rubric;
  report("rubric_from_json", best_of(reps, [&] {
           auto r = records::from_json<data::Rubric>(rubric_value);
           if (!r.ok()) std::abort();
           // The last decoded rubric is kept because the to_text and sink timings below write it.
           rubric = std::move(r).value();
         }),
         kCriteria);
  report("rubric_from_text", best_of(reps, [&] {
           if (!records::from_text<data::Rubric>(rubric_text).ok()) std::abort();
         }),
         kCriteria);
  report("rubric_to_text", best_of(reps, [&] { (void)records::to_text(rubric); }), kCriteria);
  report("rubric_to_sink", best_of(reps, [&] {
           // A fresh sink per run, so the count never carries over between repetitions.
           CountingSink s;
           records::write(s, rubric);
         }),
         kCriteria);

  constexpr std::size_t kObservations = 100000;
  using List = std::vector<data::RewardObservation>;
  const records::Json obs_value = observations_document(kObservations);
  List obs;
  report("observations_from_json", best_of(reps, [&] {
           auto r = records::from_json<List>(obs_value);
           if (!r.ok()) std::abort();
           // Kept for the two writing timings that follow.
           obs = std::move(r).value();
         }),
         kObservations);
  report("observations_to_text", best_of(reps, [&] { (void)records::to_text(obs); }), kObservations);
  report("observations_to_json", best_of(reps, [&] { (void)records::to_json(obs); }), kObservations);
  return 0;
}
