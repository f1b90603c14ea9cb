// Task-app records: object and array forms, defaults, the metrics alias,
// exact reader messages, and the deployment spec's written form.
#include <gtest/gtest.h>

#include <cmath>

#include "container/datasets.hpp"
#include "container/deploy.hpp"
#include "container/types.hpp"
#include "json_text.hpp"
#include "record_test_support.hpp"

namespace {

using namespace container;
using record_test::check_cases;
using record_test::J;

// Each case pairs an input with its expected outcome: the record written back as compact JSON,
// fields in declaration order, or the reader's exact error message. Only trace_correlation_id, env
// and policy are required, and the array form fills the other nine of the 12 fields with defaults.
// A present null for safety or env.config is refused rather than defaulted. 3600.0 is refused
// though whole, and 3000000000 exceeds the i32 maximum of 2147483647.
TEST(ContainerRecords, RolloutRequestReadsWithDefaultsAndFailsWithExactMessages) {
  check_cases<RolloutRequest>({
      {R"({"trace_correlation_id":"t","env":{},"policy":{}})",
       R"({"trace_correlation_id":"t","env":{"env_id":null,"env_name":null,"config":{},"seed":null},)"
       R"("policy":{"policy_id":null,"policy_name":null,"config":{},"output_mode":null,"structured_config":null},)"
       R"("on_done":"reset","safety":{"max_time_s":3600,"max_memory_mb":null,"allow_network":true},)"
       R"("training_session_id":null,"orvan_base_url":null,"planner_mode":null,"paired_eval":null,)"
       R"("waypoint_plan_request":null,"context_overrides":null,"override_bundle_id":null})"},
      {R"(["t",{},{}])", R"({"trace_correlation_id":"t","env":{"env_id":null,"env_name":null,"config":{},"seed":null},)"
                         R"("policy":{"policy_id":null,"policy_name":null,"config":{},"output_mode":null,"structured_config":null},)"
                         R"("on_done":"reset","safety":{"max_time_s":3600,"max_memory_mb":null,"allow_network":true},)"
                         R"("training_session_id":null,"orvan_base_url":null,"planner_mode":null,"paired_eval":null,)"
                         R"("waypoint_plan_request":null,"context_overrides":null,"override_bundle_id":null})"},
      {R"({"trace_correlation_id":"t","env":{}})", "missing field `policy`"},
      {R"({"trace_correlation_id":"t"})", "missing field `env`"},
      {R"({"trace_correlation_id":"t","env":{},"policy":{},"safety":null})",
       "invalid type: null, expected struct RolloutSafetyConfig"},
      {R"({"trace_correlation_id":"t","env":{"config":null},"policy":{}})", "invalid type: null, expected a map"},
      {R"({"trace_correlation_id":"t","env":{"seed":"5"},"policy":{}})",
       "invalid type: string \"5\", expected i64"},
      {R"({"trace_correlation_id":"t","env":{},"policy":{},"safety":{"max_time_s":3600.0}})",
       "invalid type: floating point `3600.0`, expected i32"},
      {R"({"trace_correlation_id":"t","env":{},"policy":{},"safety":{"max_time_s":3000000000}})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"(["t",{}])", "invalid length 2, expected struct RolloutRequest with 12 elements"},
      {R"(["t",{},{},"reset",{},null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct RolloutRequest"},
  });
  // A partial safety object keeps defaults for the absent fields: max_time_s is 3600, while
  // allow_network takes the given false.
  auto safety = records::from_json<RolloutSafetyConfig>(J(R"({"allow_network":false})"));
  ASSERT_TRUE(safety.ok());
  EXPECT_EQ(safety->max_time_s, 3600);
  EXPECT_FALSE(safety->allow_network);
}

// The JSON value lists keys sorted by bytes, so trace_correlation_id comes last. The written texts
// above keep declaration order and put it first.
TEST(ContainerRecords, RequestJsonValueListsKeysInByteOrder) {
  auto r = records::from_json<RolloutRequest>(J(R"({"trace_correlation_id":"t","env":{},"policy":{}})"));
  ASSERT_TRUE(r.ok());
  std::vector<std::string> keys;
  const auto written = records::to_json(*r);
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"context_overrides", "env", "on_done", "orvan_base_url", "override_bundle_id",
                                            "paired_eval", "planner_mode", "policy", "safety", "trace_correlation_id",
                                            "training_session_id", "waypoint_plan_request"}));
}

// "metrics" is accepted as another name for reward_info, but the record is written back under
// reward_info. The integer 1 is read into the f64 field as 1.0.
TEST(ContainerRecords, ResponseAcceptsTheMetricsAliasAndWritesRewardInfo) {
  auto r = records::from_json<RolloutResponse>(J(R"({"trace_correlation_id":"t","metrics":{"outcome_reward":1}})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->reward_info.outcome_reward, 1.0);
  const auto written = records::to_json(*r);
  EXPECT_TRUE(written.contains("reward_info"));
  EXPECT_FALSE(written.contains("metrics"));
  // Giving both the alias and the field counts as a duplicate, and success_status accepts only the
  // six variants listed in the message.
  check_cases<RolloutResponse>({
      {R"({"trace_correlation_id":"t","metrics":{"outcome_reward":1},"reward_info":{"outcome_reward":1}})",
       "duplicate field `reward_info`"},
      {R"({"trace_correlation_id":"t"})", "missing field `reward_info`"},
      {R"({"trace_correlation_id":"t","reward_info":{"outcome_reward":null}})", "invalid type: null, expected f64"},
      {R"({"trace_correlation_id":"t","reward_info":{}})", "missing field `outcome_reward`"},
      {R"({"trace_correlation_id":"t","reward_info":{"outcome_reward":1},"success_status":"meh"})",
       "unknown variant `meh`, expected one of `success`, `timeout`, `network_error`, `apply_failed`, "
       "`runtime_error`, `failure`"},
  });
  RolloutMetrics m;
  // NaN has no JSON form, so the metric is written as null.
  m.eta = std::nan("");
  EXPECT_TRUE(records::to_json(m)["eta"].is_null());
}

TEST(ContainerRecords, TaskAndHealthRecordsTakeTheirEmptyDescriptions) {
  // Key names are case-sensitive, so "Healthy" leaves healthy missing. An auth object, once
  // present, needs its required field.
  check_cases<HealthResponse>({
      {R"({"healthy":true})", R"({"healthy":true,"auth":null,"version":null})"},
      {R"({"healthy":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"healthy":true,"auth":{}})", "missing field `required`"},
      {R"({"Healthy":true})", "missing field `healthy`"},
  });
  // The array form lets trailing optional fields be left out: [true] sets required only, and three
  // elements exceed the two fields.
  check_cases<AuthInfo>({
      {"[true]", R"({"required":true,"expected_prefix":null})"},
      {"[]", "invalid length 0, expected struct AuthInfo with 2 elements"},
      {"[true,null,1]", "invalid length 3, expected fewer elements in array"},
  });
  // Only task is required. dataset, inference and limits are filled with their empty defaults, but
  // an explicit null dataset is refused. 2147483648 is one past the i32 maximum.
  check_cases<TaskInfo>({
      {R"({"task":{"id":"a","name":"b"}})",
       R"({"task":{"id":"a","name":"b","description":null,"version":null},)"
       R"("dataset":{"id":null,"name":null,"version":null,"splits":[],"default_split":null,"description":null},)"
       R"("inference":{"model":null,"inference_url":null,"provider":null},)"
       R"("limits":{"max_turns":null,"max_response_tokens":null,"timeout_seconds":null,"max_total_tokens":null},)"
       R"("task_metadata":{}})"},
      {R"({"task":{"id":"a","name":"b"},"dataset":null})", "invalid type: null, expected struct DatasetInfo"},
      {R"({"task":{}})", "missing field `id`"},
      {R"({"task":{"id":"a","name":"b"},"dataset":{"splits":null}})", "invalid type: null, expected a sequence"},
      {R"({"task":{"id":"a","name":"b"},"limits":{"timeout_seconds":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
  });
  // Every field of InfoResponse is optional, so an empty object writes back as all nulls.
  check_cases<InfoResponse>({{"{}", R"({"service":null,"dataset":null,"rubrics":null,"inference":null,"limits":null})"}});
}

TEST(ContainerRecords, DatasetSpecSplitsSeedsAndMerging) {
  check_cases<TaskDatasetSpec>({
      {R"({"id":"d","name":"n"})",
       R"({"id":"d","name":"n","version":null,"splits":[],"default_split":null,"cardinality":null,"description":null})"},
      {R"({"id":"d"})", "missing field `name`"},
      {R"(["d"])", "invalid length 1, expected struct TaskDatasetSpec with 7 elements"},
  });
  // Positional order is id, name, version, splits, default_split, cardinality, description,
  // matching the written order above.
  TaskDatasetSpec spec{"d", "n", {}, {"train", "test"}, {}, {}, {}};
  // With splits listed and no default, a split must be given. Names are matched case-sensitively,
  // so "Train" is unknown.
  EXPECT_EQ(datasets::ensure_split(spec, std::nullopt).error().message(), "split must be provided for dataset d");
  EXPECT_EQ(datasets::ensure_split(spec, "Train").error().message(), "Unknown split 'Train' for dataset d");
  EXPECT_EQ(*datasets::ensure_split(spec, "test"), "test");
  spec.default_split = "dev";
  // When no split is given, the default split is returned without being checked against splits.
  // validate() refuses the same spec because "dev" is not among them.
  EXPECT_EQ(*datasets::ensure_split(spec, std::nullopt), "dev");
  EXPECT_EQ(spec.validate().error().message(), "default_split must be one of splits when provided");
  TaskDatasetSpec bare{"d", "n", {}, {}, {}, {}, {}};
  // With no splits listed, the split falls back to "default", and any given name is taken
  // verbatim, spaces included.
  EXPECT_EQ(*datasets::ensure_split(bare, std::nullopt), "default");
  EXPECT_EQ(*datasets::ensure_split(bare, " x "), " x ");

  // The seed's magnitude is reduced modulo a positive bound: |-7| mod 5 = 2. A bound of zero or
  // below leaves the magnitude unreduced, so -12 with -5 gives 12. Without a bound, INT64_MIN's
  // magnitude saturates to INT64_MAX. With bound 10 the exact magnitude 2^63 is reduced, giving 8
  // rather than the 7 that INT64_MAX mod 10 would give.
  EXPECT_EQ(datasets::normalise_seed(-7, 5), 2);
  EXPECT_EQ(datasets::normalise_seed(12, 0), 12);
  EXPECT_EQ(datasets::normalise_seed(-12, -5), 12);
  EXPECT_EQ(datasets::normalise_seed(INT64_MIN, std::nullopt), INT64_MAX);
  EXPECT_EQ(datasets::normalise_seed(INT64_MIN, 10), 8);  // 9223372036854775808 mod 10

  TaskDatasetSpec registered{"d", "name", {}, {"a", "b"}, {}, 100, {}};
  TaskDatasetSpec caller{"d", "", {}, {"c"}, {}, {}, {}};
  // The caller's non-empty splits replace the registered ones. Its empty name and absent
  // cardinality leave the registered "name" and 100 in place.
  auto merged = registered.merge_with(caller);
  EXPECT_EQ(merged.name, "name");
  EXPECT_EQ(merged.splits, std::vector<std::string>{"c"});
  EXPECT_EQ(merged.cardinality, 100);
}

TEST(ContainerRecords, DeploySpecLeavesAnAbsentDescriptionOut) {
  // Fields in order are name, dockerfile path, entrypoint, entrypoint mode, port, then
  // description, env_vars, limits and metadata left empty. The absent description is left out of
  // the text entirely. The empty limits are written as 600, 2 and 4096, and port -1 is written as
  // given.
  ContainerDeploySpec spec{"app", "Dockerfile", "python app.py", "stdio", -1, {}, {}, {}, {}};
  EXPECT_EQ(records::to_text(spec),
            R"({"name":"app","dockerfile_path":"Dockerfile","entrypoint":"python app.py","entrypoint_mode":"stdio",)"
            R"("port":-1,"env_vars":{},"limits":{"timeout_s":600,"cpu_cores":2,"memory_mb":4096},"metadata":{}})");
  // An empty but present description is written, between port and env_vars.
  spec.description = "";
  EXPECT_NE(records::to_text(spec).find(R"("port":-1,"description":"","env_vars")"), std::string::npos);

  // An absent error stays unset, while provider is required.
  auto status = records::from_text<ContainerDeployStatus>(R"({"deployment_id":"x","status":"ready","provider":"p"})");
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->error.has_value());
  // from_text reports its error through a message member rather than a message() call.
  EXPECT_EQ(records::from_text<ContainerDeployStatus>(R"({"deployment_id":"x","status":"ready"})").error().message,
            "missing field `provider`");
  EXPECT_EQ(
      records::from_text<ContainerDeployResponse>(R"({"deployment_id":"x","status":"a","status":"b","container_url":"u"})")
          .error()
          .message,
      "duplicate field `status`");
  // Two positional elements against four fields.
  EXPECT_EQ(records::from_text<ContainerDeployStatus>(R"(["x","s"])").error().message,
            "invalid length 2, expected struct ContainerDeployStatus with 4 elements");
}

}  // namespace
