// The native halves of bench/run_orchestration_bench.py:
//
//   orchestration_bench events <file> <reps>      reads the file's lines as
//       raw job events: each is parsed as JSON, by the event parser and
//       folded into one progress tracker (a fresh one per run)
//   orchestration_bench tracker <candidates> <reps>
//       one candidate event folded into a tracker already holding that
//       many candidates, and the tracker's whole state written as a JSON
//       value (what the Python class converts per update)
//   orchestration_bench validate <file> <reps>    the strict validation of
//       the configuration in the file (JSON, parsed once)
//
// Prints one JSON line per operation: {"op", "seconds" (best of reps),
// "items"}.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "json_text.hpp"
#include "orchestration/events.hpp"
#include "orchestration/progress_tracker.hpp"
#include "orchestration/validation.hpp"

namespace {

using bench::best_of;
using orchestration::EventParser;

void report(const char* op, double seconds, std::size_t items) {
  std::printf("{\"op\": \"%s\", \"seconds\": %.9f, \"items\": %zu}\n", op, seconds, items);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

nlohmann::json candidate(std::size_t i) {
  std::string id = "c";
  id += std::to_string(i);
  return {{"type", "learning.policy.gepa.candidate.evaluated"},
          {"seq", i},
          {"data", {{"candidate_id", id}, {"parent_id", "p"}, {"reward", 0.5}, {"generation", 1}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: orchestration_bench events|tracker|validate <file|count> <reps>\n");
    return 2;
  }
  const std::string op = argv[1];
  const int reps = std::atoi(argv[3]);
  if (op == "events") {
    const std::string text = bench::read_file(argv[2]);
    const auto lines = lines_of(text);
    std::size_t candidates = 0;
    const double s = best_of(reps, [&] {
      orchestration::ProgressTracker tracker;
      for (std::string_view line : lines) {
        auto v = json_text::parse(line);
        if (!v) std::abort();
        tracker.update(EventParser::parse(std::move(*v)));
      }
      candidates = tracker.candidates().size();
    });
    report("events", s, lines.size());
    std::fprintf(stderr, "candidates tracked: %zu\n", candidates);
  } else if (op == "tracker") {
    const std::size_t n = std::strtoull(argv[2], nullptr, 10);
    orchestration::ProgressTracker tracker;
    for (std::size_t i = 0; i < n; ++i) tracker.update(EventParser::parse(candidate(i)));
    std::size_t next = n;
    const double s = best_of(reps, [&] {
      tracker.update(EventParser::parse(candidate(next++)));
      const auto state = tracker.state();
      if (state["candidates"].empty()) std::abort();
    });
    report("tracker", s, n);
  } else if (op == "validate") {
    auto config = json_text::parse(bench::read_file(argv[2]));
    if (!config) std::abort();
    std::size_t messages = 0;
    const double s = best_of(reps, [&] {
      messages = orchestration::validation::validate_prompt_learning_config_strict(*config).size();
    });
    report("validate", s, messages);
  } else {
    return 2;
  }
  return 0;
}
