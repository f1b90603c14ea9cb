/*
 * Tests how minimal configurations become full ones: spotting a minimal config, reading seed lists
 * and ranges, splitting seeds into training and validation, merging generic optimization defaults,
 * and building evaluation and GEPA configs with their termination section and initial candidate.
 * Each test loops over a table that pairs an input with an expected JSON value or with an error
 * kind and message. expect_outcome folds that choice together for results of any type. The GEPA
 * tests pin both the numbers derived from seed counts and the order in which validation failures
 * are reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "json_text.hpp"
#include "records.hpp"

namespace {

using config::Json;

// On bad text this records a failure and returns a default-constructed Json, so the test's own
// comparison shows the problem.
Json J(std::string_view text) {
  auto v = json_text::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : Json();
}

// Runs `r` and checks the failure kind and message, or the value.
template <class T>
void expect_outcome(const CoreResult<T>& r, const std::optional<T>& want, CoreError::Kind kind,
                    const std::string& message, const std::string& label) {
  if (want) {
    ASSERT_TRUE(r) << label << ": " << r.error().display();
    EXPECT_EQ(*r, *want) << label;
  } else {
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().kind(), kind) << label;
    EXPECT_EQ(r.error().message(), message) << label;
  }
}

const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ConfigSeeds, MinimalConfigNeedsItsMarkerKeysAndNoAlgorithmSection) {
  // A config is minimal when it is an object holding total_seeds or defaults_version, with any
  // value even null, and it has no gepa or mipro key, with any value. Anything that is not an
  // object never counts.
  const std::pair<const char*, bool> cases[] = {
      {R"({"total_seeds":5})", true},
      {R"({"defaults_version":"v1"})", true},
      {R"({"total_seeds":null})", true},  // presence counts, not the value
      {R"({"total_seeds":5,"gepa":{}})", false},
      {R"({"total_seeds":5,"mipro":null})", false},
      {R"({})", false},
      {R"([{"total_seeds":5}])", false},
      {R"("total_seeds")", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(config::is_minimal_config(J(in)), want) << in;
}

TEST(ConfigSeeds, ResolveSeedsCollectsIdentifiers) {
  // Only strings are collected: array elements that are strings, and the string "id" of objects in
  // the array. An object input yields its keys in sorted order, and a lone string yields itself.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(["a",{"id":"b"},{"id":3},4,null,["c"]])", {"a", "b"}},
      {R"({"z":1,"a":2})", {"a", "z"}},
      {R"("x")", {"x"}},
      {R"(5)", {}},
      {R"(null)", {}},
      {R"([1,2])", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(config::resolve_seeds(J(in)), want) << in;
}

TEST(ConfigSeeds, ResolveSeedSpecReadsListsAndRanges) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::string in;
    std::optional<V> want;
    std::string message;
  };
  // Ranges exclude the end, so start 0, end 10, step 3 gives 0, 3, 6, 9. A step that is not an
  // int64, whether a float, a string or 2^64 − 1, counts as 1. Iteration stops before an addition
  // that would overflow. From kMin with step kMax the values are kMin, −1 and kMax − 1, and the
  // next addition would pass kMax. A range longer than 10000000 seeds is refused.
  const Case cases[] = {
      {R"({"start":0,"end":10,"step":3})", V{0, 3, 6, 9}, ""},
      {R"({"start":0,"end":4})", V{0, 1, 2, 3}, ""},
      {R"({"start":5,"end":5})", V{}, ""},
      {R"({"start":3,"end":0})", V{}, ""},
      {R"({"start":-2,"end":1})", V{-2, -1, 0}, ""},
      {R"({"start":0,"end":3,"step":1.5})", V{0, 1, 2}, ""},  // a non-integer step counts as 1
      {R"({"start":0,"end":3,"step":"2"})", V{0, 1, 2}, ""},
      {R"({"start":0,"end":3,"step":18446744073709551615})", V{0, 1, 2}, ""},
      {R"({"start":0,"end":3,"step":0})", std::nullopt, "range dict 'step' must be positive"},
      {R"({"start":0,"end":3,"step":-2})", std::nullopt, "range dict 'step' must be positive"},
      {R"({"end":3})", std::nullopt, "range dict must include integer 'start'"},
      {R"({"start":0.0,"end":3})", std::nullopt, "range dict must include integer 'start'"},
      {R"({"start":0})", std::nullopt, "range dict must include integer 'end'"},
      {R"({"start":0,"end":9223372036854775808})", std::nullopt, "range dict must include integer 'end'"},
      // The last value is followed by an addition that overflows: stop there.
      {R"({"start":9223372036854775805,"end":9223372036854775807,"step":4611686018427387904})",
       V{kMax - 2}, ""},
      {R"({"start":-9223372036854775808,"end":9223372036854775807,"step":9223372036854775807})",
       V{kMin, -1, kMax - 1}, ""},
      // Wider than any seed list can sensibly be.
      {R"({"start":0,"end":9223372036854775807})", std::nullopt,
       "seed list too long (more than 10000000 seeds)"},
      {R"([1,2,-3])", V{1, 2, -3}, ""},
      {R"([])", V{}, ""},
      {R"(null)", V{}, ""},
      {R"([1,2.0])", std::nullopt, "seed array must contain integers"},
      {R"([1,"2"])", std::nullopt, "seed array must contain integers"},
      {R"([9223372036854775808])", std::nullopt, "seed array must contain integers"},
      {R"("7")", std::nullopt, "invalid seeds spec: expected list or range dict"},
      {R"(7)", std::nullopt, "invalid seeds spec: expected list or range dict"},
      {R"(true)", std::nullopt, "invalid seeds spec: expected list or range dict"},
  };
  for (const auto& c : cases) {
    // Every failure in this table is of kind Validation.
    expect_outcome(config::resolve_seed_spec(J(c.in)), c.want, CoreError::Kind::Validation, c.message, c.in);
  }
}

TEST(ConfigSeeds, SplitRoundsHalfAwayFromZeroAndKeepsOneForTraining) {
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  struct Case {
    std::vector<std::string> seeds;
    double ratio;
    std::size_t train;
  };
  // The training count is n × ratio rounded half away from zero, then kept within 1..n when n > 0.
  // For example, 4 × 0.625 = 2.5 gives 3. NaN gives 1 and infinity gives n. An empty list gives 0
  // and 0.
  const Case cases[] = {
      {five, 0.5, 3},   // 2.5 rounds up
      {five, 0.7, 4},   // 3.5 rounds up
      {five, 0.0, 1},   // at least one
      {five, 1.0, 5},   {five, 7.0, 5},  {five, -1.0, 1},
      {five, std::nan(""), 1},
      {five, std::numeric_limits<double>::infinity(), 5},
      {{"a", "b", "c"}, 0.5, 2},  // 1.5 rounds up (Python's round() would give 2 as well)
      {{"a", "b", "c", "d"}, 0.625, 3},  // 2.5 -> 3, where banker's rounding gives 2
      {{}, 0.5, 0},
  };
  for (const auto& c : cases) {
    auto [train, validation] = config::split_train_validation(c.seeds, c.ratio);
    ASSERT_EQ(train.size(), c.train) << c.ratio;
    EXPECT_EQ(train.size() + validation.size(), c.seeds.size());
    std::vector<std::string> joined = train;
    joined.insert(joined.end(), validation.begin(), validation.end());
    // The training part is a prefix and the validation part the rest, so concatenating them must
    // give back the input in order.
    EXPECT_EQ(joined, c.seeds);  // order kept
  }
}

TEST(ConfigExpand, GenericExpansionMergesOverTheDefaults) {
  const std::string twelve = R"(["a","b","c","d","e","f","g","h","i","j","k","l"])";
  const std::string twenty = R"(["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20"])";
  struct Case {
    std::string minimal;
    Json population;  // expected "population_size"
  };
  // Twelve string identifiers set population_size to 12. Integers, or an object with two keys,
  // leave the default 10. An explicit population_size of any type is kept as given.
  const Case cases[] = {
      {R"({"seeds":)" + twelve + "}", Json(12)},
      {R"({"seeds":[0,1,2]})", Json(10)},  // integers are not identifiers
      {R"({"seeds":{"x":1,"y":2}})", Json(10)},
      {R"({"other":true})", Json(10)},
      {R"({"population_size":7,"seeds":)" + twenty + "}", Json(7)},
      {R"({"population_size":"many","seeds":)" + twenty + "}", Json("many")},
  };
  for (const auto& c : cases) {
    const Json minimal = J(c.minimal);
    auto r = config::expand_config(minimal, config::OptimizationDefaults{});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["population_size"], c.population) << c.minimal;
    // Every other key of the minimal config must be copied unchanged into the result.
    for (const auto& [k, v] : minimal.items()) {
      if (k != "population_size") {
        EXPECT_EQ((*r)[k], v) << k;
      }
    }
    for (const char* k : {"generations", "mutation_rate", "crossover_rate", "elite_count", "train_ratio",
                          "max_rollouts", "rollout_timeout_secs", "enable_caching"}) {
      EXPECT_TRUE(r->contains(k)) << k;
    }
  }
  auto whole = config::expand_config(J(R"({"generations":9,"nested":{"a":1}})"), config::OptimizationDefaults{});
  EXPECT_EQ(*whole, J(R"({"crossover_rate":0.7,"elite_count":2,"enable_caching":true,"generations":9,)"
                      R"("max_rollouts":100,"mutation_rate":0.1,"nested":{"a":1},"population_size":10,)"
                      R"("rollout_timeout_secs":60,"train_ratio":0.7})"));
  // A minimal configuration that is not an object replaces the defaults.
  EXPECT_EQ(*config::expand_config(J("[1]"), config::OptimizationDefaults{}), J("[1]"));
  // A non-finite default is written as null.
  config::OptimizationDefaults odd;
  // JSON has no NaN, so a non-finite default comes out as null.
  odd.mutation_rate = std::nan("");
  EXPECT_TRUE((*config::expand_config(J("{}"), odd))["mutation_rate"].is_null());
}

TEST(ConfigExpand, OptimizationDefaultsReadAllNineFields) {
  struct Case {
    std::string in;
    std::string error;  // empty: reads
  };
  // Object input needs all nine named fields and ignores extras such as "extra". Array input is
  // read by position, with exactly nine elements. The error texts are compared exactly.
  const Case cases[] = {
      {R"({"population_size":20,"generations":1,"mutation_rate":1,"crossover_rate":0.5,"elite_count":0,)"
       R"("train_ratio":0.5,"max_rollouts":1,"rollout_timeout_secs":2,"enable_caching":false,"extra":[]})", ""},
      {R"([20,1,0.5,0.5,0,0.5,1,2,false])", ""},
      {R"({"population_size":20})", "missing field `generations`"},
      {R"({"population_size":-1,"generations":1})", "invalid value: integer `-1`, expected u64"},
      {R"([20,1,0.5])", "invalid length 3, expected struct OptimizationDefaults with 9 elements"},
      {R"([20,1,0.5,0.5,0,0.5,1,2,false,1])", "invalid length 10, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct OptimizationDefaults"},
  };
  for (const auto& c : cases) {
    auto r = records::from_json<config::OptimizationDefaults>(J(c.in));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->population_size, 20u);
      // mutation_rate is the third array element (0.5) or the object's value (1).
      EXPECT_EQ(r->mutation_rate, c.in[0] == '[' ? 0.5 : 1.0);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // to_text writes the fields in declaration order, unlike the sorted keys of expand_config.
  EXPECT_EQ(records::to_text(config::OptimizationDefaults{}),
            R"({"population_size":10,"generations":5,"mutation_rate":0.1,"crossover_rate":0.7,"elite_count":2,)"
            R"("train_ratio":0.7,"max_rollouts":100,"rollout_timeout_secs":60,"enable_caching":true})");
}

TEST(ConfigExpand, DefaultsVersions) {
  // Only "v1" is known, and the match is case-sensitive; no version given means v1.
  EXPECT_EQ(config::expansion_defaults(std::nullopt)->defaults_version, "v1");
  EXPECT_EQ(config::expansion_defaults("v1")->rollout_budget, 100000000);
  for (const char* bad : {"V1", "v2", ""}) {
    auto r = config::expansion_defaults(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(), std::string("unknown defaults version: ") + bad);
  }
}

TEST(ConfigExpand, EvalExpansion) {
  struct Case {
    std::string minimal;
    std::optional<std::string> want;
    CoreError::Kind kind = CoreError::Kind::Validation;
    std::string message;
  };
  const std::string tail = R"("policy":{},"timeout":600.0,"_defaults_version":"v1")";
  // env_name falls back to app_id and then to "default". max_concurrent follows the seed count: 3
  // seeds give 3, none give 0 and 50 give 20. Keys such as "extra" are dropped. A non-string
  // defaults_version such as 7 still gives v1. The first case expects neither a value nor a
  // message, so the loop checks nothing for it; it is checked after the loop.
  const Case cases[] = {
      {R"({"container_url":"http://x","seeds":{"start":0,"end":50}})", std::nullopt, {}, ""},  // checked below
      {R"({"container_url":"http://x","seeds":[4,5,6],"extra":1})",
       R"({"container_url":"http://x","env_name":"default","seeds":[4,5,6],"max_concurrent":3,)" + tail + "}", {},
       ""},
      {R"({"container_url":"u","seeds":null,"app_id":"x","policy":{"model":"m"}})",
       R"({"container_url":"u","env_name":"x","app_id":"x","seeds":[],"max_concurrent":0,)"
       R"("policy":{"model":"m"},"timeout":600.0,"_defaults_version":"v1"})", {}, ""},
      {R"({"container_url":"u","seeds":[],"app_id":null,"env_name":"e","policy":null,"defaults_version":7})",
       R"({"container_url":"u","env_name":"e","app_id":null,"seeds":[],"max_concurrent":0,)"
       R"("policy":null,"timeout":600.0,"_defaults_version":"v1"})", {}, ""},
      {R"([1])", std::nullopt, CoreError::Kind::Validation, "config must be an object"},
      {R"({"seeds":[]})", std::nullopt, CoreError::Kind::Validation, "container_url is required"},
      {R"({"container_url":5,"seeds":[]})", std::nullopt, CoreError::Kind::Validation, "container_url is required"},
      {R"({"container_url":"u"})", std::nullopt, CoreError::Kind::Validation, "seeds is required"},
      {R"({"container_url":"u","seeds":"x","defaults_version":"v9"})", std::nullopt, CoreError::Kind::Config,
       "unknown defaults version: v9"},
      {R"({"container_url":"u","seeds":"x"})", std::nullopt, CoreError::Kind::Validation,
       "invalid seeds spec: expected list or range dict"},
  };
  for (const auto& c : cases) {
    auto r = config::expand_eval_config(J(c.minimal));
    if (c.want) {
      ASSERT_TRUE(r) << c.minimal << ": " << r.error().display();
      EXPECT_EQ(*r, J(*c.want)) << c.minimal;
    } else if (!c.message.empty()) {
      ASSERT_FALSE(r) << c.minimal;
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  auto fifty = config::expand_eval_config(J(cases[0].minimal));
  ASSERT_TRUE(fifty);
  EXPECT_EQ((*fifty)["max_concurrent"], 20);
  EXPECT_EQ((*fifty)["seeds"].size(), 50u);
  // timeout must stay a float, 600.0, even though it is a whole number.
  EXPECT_TRUE((*fifty)["timeout"].is_number_float());
}

// A GEPA minimal configuration with the required keys and `extra` spliced in.
Json gepa(const std::string& extra) {
  // The five keys GEPA requires; extra is appended as further members.
  std::string text = R"({"container_url":"http://app","proposer_effort":"LOW","proposer_output_tokens":"FAST",)"
                     R"("num_generations":3,"children_per_generation":4)";
  if (!extra.empty()) text += "," + extra;
  return J(text + "}");
}

TEST(ConfigExpand, GepaSeedsAndPopulation) {
  struct Case {
    std::string extra;
    std::int64_t train_first, train_end, validation_end;  // train [first, end), validation [end, validation_end)
    std::int64_t initial_size;
  };
  // Training gets the first trunc(total × 0.7) seeds and validation gets the rest, so 10 gives 7
  // and 3, and 2 gives 1 and 1. initial_size fits an integer population_size kept within 10..30,
  // or else the training count divided by ten with truncation and kept within the same bounds. So
  // 118 gives 11, 125 gives 12, 400 gives 30, and 7 gives 10. The archive sizes are twice
  // initial_size. When train_seeds is given, total_seeds is not used, and val_seeds is read when
  // validation_seeds is absent.
  const Case cases[] = {
      {R"("total_seeds":10)", 0, 7, 10, 10},
      {R"("total_seeds":2)", 0, 1, 2, 10},
      // 90 * 0.7 is 62.99999999999999 in double: truncation gives 62.
      {R"("total_seeds":90)", 0, 62, 90, 10},
      {R"("total_seeds":170)", 0, 118, 170, 11},
      {R"("total_seeds":180)", 0, 125, 180, 12},
      {R"("total_seeds":10,"population_size":50)", 0, 7, 10, 30},
      {R"("total_seeds":10,"population_size":3)", 0, 7, 10, 10},
      {R"("total_seeds":10,"population_size":-5)", 0, 7, 10, 10},
      {R"("total_seeds":10,"population_size":25.0)", 0, 7, 10, 10},  // not an integer: from the seeds
      {R"("total_seeds":572)", 0, 400, 572, 30},                     // 400 / 10 = 40, clamped
      {R"("total_seeds":10,"train_seeds":[99],"validation_seeds":"bad")", 0, 7, 10, 10},  // not looked at
      {R"("train_seeds":{"start":0,"end":400},"validation_seeds":[400,401])", 0, 400, 402, 30},
      {R"("total_seeds":"10","train_seeds":{"start":5,"end":8},"val_seeds":[8])", 5, 8, 9, 10},
  };
  for (const auto& c : cases) {
    auto r = config::expand_gepa_config(gepa(c.extra));
    ASSERT_TRUE(r) << c.extra << ": " << r.error().display();
    const Json& g = (*r)["gepa"];
    Json train = Json::array(), validation = Json::array();
    for (std::int64_t s = c.train_first; s < c.train_end; ++s) train.push_back(s);
    for (std::int64_t s = c.train_end; s < c.validation_end; ++s) validation.push_back(s);
    EXPECT_EQ(g["evaluation"]["train_seeds"], train) << c.extra;
    EXPECT_EQ(g["evaluation"]["validation_seeds"], validation) << c.extra;
    EXPECT_EQ(g["population"]["initial_size"], c.initial_size) << c.extra;
    EXPECT_EQ(g["archive"]["size"], 2 * c.initial_size) << c.extra;
    EXPECT_EQ(g["archive"]["pareto_set_size"], 2 * c.initial_size) << c.extra;
  }
}

TEST(ConfigExpand, GepaFailuresInTheirOrder) {
  struct Case {
    Json minimal;
    CoreError::Kind kind;
    std::string message;
  };
  // The checks run in this order: object shape, container_url, proposer_effort, num_generations
  // (the last two fail on null as well as on absence), defaults version, presence of seeds, empty
  // training, empty validation, then parsing of the seed specs. total_seeds of 1 or less, or one
  // that is not an integer, fails at the seed checks. A training list too long to build is refused
  // by the length limit.
  const Case cases[] = {
      {J("[]"), CoreError::Kind::Validation, "config must be an object"},
      {J(R"({"proposer_effort":1})"), CoreError::Kind::Validation, "container_url is required"},
      {J(R"({"container_url":"u","num_generations":1})"), CoreError::Kind::Validation, "proposer_effort is required"},
      {J(R"({"container_url":"u","proposer_effort":null,"proposer_output_tokens":1,"children_per_generation":1})"),
       CoreError::Kind::Validation, "num_generations is required"},
      {gepa(R"("defaults_version":"v2","total_seeds":10)"), CoreError::Kind::Config, "unknown defaults version: v2"},
      {gepa(""), CoreError::Kind::Validation, "Either total_seeds or (train_seeds + validation_seeds) is required"},
      {gepa(R"("total_seeds":1.5)"), CoreError::Kind::Validation,
       "Either total_seeds or (train_seeds + validation_seeds) is required"},
      {gepa(R"("total_seeds":1)"), CoreError::Kind::Validation, "train_seeds cannot be empty"},
      {gepa(R"("total_seeds":0)"), CoreError::Kind::Validation, "train_seeds cannot be empty"},
      {gepa(R"("total_seeds":-10)"), CoreError::Kind::Validation, "train_seeds cannot be empty"},
      {gepa(R"("train_seeds":[1])"), CoreError::Kind::Validation, "validation_seeds cannot be empty"},
      // "val_seeds" only stands in for an absent "validation_seeds".
      {gepa(R"("train_seeds":[1],"validation_seeds":null,"val_seeds":[2])"), CoreError::Kind::Validation,
       "validation_seeds cannot be empty"},
      {gepa(R"("val_seeds":[2])"), CoreError::Kind::Validation, "train_seeds cannot be empty"},
      {gepa(R"("train_seeds":[1.0],"validation_seeds":"x")"), CoreError::Kind::Validation,
       "seed array must contain integers"},
      {gepa(R"("train_seeds":[1],"validation_seeds":"x")"), CoreError::Kind::Validation,
       "invalid seeds spec: expected list or range dict"},
      {gepa(R"("total_seeds":9223372036854775807)"), CoreError::Kind::Validation,
       "seed list too long (more than 10000000 seeds)"},
  };
  for (const auto& c : cases) {
    auto r = config::expand_gepa_config(c.minimal);
    ASSERT_FALSE(r) << json_text::dump_compact(c.minimal);
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ConfigExpand, GepaWholeResult) {
  const Json minimal = gepa(
      R"("total_seeds":10,"defaults_version":2,"env_name":"banking","app_id":"ignored",)"
      R"("container_id":null,"env_config":null,"verifier":{"model":"v"},"use_byok":false,"task_data":[1],)"
      R"("max_seconds":30,"seeds":[1],"population_size":null,"unknown":1)");
  auto r = config::expand_gepa_config(minimal);
  ASSERT_TRUE(r) << r.error().display();
  // app_id is not used because env_name is given. seeds, population_size and unknown keys are
  // dropped. A non-string defaults_version still gives v1. max_seconds produces the
  // termination_config section with default cost and trial limits.
  const Json want = J(R"({
    "_defaults_version": "v1",
    "algorithm": "gepa",
    "container_id": null,
    "container_url": "http://app",
    "gepa": {
      "archive": {"feedback_fraction": 0.5, "pareto_eps": 0.000001, "pareto_set_size": 20, "size": 20},
      "env_name": "banking",
      "evaluation": {"train_seeds": [0,1,2,3,4,5,6], "validation_seeds": [7,8,9]},
      "mutation": {"rate": 0.3},
      "population": {"children_per_generation": 4, "crossover_rate": 0.5, "initial_size": 10,
                     "num_generations": 3, "selection_pressure": 1.0},
      "proposer_effort": "LOW",
      "proposer_output_tokens": "FAST",
      "rollout": {"budget": 100000000, "max_concurrent": 20}
    },
    "task_data": [1],
    "termination_config": {"max_cost_usd": 1000.0, "max_seconds": 30, "max_trials": 100000},
    "use_byok": false,
    "verifier": {"model": "v"}
  })");
  EXPECT_EQ(*r, want) << json_text::dump_pretty(*r);
  // Keys come out in byte order: "_defaults_version" first.
  EXPECT_EQ(r->begin().key(), "_defaults_version");
  // Without a container_id key there is none; env_name defaults without app_id fallback.
  auto plain = config::expand_gepa_config(gepa(R"("total_seeds":10,"app_id":"a")"));
  EXPECT_FALSE(plain->contains("container_id"));
  EXPECT_FALSE(plain->contains("termination_config"));
  EXPECT_EQ((*plain)["gepa"]["env_name"], "default");
}

TEST(ConfigExpand, TerminationSection) {
  // A section is built only when max_seconds, max_cost_usd, max_trials or max_rollouts is present;
  // max_time alone does not count. Absent cost and trial limits get 1000.0 and 100000, and
  // max_seconds has no default. Given values, even a string or null, are copied as they are.
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {R"({"max_seconds":30})", R"({"max_cost_usd":1000.0,"max_seconds":30,"max_trials":100000})"},
      {R"({"max_cost_usd":"5","max_trials":null})", R"({"max_cost_usd":"5","max_trials":null})"},
      {R"({"max_rollouts":0,"max_cost_usd":2.5})", R"({"max_cost_usd":2.5,"max_rollouts":0,"max_trials":100000})"},
      {R"({"max_time":30})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto r = config::build_termination_config(J(in));
    ASSERT_EQ(r.has_value(), want.has_value()) << in;
    if (r) {
      EXPECT_EQ(*r, J(*want)) << in;
    }
  }
  // The default cost is a float, the default trial count an integer.
  auto d = config::build_termination_config(J(R"({"max_seconds":1})"));
  EXPECT_TRUE((*d)["max_cost_usd"].is_number_float());
  EXPECT_TRUE((*d)["max_trials"].is_number_integer());
}

TEST(ConfigExpand, InitialCandidateFromPrompts) {
  struct Case {
    std::string seed;
    std::optional<std::string> messages;  // the stage's "messages"
    std::string error;
  };
  // Components are ordered system, user, assistant and trimmed, including U+3000. A blank
  // system_prompt gives way to instruction, and prompt wins over system. An object with a single
  // key whose value is a non-blank string becomes the system prompt. More keys, a blank value or a
  // non-string system_prompt fail, as does an empty object.
  const Case cases[] = {
      {R"({"prompt":"  Hello  "})", R"([{"order":0,"pattern":"Hello","role":"system"}])", ""},
      {R"({"system_prompt":" ","instruction":"X","user":"U"})",
       R"([{"order":0,"pattern":"X","role":"system"},{"order":1,"pattern":"U","role":"user"}])", ""},
      {R"({"assistant":"A","user_message":"\u3000U\u3000","system":"S","prompt":"P"})",
       R"([{"order":0,"pattern":"P","role":"system"},{"order":1,"pattern":"U","role":"user"},)"
       R"({"order":2,"pattern":"A","role":"assistant"}])", ""},
      {R"({"user":"only user"})", R"([{"order":0,"pattern":"only user","role":"user"}])", ""},
      {R"({"foo":"bar"})", R"([{"order":0,"pattern":"bar","role":"system"}])", ""},
      {R"({"foo":"bar","baz":1})", std::nullopt,
       "seed_candidate must include a system prompt or a single prompt string"},
      {R"({"foo":"  "})", std::nullopt, "seed_candidate must include a system prompt or a single prompt string"},
      {R"({"system_prompt":5})", std::nullopt,
       "seed_candidate must include a system prompt or a single prompt string"},
      {R"({})", std::nullopt, "seed_candidate must include at least one prompt component"},
      {R"("prompt")", std::nullopt, "seed_candidate must be an object"},
  };
  for (const auto& c : cases) {
    auto r = config::gepa_candidate_to_initial_candidate(J(c.seed));
    if (c.messages) {
      ASSERT_TRUE(r) << c.seed << ": " << r.error().display();
      const Json want = Json{{"stages", Json::array({Json{{"id", "seed_candidate_stage_0"},
                                                          {"name", "Seed Candidate"},
                                                          {"messages", J(*c.messages)},
                                                          {"wildcards", Json::object()}}})}};
      EXPECT_EQ(*r, want) << c.seed;
    } else {
      ASSERT_FALSE(r) << c.seed;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(std::string("seed_candidate must include a system prompt or a single prompt string").size(), 69u);
}

}  // namespace
