// The native halves of bench/run_jobs_bench.py:
//
//   jobs_bench sse <file> <reps>    decodes the file as an event stream in
//                                   64 KiB pieces (decode, and decode plus a
//                                   JSON parse of each event's data)
//   jobs_bench page <file> <reps>   parses the file as JSON and normalises it
//                                   as one page of job events
//
// Prints one JSON line per operation: {"op", "seconds" (best of reps),
// "items"}.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "event_page.hpp"
#include "json_text.hpp"
#include "sse_decoder.hpp"

namespace {

using bench::best_of;

std::size_t decode(std::string_view bytes, bool parse) {
  constexpr std::size_t kPiece = 64 * 1024;
  sse::Decoder d;
  std::vector<sse::DecodedItem> out;
  std::size_t events = 0;
  auto drain = [&] {
    for (auto& item : out) {
      if (auto* e = std::get_if<sse::SseEvent>(&item)) {
        ++events;
        if (parse && !json_text::parse(e->data)) std::abort();
      }
    }
    out.clear();
  };
  for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
    d.feed(bytes.substr(i, kPiece), out);
    drain();
  }
  d.finish(out);
  drain();
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: jobs_bench sse|page <file> <reps>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string bytes = bench::read_file(argv[2]);
  const int reps = std::stoi(argv[3]);

  if (mode == "sse") {
    std::size_t events = 0;
    const double plain = best_of(reps, [&] { events = decode(bytes, false); });
    std::printf("{\"op\":\"sse_decode\",\"seconds\":%.6f,\"items\":%zu}\n", plain, events);
    const double parsed = best_of(reps, [&] { events = decode(bytes, true); });
    std::printf("{\"op\":\"sse_decode_parse\",\"seconds\":%.6f,\"items\":%zu}\n", parsed, events);
  } else if (mode == "page") {
    std::size_t events = 0;
    const double secs = best_of(reps, [&] {
      auto body = json_text::parse(bytes);
      if (!body) std::abort();
      events = events::normalize_page(std::move(body).value(), std::nullopt).events.size();
    });
    std::printf("{\"op\":\"page_normalise\",\"seconds\":%.6f,\"items\":%zu}\n", secs, events);
  } else {
    return 2;
  }
  return 0;
}
