// The relay agent below the Python surface: the wire protocol (reader
// strictness and messages, exact writer bytes, strict base64), the local
// request built from a relayed one, the answer's headers, the backoff, the
// client instance id file and the cancellation token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <sys/stat.h>

#include "support/test_env.hpp"
#include "tunnels/cancellation.hpp"
#include "tunnels/client_instance_id.hpp"
#include "tunnels/relay_forward.hpp"
#include "tunnels/relay_protocol.hpp"
#include "tunnels/relay_supervisor.hpp"

namespace {

using namespace tunnels::relay;

// Each read here differs only in member order, surrounding white space or unknown members. The
// alternative is chosen by the "type" value alone, so std::get would throw and fail the test if a
// tag mapped to another message.
TEST(RelayProtocol, ReadsMessagesWhereverTheTagStands) {
  auto end = read_inbound(R"({"rid":"r1","type":"REQ_END"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<ReqEnd>(*end).rid, "r1");

  // Space, newline, carriage return and tab around the object are accepted. The unknown "extra"
  // member, with its nested array, object and null, is skipped without changing the result.
  auto extra = read_inbound(" \n{\"type\":\"REQ_END\",\"rid\":\"r1\",\"extra\":[1,2,{\"x\":null}]}\r\n\t ");
  ASSERT_TRUE(extra) << extra.error().display();
  EXPECT_EQ(std::get<ReqEnd>(*extra).rid, "r1");

  // An explicit null for an optional member such as "method" reads as absent, the same as leaving
  // it out, so all five optionals are empty.
  auto head = read_inbound(R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r1","method":null})");
  ASSERT_TRUE(head);
  const auto& h = std::get<ReqHeaders>(*head);
  EXPECT_EQ(h.lease_id, "L");
  EXPECT_FALSE(h.method || h.path || h.query || h.headers || h.deadline_ms);

  // Headers stay an ordered list of pairs, so the repeated name "a" gives two entries in arrival
  // order rather than one merged value.
  auto full = read_inbound(R"({"deadline_ms":5,"headers":[["a","1"],["a","2"]],"query":"q","path":"/p",)"
                           R"("method":"get","rid":"r","lease_id":"L","type":"REQ_HEADERS"})");
  ASSERT_TRUE(full);
  const auto& f = std::get<ReqHeaders>(*full);
  EXPECT_EQ(*f.method, "get");
  EXPECT_EQ(*f.path, "/p");
  EXPECT_EQ(*f.query, "q");
  // deadline_ms is compared with an unsigned literal, which matches the refusals below that turn
  // away negative and fractional numbers.
  EXPECT_EQ(*f.deadline_ms, 5u);
  EXPECT_EQ(*f.headers, (HeaderList{{"a", "1"}, {"a", "2"}}));

  // A missing chunk_b64 and a null chunk_b64 both give an empty optional, so a body frame that
  // carries no chunk still reads.
  for (const char* text : {R"({"type":"REQ_BODY","rid":"r1"})", R"({"type":"REQ_BODY","rid":"r1","chunk_b64":null})"}) {
    auto body = read_inbound(text);
    ASSERT_TRUE(body) << text;
    EXPECT_FALSE(std::get<ReqBody>(*body).chunk_b64) << text;
  }
  auto ack = read_inbound(R"({"type":"ATTACH_ACK","agent_id":"a"})");
  ASSERT_TRUE(ack);
  // agent_id is optional in ATTACH_ACK, hence the dereference.
  EXPECT_EQ(*std::get<AttachAck>(*ack).agent_id, "a");
  EXPECT_EQ(std::get<Cancel>(*read_inbound(R"({"type":"CANCEL","rid":"x"})")).rid, "x");
}

// Messages are compared as exact strings, position included. Errors found once the whole value is
// read point at its last character: {"rid":"r1"} is 12 characters long, so it reports column 12,
// its closing brace. Syntax errors point at the offending character instead.
TEST(RelayProtocol, RefusalsNameTheFirstProblemAndWhereReadingStopped) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Traced column: in the -1 case the closing brace after "-1" is character 65, and in the 1.5
  // case it is 66 because the number is one character longer. "trailing characters" reports 29,
  // the first brace after the 28-character object. The empty input reports column 0.
  const Case cases[] = {
      {R"({"rid":"r1"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"req_end","rid":"r1"})",
       "unknown variant `req_end`, expected one of `ATTACH_ACK`, `REQ_HEADERS`, `REQ_BODY`, `REQ_END`, `CANCEL` at line 1 "
       "column 29"},
      {R"({"type":"REQ_END"})", "missing field `rid` at line 1 column 18"},
      {R"({"type":"REQ_END","rid":7})", "invalid type: integer `7`, expected a string at line 1 column 26"},
      {R"({"type":"REQ_END","rid":null})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r1","deadline_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r1","deadline_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 66"},
      {R"({"type":"REQ_END","rid":"a"}{"type":"REQ_END","rid":"b"})", "trailing characters at line 1 column 29"},
      {R"({"type":"REQ_END","rid":"a","type":"CANCEL"})", "duplicate field `type` at line 1 column 44"},
      {R"({"type":"REQ_END","rid":"a","rid":"b"})", "duplicate field `rid` at line 1 column 38"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"("REQ_END")", "invalid type: string \"REQ_END\", expected internally tagged enum RelayInbound at line 1 column 9"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum RelayInbound at line 1 column 3"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[["a"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 65"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[["a",1]]})",
       "invalid type: integer `1`, expected a string at line 1 column 67"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":{"a":"1"}})",
       "invalid type: map, expected a sequence at line 1 column 67"},
      // The first bad pair decides; a pair's length before its parts' types.
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[["a","b"],["a",1,{}],["c",2]]})",
       "invalid length 3, expected a tuple of size 2 at line 1 column 88"},
      {R"({"headers":[["a",["b"]]],"type":"REQ_HEADERS","lease_id":"L","rid":"r"})",
       "invalid type: sequence, expected a string at line 1 column 71"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[{"a":["b"]}]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 71"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[null]})",
       "invalid type: null, expected a tuple of size 2 at line 1 column 64"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":"a: b"})",
       "invalid type: string \"a: b\", expected a sequence at line 1 column 64"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[["a",-1.5]]})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 70"},
      {R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[],"headers":null})",
       "duplicate field `headers` at line 1 column 75"},
      // Members that no message has are skipped unread, but not their syntax.
      {R"({"type":"REQ_END","rid":"r","x":[1,{"a":}]})", "expected value at line 1 column 41"},
      {"{\"type\":\"REQ_END\",\n\"rid\":", "EOF while parsing a value at line 2 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // ASSERT_FALSE stops the loop at the first case that is wrongly accepted. display() yields the
  // message followed by " at line L column C".
  for (const Case& c : cases) {
    auto r = read_inbound(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

// The optional last argument of read_inbound is a byte bound on the header list. Exceeding it
// drops the list but keeps the frame.
TEST(RelayProtocol, HeaderListsPastTheBoundAreMarkedNotKept) {
  // Each pair counts as "name: value" and a line end: 1 + 1 + 4 = 6 bytes.
  const std::string text = R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[["a","1"],["b","2"]]})";
  // Two pairs of 6 bytes each make 12. With a bound of 12 the list fits and is kept. With 11 it is
  // over by one byte, so headers is empty and headers_too_large is set, yet the read still
  // succeeds.
  for (const auto& [bound, kept] : {std::pair{std::size_t{12}, true}, std::pair{std::size_t{11}, false}}) {
    auto r = read_inbound(text, bound);
    ASSERT_TRUE(r) << r.error().display();
    const auto& h = std::get<ReqHeaders>(*r);
    EXPECT_EQ(h.headers_too_large, !kept) << bound;
    EXPECT_EQ(h.headers.has_value(), kept) << bound;
    if (kept) {
      EXPECT_EQ(*h.headers, (HeaderList{{"a", "1"}, {"b", "2"}}));
    }
  }
  // A bad pair after the bound is still a bad frame.
  auto bad = read_inbound(R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":[["a","1"],["b"]]})", 3);
  ASSERT_FALSE(bad);
  // error().message holds the bare text, without the position that display() appends.
  EXPECT_EQ(bad.error().message, "invalid length 1, expected a tuple of size 2");
  // Null is no list; a header list where no message has one is skipped
  // whatever it holds.
  auto none = read_inbound(R"({"type":"REQ_HEADERS","lease_id":"L","rid":"r","headers":null})", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::get<ReqHeaders>(*none).headers || std::get<ReqHeaders>(*none).headers_too_large);
  // A bound of 0 plays no part here, because REQ_END has no header list and its malformed one is
  // never checked.
  auto end = read_inbound(R"({"headers":[["a"],7],"type":"REQ_END","rid":"r"})", 0);
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(std::get<ReqEnd>(*end).rid, "r");
}

// The writer's output is compared byte for byte: "type" comes first, then the remaining members in
// a fixed order, with no spaces.
TEST(RelayProtocol, WritesCompactMessagesInTheirFixedOrder) {
  auto end = write_outbound(RespEnd{"L1", "r1"});
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, R"({"type":"RESP_END","lease_id":"L1","rid":"r1"})");

  // The capabilities block, with a 65536-byte chunk limit and streaming and cancel both true, is
  // added by the writer. Only max_inflight (16) comes from the Attach value.
  auto attach = write_outbound(Attach{"client-0123456789abcdef", "L", "127.0.0.1", 8000, 16});
  ASSERT_TRUE(attach);
  EXPECT_EQ(*attach,
            R"({"type":"ATTACH","agent_id":"client-0123456789abcdef","leases":[{"lease_id":"L","local_target":)"
            R"({"host":"127.0.0.1","port":8000}}],"capabilities":{"max_body_chunk_bytes":65536,"max_inflight":16,)"
            R"("streaming":true,"supports_cancel":true}})");

  auto head = write_outbound(RespHeaders{"L", "r\"1", 204, {{"a\\b", "x\ty\x01\x7f"}, {"\xc3\xa9", ""}}});
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "{\"type\":\"RESP_HEADERS\",\"lease_id\":\"L\",\"rid\":\"r\\\"1\",\"status\":204,\"headers\":"
                   "[[\"a\\\\b\",\"x\\ty\\u0001\x7f\"],[\"\xc3\xa9\",\"\"]]}");

  // The length argument keeps the leading NUL byte. Six bytes encode to exactly eight base64
  // characters, so no padding appears, and eof is written as false.
  const std::string bytes("\x00\xff\x10 ab", 6);
  auto body = write_outbound(RespBody{"L", "r", bytes});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"type":"RESP_BODY","lease_id":"L","rid":"r","chunk_b64":"AP8QIGFi","eof":false})");

  // The newline in the message is escaped as \n, and the slash is left as it is.
  auto error = write_outbound(RespError{"L", "r", "LOCAL_CONNECT_FAILED", "refused\n/"});
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, R"({"type":"RESP_ERROR","lease_id":"L","rid":"r","code":"LOCAL_CONNECT_FAILED","message":"refused\n/"})");

  // The writer checks UTF-8 before emitting anything. It fails with a plain string naming the
  // member instead of producing a frame.
  auto bad = write_outbound(RespEnd{"L", "\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "member `rid` is not valid UTF-8");
}

// decode_chunk returns an optional that is empty on refusal. It refuses set trailing bits
// ("QR=="), short or missing padding, white space, the URL-safe alphabet, data after the padding
// and non-ASCII bytes.
TEST(RelayProtocol, ChunksAreCanonicalPaddedStandardBase64) {
  EXPECT_EQ(decode_chunk("QQ=="), "A");
  EXPECT_EQ(decode_chunk(""), "");
  EXPECT_EQ(decode_chunk("+/8="), std::string("\xfb\xff", 2));
  for (const char* bad : {"QR==", "QQ=", "QQ", "Q Q==", "QQ==\n", "-_8=", "QQ==QQ==", "\xc3\x80QQ="}) {
    EXPECT_FALSE(decode_chunk(bad)) << bad;
  }
}

// The URL is built from the given host and port plus the relayed path. "?query" is added only when
// the query is non-empty.
TEST(RelayForward, LocalRequestStaysOnTheConfiguredHost) {
  RequestContext ctx;
  ctx.lease_id = "L";
  ctx.rid = "r";
  ctx.path = "/items";
  ctx.query = "a=1&b=2";
  auto r = build_local_request(ctx, "127.0.0.1", 8000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://127.0.0.1:8000/items?a=1&b=2");
  ctx.query.clear();
  EXPECT_EQ(build_local_request(ctx, "127.0.0.1", 8000)->url, "http://127.0.0.1:8000/items");
  ctx.path = "/a?b";
  ctx.query = "c=1";
  // The path is not split at '?': "/a?b" stays whole, and the query is appended after a second
  // '?'.
  EXPECT_EQ(build_local_request(ctx, "h", 1)->url, "http://h:1/a?b?c=1");
  // Hosts are inserted as they are: an IPv6 address without brackets makes
  // a URL that the HTTP engine refuses.
  ctx.query.clear();
  EXPECT_EQ(build_local_request(ctx, "::1", 80)->url, "http://::1:80/a?b");

  // Each of these is refused: an empty path, a path not starting with '/', '#', spaces, control
  // bytes including 0x7f in the path or query, and CR LF in the query.
  for (auto [path, query] : {std::pair{"", ""}, std::pair{"items", ""}, std::pair{"@evil.example/", ""},
                             std::pair{"/a#frag", ""}, std::pair{"/a b", ""}, std::pair{"/a\tb", ""},
                             std::pair{"/a\x01", ""}, std::pair{"/a\x7f", ""}, std::pair{"/a", "x=1#y"},
                             std::pair{"/a", "x=1 y"}, std::pair{"/a", "x\r\nHost: evil"}}) {
    ctx.path = path;
    ctx.query = query;
    EXPECT_FALSE(build_local_request(ctx, "127.0.0.1", 8000)) << path << " ? " << query;
  }
}

TEST(RelayForward, MethodsHeadersAndBody) {
  RequestContext ctx;
  ctx.lease_id = "L";
  ctx.rid = "r";
  // Methods are kept in the case they were given, and unknown tokens such as BREW pass. An empty
  // method or one containing a space falls back to GET.
  for (auto [given, sent] : {std::pair{"PATCH", "PATCH"}, std::pair{"get", "get"}, std::pair{"", "GET"},
                             std::pair{"G T", "GET"}, std::pair{"BREW", "BREW"}}) {
    ctx.method = given;
    EXPECT_EQ(build_local_request(ctx, "h", 1)->method, sent) << given;
  }
  ctx.method = "POST";
  // The expected list shows what is dropped: Connection and the names it lists (X-Hop), TE,
  // Transfer-Encoding in any case, Keep-Alive, Upgrade, Proxy-Authorization, Content-Length, a
  // value containing a newline and a name containing a space. Names are lowercased, only the later
  // of the two x-case values survives, and Host is passed on.
  ctx.headers = {{"Connection", "close, X-Hop"}, {"x-hop", "listed"}, {"TE", "trailers"}, {"tRaNsFeR-EnCoDiNg", "chunked"},
                 {"Keep-Alive", "5"},     {"Upgrade", "h2c"},  {"Proxy-Authorization", "x"},
                 {"Host", "public.example"}, {"Content-Length", "999"}, {"X-Bad", "a\nb"},
                 {"Bad Name", "v"},       {"X-Case", "upper"}, {"x-case", "lower"},
                 {"X-Forwarded-Proto", "http"}, {"Accept-Encoding", "gzip"}, {"X-Utf8", "\xc3\xa9"}};
  ctx.body = "payload";
  auto r = build_local_request(ctx, "h", 1);
  ASSERT_TRUE(r);
  // Sorting a copy keeps the check independent of the order in which the header container
  // iterates.
  std::vector<std::pair<std::string, std::string>> seen(r->headers.begin(), r->headers.end());
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept-encoding", "gzip"}, {"host", "public.example"}, {"x-case", "lower"},
      {"x-forwarded-proto", "http"}, {"x-orvantunnel-lease-id", "L"}, {"x-orvantunnel-request-id", "r"},
      {"x-utf8", "\xc3\xa9"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::get<std::string>(r->body), "payload");

  // A body the relay announced but that came empty is sent as empty (with
  // its true length); no announcement and no bytes, no body.
  ctx.body.clear();
  // ctx.headers still holds the announcing headers here, so the empty body stays a string.
  EXPECT_TRUE(std::holds_alternative<std::string>(build_local_request(ctx, "h", 1)->body));
  ctx.headers.clear();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(build_local_request(ctx, "h", 1)->body));
  ctx.rid = "bad\nid";
  // A request id containing a newline still builds a request, but without the request-id header.
  EXPECT_FALSE(build_local_request(ctx, "h", 1)->headers.contains("x-orvantunnel-request-id"));
}

// relayed_headers lowercases names and places every value of a name at that name's first position,
// so "a"="3" comes before "b". A value with non-ASCII bytes becomes empty, a tab in a value is
// kept, and Connection is not filtered in this direction.
TEST(RelayForward, AnswerHeadersAreGroupedByFirstOccurrence) {
  http_engine::HeaderMap h;
  h.add("A", "1");
  h.add("b", "2");
  h.add("a", "3");
  h.add("Set-Cookie", "x=1");
  h.add("set-cookie", "y=2");
  h.add("X-High", "caf\xc3\xa9");
  h.add("X-Tab", "a\tb");
  h.add("Connection", "keep-alive");
  // Names that are no HTTP token drop their pair: raw high bytes, UTF-8
  // letters, separators, white space.
  for (const char* name : {"\xff", "X-\xff" "Bad", "caf\xc3\xa9", "X(y)", "Bad Name", "a/b", "\x01"}) h.add(name, "v");
  // X-Last, added after the refused names, is still relayed, so a bad name drops only its own
  // pair.
  h.add("X-Last", "kept");
  EXPECT_EQ(relayed_headers(h), (HeaderList{{"a", "1"},
                                            {"a", "3"},
                                            {"b", "2"},
                                            {"set-cookie", "x=1"},
                                            {"set-cookie", "y=2"},
                                            {"x-high", ""},
                                            {"x-tab", "a\tb"},
                                            {"connection", "keep-alive"},
                                            {"x-last", "kept"}}));
}

// answer_head returns the frame text, or nullopt, plus final. When final is true, nothing more may
// be sent for this rid.
TEST(RelayForward, AHeadThatCannotBeWrittenBecomesTheOneError) {
  RequestContext ctx;
  ctx.lease_id = "L";
  ctx.rid = "r";
  struct Case {
    const char* rid;
    HeaderList headers;
    std::optional<std::string> text;
    bool final;
  };
  const Case cases[] = {
      {"r", {{"a", "1"}}, R"({"type":"RESP_HEADERS","lease_id":"L","rid":"r","status":200,"headers":[["a","1"]]})",
       false},
      {"r", {{"a", "1"}, {"\xff", "v"}},
       R"({"type":"RESP_ERROR","lease_id":"L","rid":"r","code":"LOCAL_BAD_RESPONSE",)"
       R"("message":"serialize error: member `headers` is not valid UTF-8"})",
       true},
      {"r", {{"a", "caf\xe9"}},
       R"({"type":"RESP_ERROR","lease_id":"L","rid":"r","code":"LOCAL_BAD_RESPONSE",)"
       R"("message":"serialize error: member `headers` is not valid UTF-8"})",
       true},
      // Not even the error can be written: nothing is sent, and nothing
      // may follow either.
      {"\xff", {{"a", "1"}}, std::nullopt, true},
  };
  // All cases share ctx and status 200, and only rid and the headers change.
  for (const Case& c : cases) {
    ctx.rid = c.rid;
    const AnswerHead head = answer_head(ctx, 200, c.headers);
    EXPECT_EQ(head.text, c.text) << c.rid;
    EXPECT_EQ(head.final, c.final) << c.rid;
  }
}

// next_backoff doubles the wait and caps it: 250, 500, 1000, 2000 and 4000 ms. The next step would
// be 8000, so it is clamped to 5000 and stays there.
TEST(RelaySupervisor, BackoffDoublesUpToFiveSeconds) {
  std::vector<long> waits;
  auto b = kInitialBackoff;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(static_cast<long>(b.count()));
    b = next_backoff(b);
  }
  EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 4000, 5000, 5000, 5000}));
}

// The registration that leaves scope detaches, so its +100 never runs. A cancel from another
// thread followed by a second cancel runs the kept callback only once. A registration made after
// cancellation runs at once inside on_cancel, bringing the count to 11.
TEST(RelayCancellation, CallbacksRunOnceAndRegistrationsDetach) {
  tunnels::CancellationToken token;
  std::atomic<int> calls{0};
  auto kept = token.on_cancel([&] { ++calls; });
  {
    auto dropped = token.on_cancel([&] { calls += 100; });
  }
  std::thread other([&] { token.cancel(); });
  other.join();
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(calls.load(), 1);
  auto late = token.on_cancel([&] { calls += 10; });
  EXPECT_EQ(calls.load(), 11);
}

// Members are built in declaration order, so home exists before env points HOME at its path. The
// id file is therefore resolved under the temporary directory.
class ClientInstanceId : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::ScopedEnv env{"HOME", home.path().string()};
  std::string file() const { return (home.path() / ".orvan" / "client_instance_id").string(); }
  // store creates the directory first and writes the content as raw bytes, without adding a
  // newline.
  void store(const std::string& content) {
    std::filesystem::create_directories(home.path() / ".orvan");
    std::ofstream(file(), std::ios::binary) << content;
  }
  // stored returns the file's exact bytes, so any trailing newline or spaces would show up in
  // comparisons.
  std::string stored() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A new id is "client-" followed by 16 lowercase hex digits, 7 + 16 = 23 characters. It is written
// to the file with nothing around it, and the second call returns the stored id.
TEST_F(ClientInstanceId, NewIdsAreStoredAndKept) {
  const std::string id = tunnels::get_client_instance_id();
  ASSERT_EQ(id.size(), 23u);
  EXPECT_EQ(id.rfind("client-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(stored(), id);
  EXPECT_EQ(tunnels::get_client_instance_id(), id);
}

// Surrounding white space is trimmed when the file is read, and the file itself is left untouched.
// Eight characters are enough, and longer ids are accepted. Seven characters are refused, so a
// fresh id is made and overwrites the file.
TEST_F(ClientInstanceId, StoredIdsCountFromEightBytes) {
  store("  12345678 \n");
  EXPECT_EQ(tunnels::get_client_instance_id(), "12345678");
  EXPECT_EQ(stored(), "  12345678 \n");  // used as it is, not rewritten
  store("client-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(tunnels::get_client_instance_id(), "client-0123456789abcdef0123456789abcdef");
  store("1234567");
  const std::string fresh = tunnels::get_client_instance_id();
  EXPECT_NE(fresh, "1234567");
  EXPECT_EQ(stored(), fresh);
}

TEST_F(ClientInstanceId, AFifoInItsPlaceIsNeitherReadNorWritten) {
  // Opened blocking, a FIFO without a writer (or reader) would hold the
  // attach for good; it is refused unread and unwritten, and each attach
  // gets a fresh id.
  std::filesystem::create_directories(home.path() / ".orvan");
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // The promise lives in a shared_ptr because the thread is detached. If the wait below times out,
  // the thread can outlive this test's frame and still needs the promise.
  auto pending = std::make_shared<std::promise<std::string>>();
  auto got = pending->get_future();
  std::thread([pending] { pending->set_value(tunnels::get_client_instance_id()); }).detach();
  // The ten-second limit turns a call that blocks on the FIFO into a test failure instead of a
  // hang.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the id's file held the caller";
  const std::string id = got.get();
  EXPECT_EQ(id.rfind("client-", 0), 0u);
  EXPECT_EQ(id.size(), 23u);
  // The reader also returns nullopt for the FIFO, so the id above cannot have come from the file.
  EXPECT_EQ(tunnels::read_stored_client_instance_id(file()), std::nullopt);
}

TEST_F(ClientInstanceId, AnUnusableDirectoryStillGivesAnId) {
  // ".orvan" is a file: nothing can be stored, each attach gets a new id.
  std::ofstream(home.path() / ".orvan") << "not a directory";
  // Both ids are fresh because neither can be stored. That they differ shows no id is reused from
  // memory between calls.
  const std::string a = tunnels::get_client_instance_id();
  const std::string b = tunnels::get_client_instance_id();
  EXPECT_EQ(a.size(), 23u);
  EXPECT_NE(a, b);
}

}  // namespace
