// The server-sent-events decoder: the event-stream rules, pieces split
// anywhere, and its two failures.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sse_decoder.hpp"

namespace {

using namespace std::string_literals;
using sse::DecodedItem;
using sse::DecodeError;
using sse::SseEvent;

// Feeds the bytes in pieces split at the given absolute offsets, which must ascend, then calls
// finish. The result is every item from all the calls. Without cuts the whole input is one piece.
std::vector<DecodedItem> decode(std::string_view bytes, const std::vector<std::size_t>& cuts = {},
                                std::size_t limit = sse::kMaxEventBytes) {
  sse::Decoder d(limit);
  std::vector<DecodedItem> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    d.feed(bytes.substr(from, cut - from), out);
    from = cut;
  }
  d.feed(bytes.substr(from), out);
  d.finish(out);
  return out;
}

// An expected event with the default type "message", an empty id and no retry unless given.
SseEvent ev(std::string data, std::string event = "message", std::string id = "",
            std::optional<long> retry = std::nullopt) {
  SseEvent e{std::move(event), std::move(data), std::move(id), std::nullopt};
  if (retry) e.retry = std::chrono::milliseconds(*retry);
  return e;
}

// Renders items as one line of text, so a failed comparison prints both lists readably. Retry
// shows in milliseconds or as "-".
std::string show(const std::vector<DecodedItem>& items) {
  std::string out;
  for (const auto& i : items) {
    if (const auto* e = std::get_if<SseEvent>(&i)) {
      out += "[" + e->event + "|" + e->data + "|" + e->id + "|" +
             (e->retry ? std::to_string(e->retry->count()) : "-") + "]";
    } else {
      out += "<error " + std::get<DecodeError>(i).text + ">";
    }
  }
  return out;
}

// One space after the colon is dropped and CR, LF and CRLF all end a line. Several data lines join
// with "\n", and a bare "data" adds an empty line. The id carries over to later events, an id
// containing NUL is ignored, and a retry with any non-digit is ignored.
TEST(SseDecoder, FollowsTheEventStreamRules) {
  const struct {
    std::string bytes;
    std::vector<DecodedItem> want;
  } cases[] = {
      {"data: a\n\n", {ev("a")}},
      {"data: a\r\n\r\n", {ev("a")}},
      {"data: a\r\r", {ev("a")}},
      {"data: one\ndata:two\ndata\n\n", {ev("one\ntwo\n")}},
      {"data:  two spaces\n\n", {ev(" two spaces")}},
      {": comment\ndata: x\n: another\n\n", {ev("x")}},
      {"event: progress\nid: 7\nretry: 1500\ndata: {}\n\n", {ev("{}", "progress", "7", 1500)}},
      {"id: 1\ndata: a\n\ndata: b\n\n", {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s, {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"retry: 15x\ndata: a\n\nretry: +5\ndata: b\n\n", {ev("a"), ev("b")}},
      {"data:\n\n", {ev("")}},
      {"event: only\n\nid: 3\n\nretry: 9\n\n", {}},  // no data: nothing is dispatched
      {"event: e\n\ndata: x\n\n", {ev("x")}},          // the event name does not carry over
      {"\xEF\xBB\xBF" "data: bom\n\n", {ev("bom")}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\ndata: y\n\n", {ev("y")}},  // only one mark is dropped
      {"data: unterminated\n", {}},
      {"data: no line end", {}},
      {"field without colon\ndata: x\nunknown: y\n\n", {ev("x")}},
      {"data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n", {ev("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decode(c.bytes)), show(c.want)) << c.bytes;
  }
}

// The decoder's state has to carry across feed boundaries, including between CR and LF and inside
// multi-byte sequences. The items must then match the undivided input.
TEST(SseDecoder, AnySplitGivesTheSameItems) {
  const std::string corpus =
      "\xEF\xBB\xBF" "data: first\r\n\r\nevent: e\rdata: \xE2\x82\xAC\r\rid: 9\ndata: {\"k\": [1, 2]}\n"
      "data: second line\n\n: keep-alive\n\nretry: 250\ndata: \xF0\x9F\x98\x80\r\n\r\ndata: last\n\n";
  const auto whole = decode(corpus);
  ASSERT_EQ(show(whole), "[message|first||-][e|\xE2\x82\xAC||-][message|{\"k\": [1, 2]}\nsecond line|9|-]"
                         "[message|\xF0\x9F\x98\x80|9|250][message|last|9|-]");
  // Every single cut point, including 0 and the end, which give an empty piece.
  for (std::size_t cut = 0; cut <= corpus.size(); ++cut) {
    ASSERT_EQ(show(decode(corpus, {cut})), show(whole)) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  // Cuts at every byte, so each feed gets exactly one byte.
  for (std::size_t i = 1; i < corpus.size(); ++i) every.push_back(i);
  EXPECT_EQ(show(decode(corpus, every)), show(whole));

  // Random byte strings over the characters that matter.
  std::mt19937 rng(7);
  // The atoms include lone CR and LF, partial UTF-8 sequences, a byte-order mark and NUL, so cuts
  // land between the bytes that matter.
  const std::string atoms[] = {"data", "event", "id", "retry", ":", " ", "\r", "\n", "\r\n", "x", "5",
                               "\xC3\xA9", "\xC3", "\xA9", "\xFF", "\xEF\xBB\xBF", "\0"s};
  // The fixed seed makes the 3000 rounds the same on every run.
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (int n = static_cast<int>(rng() % 30); n > 0; --n) bytes += atoms[rng() % std::size(atoms)];
    const auto expected = decode(bytes);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      // Compares the items themselves, not their rendering, so DecodedItem needs equality.
      ASSERT_EQ(decode(bytes, {cut}), expected) << "cut at " << cut << " of round " << round;
    }
  }
}

TEST(SseDecoder, InvalidUtf8IsReportedOnceAndItsEventDropped) {
  const auto items = decode("data: ok\n\ndata: bad \xFF here\ndata: more \xFE\n\ndata: after\n\n");
  // Offsets count from the start of the stream: "data: ok\n\n" is 10 bytes and "data: bad " 10
  // more, so the bad byte is byte 20. The later bad byte in the same event adds no second error.
  EXPECT_EQ(show(items), "[message|ok||-]<error invalid utf-8 sequence at byte 20>[message|after||-]");
  ASSERT_EQ(std::get<DecodeError>(items[1]).kind, DecodeError::Kind::Utf8);

  // A character cut short by a line end, and one cut short by the end.
  EXPECT_EQ(show(decode("data: \xE2\x82\n\ndata: y\n\n")), "<error invalid utf-8 sequence at byte 8>[message|y||-]");
  // The first event is 9 bytes, so the cut-short character starts at 15 and the stream ends at
  // byte 17. finish reports it.
  EXPECT_EQ(show(decode("data: y\n\ndata: \xE2\x82")), "[message|y||-]<error incomplete utf-8 byte sequence at byte 17>");
  // Overlong forms and surrogates are not UTF-8.
  EXPECT_EQ(decode("data: \xC0\xAF\n\n").size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DecodeError>(decode("data: \xED\xA0\x80\n\n").at(0)));
}

TEST(SseDecoder, EventsBeyondTheLimitAreRefused) {
  const std::string big(100, 'x');
  // With a 64-byte limit the 100-byte event is refused, and decoding resumes with the next event.
  const auto items = decode("data: " + big + "\n\ndata: small\n\n", {}, 64);
  EXPECT_EQ(show(items), "<error event larger than 64 bytes>[message|small||-]");
  EXPECT_EQ(std::get<DecodeError>(items[0]).kind, DecodeError::Kind::Parse);
  // A line that never ends is not kept either, however it arrives.
  std::vector<std::size_t> cuts;
  // Cuts every 10 bytes deliver the 2000-byte line in pieces. The limit is counted across pieces,
  // not only on a finished line.
  for (std::size_t i = 10; i < 1000; i += 10) cuts.push_back(i);
  EXPECT_EQ(show(decode("data: " + std::string(2000, 'y') + "\n\ndata: z\n\n", cuts, 64)),
            "<error event larger than 64 bytes>[message|z||-]");
  // Many data lines add up.
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "data: 0123456789\n";
  // Twenty lines of 10 data bytes make 200 bytes for one event, over 64, giving a single error.
  EXPECT_EQ(show(decode(lines + "\n", {}, 64)), "<error event larger than 64 bytes>");
}

}  // namespace
