// Configuration trees and the expansion of minimal configurations, over any
// JSON value: merging a tree into itself changes nothing, a tree's own keys
// are valid overrides of it, and the expansions fail cleanly or give objects.
#include <algorithm>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json_text::parse(fuzz_text(data, size));
  if (!parsed) return 0;
  const config::Json& v = *parsed;

  config::Json merged = v;
  config::deep_merge(merged, v);
  FUZZ_CHECK(merged == v, "merging a tree into itself changed it");
  FUZZ_CHECK(config::validate_overrides(v, v).ok(), "a tree's own keys are refused as overrides");

  config::Json updated = config::Json::object();
  config::deep_update(updated, v);
  FUZZ_CHECK(updated.is_object(), "updating an object gave something else");

  (void)config::is_minimal_config(v);
  auto expanded = config::expand_config(v, config::OptimizationDefaults{});
  FUZZ_CHECK(expanded.ok(), "the generic expansion failed");
  (void)config::build_termination_config(v);

  // Seed ranges expand linearly up to kMaxSeeds by design; millions of
  // seeds per input would only slow the fuzzer down, so the expansions are
  // run on small seed lists.
  std::size_t most_seeds = 0;
  for (const char* key : {"seeds", "train_seeds", "validation_seeds", "val_seeds"}) {
    if (auto it = v.find(key); v.is_object() && it != v.end()) {
      (void)config::resolve_seeds(*it);
      if (auto seeds = config::resolve_seed_spec(*it)) {
        FUZZ_CHECK(seeds->size() <= config::kMaxSeeds, "seed list over the limit");
        most_seeds = std::max(most_seeds, seeds->size());
      }
    }
  }
  if (auto it = v.find("total_seeds"); v.is_object() && it != v.end() && it->is_number_unsigned())
    most_seeds = std::max<std::size_t>(most_seeds, it->get<std::uint64_t>());
  if (most_seeds > 100'000) return 0;
  for (const auto& r : {config::expand_eval_config(v), config::expand_gepa_config(v)})
    if (r) FUZZ_CHECK(r->is_object(), "an expansion gave something other than an object");
  (void)config::gepa_candidate_to_initial_candidate(v);
  return 0;
}
