// Times the JSON writer and the record codec on documents made by
// run_json_bench.py, which also times Python's json and orjson on the same
// files and prints the ratios.
//
//   json_bench generic FILE REPS [OUT]   parse + compact write of any document
//   json_bench records FILE REPS [OUT]   typed read + write of a record list
//
// Prints one JSON object per line: {"op": ..., "seconds": best-of-REPS}.
// OUT, when given, receives the compact text written, for byte comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/enums.hpp"
#include "json_text.hpp"
#include "records.hpp"
#include "bench_support.hpp"

namespace bench_records {

// Shaped like the reward observation record: a float, four enumerations,
// two optionals and a metadata map.
struct Observation {
  double value = 0;
  data::RewardType reward_type = data::RewardType::SPARSE;
  data::RewardScope scope = data::RewardScope::OUTCOME;
  data::RewardSource source = data::RewardSource::CONTAINER;
  data::ObjectiveKey objective_key = data::ObjectiveKey::REWARD;
  std::optional<std::string> event_id;
  std::optional<std::int32_t> turn_number;
  std::map<std::string, nlohmann::json> metadata;
};

const records::RecordDesc& record_desc(const Observation*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&Observation::value>("value"),
      records::dflt<&Observation::reward_type>("reward_type"),
      records::dflt<&Observation::scope>("scope"),
      records::dflt<&Observation::source>("source"),
      records::dflt<&Observation::objective_key>("objective_key"),
      records::dflt<&Observation::event_id>("event_id"),
      records::dflt<&Observation::turn_number>("turn_number"),
      records::dflt<&Observation::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"Observation", kFields};
  return kDesc;
}

}  // namespace bench_records

namespace {

using bench::best_of;

void report(const char* op, double seconds, std::size_t bytes) {
  std::printf("{\"op\":\"%s\",\"seconds\":%.9f,\"bytes\":%zu}\n", op, seconds, bytes);
}

void write_file(const char* path, const std::string& s) {
  std::ofstream out(path, std::ios::binary);
  out << s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: json_bench generic|records FILE REPS [OUT]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string text = bench::read_file(argv[2]);
  const int reps = std::atoi(argv[3]);

  auto parsed = json_text::parse(text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "parse failed: %s\n", parsed.error().display().c_str());
    return 1;
  }
  const json_text::Json& value = *parsed;

  if (mode == "generic") {
    report("parse", best_of(reps, [&] { (void)json_text::parse(text); }), text.size());
    std::string out;
    report("dump_compact", best_of(reps, [&] {
             out.clear();
             json_text::append_compact(out, value);
           }),
           out.size());
    if (argc > 4) write_file(argv[4], out);
    return 0;
  }
  if (mode == "records") {
    using List = std::vector<bench_records::Observation>;
    List list;
    report("records_from_text", best_of(reps, [&] {
             auto r = records::from_text<List>(text);
             if (!r.ok()) std::abort();
             list = std::move(r).value();
           }),
           text.size());
    report("records_from_json", best_of(reps, [&] {
             auto r = records::from_json<List>(value);
             if (!r.ok()) std::abort();
           }),
           text.size());
    std::string out;
    report("records_to_text", best_of(reps, [&] {
             out.clear();
             records::append_text(out, list);
           }),
           out.size());
    report("records_to_json", best_of(reps, [&] { (void)records::to_json(list); }), out.size());
    report("records_text_round_trip", best_of(reps, [&] {
             auto r = records::from_text<List>(text);
             out.clear();
             records::append_text(out, *r);
           }),
           out.size());
    if (argc > 4) write_file(argv[4], out);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
