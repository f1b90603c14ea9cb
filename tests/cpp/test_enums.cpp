#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "data/enum_values.hpp"
#include "data/enums.hpp"
#include "json_text.hpp"
#include "records.hpp"

using records::Json;

namespace {

Json J(std::string_view text) { return *json_text::parse(text); }

template <class E>
void check_round_trips(std::size_t expected_members) {
  const auto& d = enum_desc(E{});
  ASSERT_EQ(d.wire.size(), expected_members) << d.name;
  for (std::size_t i = 0; i < d.wire.size(); ++i) {
    const E member = static_cast<E>(i);
    const std::string wire(d.wire[i]);
    EXPECT_EQ(data::to_wire(member), wire);
    EXPECT_EQ(records::to_json(member), Json(wire));
    EXPECT_EQ(records::to_text(member), "\"" + wire + "\"");
    EXPECT_EQ(data::from_wire<E>(wire), member);
    for (const Json& form : {Json(wire), Json::object({{wire, nullptr}})}) {
      auto r = records::from_json<E>(form);
      ASSERT_TRUE(r.ok()) << wire;
      EXPECT_EQ(*r, member) << wire;
    }
    auto t = records::from_text<E>(records::to_text(member));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, member);
  }
}

TEST(DataEnums, EveryMemberRoundTrips) {
  check_round_trips<data::ObjectiveDirection>(2);
  check_round_trips<data::RewardType>(8);
  check_round_trips<data::RewardScope>(2);
  check_round_trips<data::ObjectiveKey>(5);
  check_round_trips<data::RewardSource>(7);
  check_round_trips<data::SuccessStatus>(6);
  check_round_trips<data::ApplicationStatus>(4);
  check_round_trips<data::ApplicationErrorType>(8);
  EXPECT_EQ(data::to_wire(data::RewardType::UNIQUE_ACHIEVEMENT_DELTA), "unique_achievement_delta");
  EXPECT_EQ(data::to_wire(data::ApplicationErrorType::PATH_TRAVERSAL), "path_traversal");
  EXPECT_EQ(data::to_wire(data::SuccessStatus::APPLY_FAILED), "apply_failed");
  // read by the enumeration, not by the value table (which lists fewer keys)
  EXPECT_EQ(*records::from_json<data::ObjectiveKey>(Json("tokens_total")), data::ObjectiveKey::TOKENS_TOTAL);
}

template <class E>
std::string read_error(const Json& v) {
  auto r = records::from_json<E>(v);
  return r.ok() ? "<ok>" : r.error().message;
}

TEST(DataEnums, ReaderMessages) {
  using data::ObjectiveDirection;
  using data::RewardScope;
  using data::RewardType;
  struct Case {
    std::string (*read)(const Json&);
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {&read_error<ObjectiveDirection>, R"("Maximize")",
       "unknown variant `Maximize`, expected `maximize` or `minimize`"},
      {&read_error<ObjectiveDirection>, R"(" maximize")",
       "unknown variant ` maximize`, expected `maximize` or `minimize`"},
      {&read_error<RewardScope>, R"("global")", "unknown variant `global`, expected `event` or `outcome`"},
      {&read_error<RewardType>, R"("dense")",
       "unknown variant `dense`, expected one of `shaped`, `sparse`, `penalty`, `evaluator`, `human`, "
       "`achievement`, `achievement_delta`, `unique_achievement_delta`"},
      {&read_error<data::ApplicationStatus>, R"({"done": null})",
       "unknown variant `done`, expected one of `applied`, `partial`, `failed`, `skipped`"},
      {&read_error<RewardScope>, R"({"outcome": null})", "<ok>"},
      {&read_error<RewardScope>, R"({"outcome": 1})", "invalid type: integer `1`, expected unit"},
      {&read_error<RewardScope>, R"({"outcome": {}})", "invalid type: map, expected unit"},
      {&read_error<RewardScope>, R"({"event": null, "outcome": null})",
       "invalid value: map, expected map with a single key"},
      {&read_error<RewardScope>, R"({})", "invalid value: map, expected map with a single key"},
      {&read_error<RewardScope>, R"(null)", "invalid type: null, expected string or map"},
      {&read_error<RewardScope>, R"(0)", "invalid type: integer `0`, expected string or map"},
      {&read_error<RewardScope>, R"(true)", "invalid type: boolean `true`, expected string or map"},
      {&read_error<RewardScope>, R"(["event"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(J(c.input)), c.message) << c.input;
}

TEST(DataEnumValues, BuiltInDocument) {
  EXPECT_EQ(enum_values::kDataEnumValuesText.size(), 2394u);
  const Json v = enum_values::data_enum_values();
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 18u);
  std::vector<std::string> names;
  for (const auto& [k, _] : v.items()) names.push_back(k);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "AdaptiveBatchLevel");
  EXPECT_EQ(names.back(), "VerifierMode");
  std::size_t members = 0;
  for (const auto& [_, table] : v.items()) members += table.size();
  EXPECT_EQ(members, 71u);
  EXPECT_EQ(v["AdaptiveCurriculumLevel"]["MODERATE"], "MODERATE");
  EXPECT_EQ(v["OrvanModelName"], J(R"({"ORVAN_MEDIUM": "orvan-medium", "ORVAN_SMALL": "orvan-small"})"));
  EXPECT_EQ(v["InferenceMode"], J(R"({"ORVAN_HOSTED": "orvan_hosted"})"));
  EXPECT_EQ(v["ObjectiveKey"], J(R"({"COST_USD": "cost_usd", "LATENCY_MS": "latency_ms", "REWARD": "reward"})"));
  EXPECT_EQ(v["RewardSource"].size(), 3u);
  EXPECT_EQ(v["TrainingType"]["GRAPH_EVOLVE"], "graph_evolve");
  // the text is the pretty form of its own value, plus a final line feed
  EXPECT_EQ(json_text::dump_pretty(v) + "\n", enum_values::kDataEnumValuesText);
}

TEST(DataEnumValues, CopiesAreIndependentAndFirstUseIsShared) {
  std::vector<Json> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = enum_values::data_enum_values(); });
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, seen[0]);
  Json mine = enum_values::data_enum_values();
  mine.erase("JobType");
  mine["GraphType"]["POLICY"] = "changed";
  const Json next = enum_values::data_enum_values();
  EXPECT_EQ(next.size(), 18u);
  EXPECT_EQ(next["GraphType"]["POLICY"], "policy");
}

}  // namespace
