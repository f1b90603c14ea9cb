// Timings of the task-app core for bench/bench_task_apps.py:
//   task_app_bench archive <context-dir> <repetitions>
//     packs the directory with container::package_context;
//   task_app_bench rollout <request.json> <repetitions>
//     reads the request as a RolloutRequest from its JSON value and writes
//     the rollout body (JSON text, keys in byte order), as the task-app
//     client does before it sends it.
// Prints one JSON line: best seconds and the output size.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "container/archive.hpp"
#include "container/types.hpp"
#include "json_text.hpp"

namespace {

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s archive|rollout <path> <repetitions>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int reps = std::stoi(argv[3]);
  std::size_t size = 0;
  double seconds = 0;
  if (mode == "archive") {
    seconds = best_of(reps, [&] {
      auto r = container::package_context(argv[2]);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        std::exit(1);
      }
      size = r->size();
    });
  } else {
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    auto value = json_text::parse(text.str());
    if (!value) return 1;
    seconds = best_of(reps, [&] {
      auto request = records::from_json<container::RolloutRequest>(*value);
      if (!request) std::exit(1);
      size = json_text::dump_compact(records::to_json(*request)).size();
    });
  }
  std::printf("{\"seconds\": %.6f, \"bytes\": %zu}\n", seconds, size);
  return 0;
}
