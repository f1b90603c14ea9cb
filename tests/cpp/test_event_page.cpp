// Reading a page of job events into CoreEvents and the next cursor.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "event_page.hpp"
#include "json_text.hpp"
#include "records.hpp"

namespace {

using nlohmann::json;

json parse(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v) ADD_FAILURE() << v.error().display();
  return v ? std::move(v).value() : json();
}

std::string page_text(std::string_view body, std::optional<std::int64_t> since = std::nullopt) {
  return records::to_text(events::normalize_page(parse(body), since));
}

TEST(EventPage, FindsTheEventListWhereverTheBodyKeepsIt) {
  EXPECT_EQ(page_text(R"([{"seq":1}])"),
            R"({"events":[{"seq":1,"type":"unknown","message":null,"data_json":{"seq":1},"ts":null}],)"
            R"("next_seq":2,"has_more":null})");
  EXPECT_EQ(page_text(R"({"events":"no","data":[{"data":null}]})"),
            R"({"events":[{"seq":-1,"type":"unknown","message":null,"data_json":null,"ts":null}],)"
            R"("next_seq":null,"has_more":null})");
  for (const char* nothing : {R"("text")", "5", "null", R"({"events":{}})"}) {
    EXPECT_EQ(page_text(nothing), R"({"events":[],"next_seq":null,"has_more":null})") << nothing;
  }
}

TEST(EventPage, EachFieldHasItsOwnFallbacks) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"({"sequence":5,"event_type":"job.started","created_at":"2024-01-01T00:00:00Z"})",
       R"({"seq":5,"type":"job.started","message":null,"data_json":{"created_at":"2024-01-01T00:00:00Z",)"
       R"("event_type":"job.started","sequence":5},"ts":"2024-01-01T00:00:00Z"})"},
      {R"({"seq":"7","sequence":8,"data":1})", R"({"seq":8,"type":"unknown","message":null,"data_json":1,"ts":null})"},
      {R"({"seq":7.0,"data":1})", R"({"seq":-1,"type":"unknown","message":null,"data_json":1,"ts":null})"},
      {R"({"seq":-3,"data":1})", R"({"seq":-3,"type":"unknown","message":null,"data_json":1,"ts":null})"},
      {R"({"seq":9223372036854775808,"data":1})",
       R"({"seq":-1,"type":"unknown","message":null,"data_json":1,"ts":null})"},
      {R"({"type":5,"event_type":"job.failed","message":"m","ts":1,"timestamp":"t","data":{}})",
       R"({"seq":-1,"type":"job.failed","message":"m","data_json":{},"ts":"t"})"},
      {R"({})", R"({"seq":-1,"type":"unknown","message":null,"data_json":{},"ts":null})"},
      {R"("bare")", R"({"seq":-1,"type":"unknown","message":null,"data_json":"bare","ts":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::to_text(events::to_core_event(parse(c.raw))), c.want) << c.raw;
    // The copying and the moving reader agree.
    EXPECT_EQ(records::to_text(events::to_core_event(json(parse(c.raw)))), c.want) << c.raw;
  }
}

TEST(EventPage, SinceSeqFilterAndCursor) {
  const char* body = R"({"events":[{"seq":9},{"seq":10},{"seq":11},{"data":0}],"has_more":true})";
  auto page = events::normalize_page(parse(body), 10);
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0].seq, 11);
  EXPECT_EQ(page.events[1].seq, -1);
  EXPECT_EQ(page.next_seq, 12);
  EXPECT_EQ(page.has_more, true);

  EXPECT_EQ(events::normalize_page(parse(R"({"events":[{"seq":50}],"next_seq":42})"), std::nullopt).next_seq, 42);
  EXPECT_FALSE(events::normalize_page(parse(R"([{"seq":3}])"), 5).next_seq);  // everything filtered out
  EXPECT_FALSE(events::normalize_page(parse(R"({"events":[],"has_more":"true"})"), std::nullopt).has_more);
  // A negative since_seq removes nothing numbered.
  EXPECT_EQ(events::normalize_page(parse(R"([{"seq":0},{"seq":1}])"), -5).events.size(), 2u);
  // The cursor saturates instead of wrapping past the largest sequence number.
  EXPECT_EQ(events::normalize_page(parse(R"([{"seq":9223372036854775807}])"), std::nullopt).next_seq,
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
