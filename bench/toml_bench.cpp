// Times config::parse_toml (TOML text to a JSON value) on one file.
//
//   toml_bench FILE [REPEATS]   prints "best_seconds bytes"
//   toml_bench FILE --dump      prints the parsed document as compact JSON
//
// Driven by bench/run_toml_bench.py, which times tomllib beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config.hpp"
#include "json_text.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEATS|--dump]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  if (argc > 2 && std::string(argv[2]) == "--dump") {
    auto r = config::parse_toml(text);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    std::string out = json_text::dump_compact(*r);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  const int repeats = argc > 2 ? std::atoi(argv[2]) : 10;
  double best = 1e9;
  std::size_t keys = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = config::parse_toml(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    keys += r->size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.6f %zu %zu\n", best, text.size(), keys);
  return 0;
}
