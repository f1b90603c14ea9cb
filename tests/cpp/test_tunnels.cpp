// Tunnel pieces below the Python surface: records and dates, the output
// ring, the port helpers' pid filter, the connector's retries, replacements
// and exits with a scripted tunnel client, and the gateway's bounds and
// forwarding against a scripted app.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <string>
#include <thread>

#include "records.hpp"
#include "support/io_runner.hpp"
#include "support/scripted_server.hpp"
#include "support/test_env.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/ports.hpp"
#include "tunnels/process.hpp"
#include "tunnels/provision.hpp"
#include "tunnels/types.hpp"
#include "utc_time.hpp"

namespace {

TEST(TunnelRecords, DatesAreWrittenInUtcWithTheShortestExactFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"2024-01-01T12:00:00Z", "2024-01-01T12:00:00Z"},
                        Case{"2024-01-01T12:00:01.5Z", "2024-01-01T12:00:01.500Z"},
                        Case{"2024-01-01 14:00:00.000001+02:00", "2024-01-01T12:00:00.000001Z"},
                        Case{"2024-01-01t00:30:00.123456789 utc", "2024-01-01T00:30:00.123456789Z"},
                        Case{"1999-12-31T23:00:00-0130", "2000-01-01T00:30:00Z"}}) {
    auto t = utc_time::parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error();
    EXPECT_EQ(utc_time::format(*t), c.out);
  }
  for (auto [in, message] : {std::pair{"2024-01-01T12:00:00", "premature end of input"},
                             std::pair{"2024-13-01T12:00:00Z", "input is out of range"},
                             std::pair{"2023-02-29T12:00:00Z", "no possible date and time matching input"},
                             std::pair{"2024-01-01T12:00:00Zx", "trailing input"},
                             std::pair{"2024-01-01X12:00:00Z", "input contains invalid characters"}}) {
    auto t = utc_time::parse(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error(), message);
  }
}

TEST(TunnelRecords, ReadersReportTheFirstProblem) {
  using records::from_json;
  using Json = records::Json;
  EXPECT_EQ(from_json<tunnels::ConnectorStatus>(Json{{"state", "connected"}})->pid, std::nullopt);
  EXPECT_EQ(from_json<tunnels::TunnelHandle>(Json::array({"u", "h", 1, nullptr, nullptr, nullptr, "localhost"}))
                .error()
                .message,
            "invalid length 7, expected struct TunnelHandle with 8 elements");
  EXPECT_EQ(from_json<tunnels::GatewayStatus>(Json::parse(R"({"state":"running","port":1,"routes":[["/p","h",70000]]})"))
                .error()
                .message,
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(from_json<tunnels::GatewayStatus>(Json::parse(R"({"state":"Stopped","port":1,"routes":[]})")).error().message,
            "unknown variant `Stopped`, expected one of `stopped`, `starting`, `running`, `error`");
  auto route = records::to_text(tunnels::GatewayStatus{tunnels::GatewayState::Running, 8016, {{"/p", "h", 9}}, {}});
  EXPECT_EQ(route, R"({"state":"running","port":8016,"routes":[["/p","h",9]],"error":null})");
}

TEST(TunnelBackendBase, NormalisationIsTextOnly) {
  using tunnels::cloudflared::normalize_backend_base;
  for (auto [in, out] : {std::pair{"http://127.0.0.1:8000/api/v1/", "http://127.0.0.1:8000"},
                         std::pair{"http://127.0.0.1:8000//api//v1//", "http://127.0.0.1:8000"},
                         std::pair{"http://127.0.0.1:8000/v1/api", "http://127.0.0.1:8000/v1"},
                         std::pair{"http://127.0.0.1:8000/api/v1/v1", "http://127.0.0.1:8000/api/v1"},
                         std::pair{"/api", ""}, std::pair{"http://h/API", "http://h/API"}}) {
    EXPECT_EQ(normalize_backend_base(in), out) << in;
  }
}

TEST(TunnelLogRing, KeepsTheLastLinesAndScansFromAPosition) {
  tunnels::LogRing ring;
  for (int i = 1; i <= 1000; ++i) ring.push("line " + std::to_string(i));
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 801");
  const auto mark = ring.appended();
  ring.push("after");
  std::vector<std::string> seen;
  ring.scan([&](std::string_view l) {
    seen.emplace_back(l);
    return false;
  }, mark);
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
  // Lines of one writer among several.
  ring.push("second", 2);
  ring.push("third", 3);
  seen.clear();
  const auto at = ring.scan([&](std::string_view l) {
    seen.emplace_back(l);
    return l == "second";
  }, mark, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"second"});
  EXPECT_EQ(at, mark + 1);
}

// A tunnel client under HOME/.orvan/bin that behaves as its token says and
// counts its starts; a connector with a long idle time that stops what it
// started at the end.
class ConnectorRetries : public ::testing::Test {
 protected:
  ConnectorRetries() : home_("HOME", dir_.path().string()) {
    const auto bin = dir_.path() / ".orvan" / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "cloudflared") << R"(#!/bin/sh
echo start >> "$(dirname "$0")/starts"
case "$TUNNEL_TOKEN" in
  error-then-connect) echo "ERR failed to connect to the edge"; sleep 0.3
                      echo "INF Registered tunnel connection connIndex=0"; exec sleep 30 ;;
  stays-failed) echo "ERR failed to connect to the edge"; exec sleep 30 ;;
  fails-and-exits) echo "ERR unauthorized"; exit 1 ;;
  connects-then-exits) echo "INF Registered tunnel connection connIndex=0"; sleep 0.3; exit 0 ;;
  connects-exits-later) echo "INF Registered tunnel connection connIndex=0"; sleep 1; exit 0 ;;
  leaves-connect-line|leaves-error-line)
    # Connects, and leaves a writer on its pipe that speaks once the client
    # itself is gone (killed and reaped).
    if [ "$TUNNEL_TOKEN" = leaves-connect-line ]; then late="INF Registered tunnel connection connIndex=1"
    else late="ERR failed to connect to the edge"; fi
    echo "INF Registered tunnel connection connIndex=0"
    (while kill -0 $$ 2>/dev/null; do sleep 0.02; done; sleep 0.1; echo "$late") &
    exec sleep 30 ;;
  floods-connect-lines) exec yes "INF Registered tunnel connection connIndex=0" ;;
  floods-error-lines) exec yes "ERR failed to connect to the edge" ;;
  errs-later) sleep 0.5; echo "ERR unauthorized"; exec sleep 30 ;;
  connects-later) sleep 0.5; echo "INF Registered tunnel connection connIndex=0"; exec sleep 30 ;;
esac
)";
    std::filesystem::permissions(bin / "cloudflared", std::filesystem::perms::owner_all);
  }
  ~ConnectorRetries() override {
    c_.cancel_idle_timer();
    if (auto child = c_.prepare_stop()) {
      child->kill();
      (void)runner_.run(child->wait());
    }
  }

  tunnels::TunnelResult<void> start(const std::string& token, std::chrono::milliseconds timeout) {
    return runner_.run(c_.start(token, timeout));
  }
  int starts() const {
    std::ifstream f(dir_.path() / ".orvan" / "bin" / "starts");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  static std::string message(const tunnels::TunnelResult<void>& r) { return r ? "ok" : r.error().message(); }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_;
  testsupport::IoRunner runner_;
  tunnels::connector::TunnelConnector c_{std::chrono::seconds(60)};
};

TEST_F(ConnectorRetries, ARetryReadsOnlyWhatFollowsTheReportedFailure) {
  using std::chrono::milliseconds;
  // The error line fails the start; the registration that follows it
  // carries the retry, on the same process.
  EXPECT_EQ(message(start("error-then-connect", milliseconds(5000))), "Connection failed");
  EXPECT_EQ(c_.state(), tunnels::ConnectorState::Starting);
  EXPECT_EQ(message(start("error-then-connect", milliseconds(5000))), "ok");
  EXPECT_EQ(c_.state(), tunnels::ConnectorState::Connected);
  EXPECT_EQ(starts(), 1);
}

TEST_F(ConnectorRetries, ARetryOnAClientThatStaysFailedWaitsForANewOutcome) {
  using std::chrono::milliseconds;
  EXPECT_EQ(message(start("stays-failed", milliseconds(5000))), "Connection failed");
  // Nothing new is written: the retry times out instead of reporting the
  // old line again.
  EXPECT_EQ(message(start("stays-failed", milliseconds(400))), "timeout waiting for cloudflared connection");
  EXPECT_EQ(starts(), 1);
}

TEST_F(ConnectorRetries, AClientThatHasExitedIsStartedAgain) {
  using std::chrono::milliseconds;
  const auto failed = message(start("fails-and-exits", milliseconds(5000)));
  EXPECT_TRUE(failed == "Unauthorized" || failed == "cloudflared exited early: exit status: 1") << failed;
  // Its exit, or its line, told the first start; the retry starts a new
  // process and gets that one's outcome.
  const auto retried = message(start("fails-and-exits", milliseconds(5000)));
  EXPECT_TRUE(retried == "Unauthorized" || retried == "cloudflared exited early: exit status: 1") << retried;
  EXPECT_EQ(starts(), 2);

  // A connected client that has exited since is replaced too, and the
  // leases it carried stay registered for the new one.
  ASSERT_EQ(message(start("connects-then-exits", milliseconds(5000))), "ok");
  c_.register_lease("L1");
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(message(start("connects-then-exits", milliseconds(5000))), "ok");
  EXPECT_EQ(starts(), 4);
  EXPECT_EQ(c_.lease_count(), 1u);
}

TEST_F(ConnectorRetries, AReplacedClientsLastLinesNeverDecideForItsSuccessor) {
  using std::chrono::milliseconds;
  // A replaced client's lines go on arriving in the shared ring after its
  // successor started: drained late from pipes it had filled (a flood), or
  // written by a process it left holding them. The successor's outcome is
  // its own line, written well after, every round.
  struct Case {
    const char* predecessor;
    const char* predecessor_outcome;
    const char* successor;
    const char* successor_outcome;
    int rounds;
  };
  for (const Case& c : {Case{"leaves-connect-line", "ok", "errs-later", "Unauthorized", 2},
                        Case{"leaves-error-line", "ok", "connects-later", "ok", 2},
                        Case{"floods-connect-lines", "ok", "errs-later", "Unauthorized", 8},
                        Case{"floods-error-lines", "Connection failed", "connects-later", "ok", 8}}) {
    for (int round = 0; round < c.rounds; ++round) {
      EXPECT_EQ(message(start(c.predecessor, milliseconds(5000))), c.predecessor_outcome) << c.predecessor;
      EXPECT_EQ(message(start(c.successor, milliseconds(5000))), c.successor_outcome)
          << c.successor << " after " << c.predecessor << ", round " << round;
    }
  }
  // The replaced clients' lines are still there to read.
  EXPECT_TRUE(c_.logs()->scan([](std::string_view line) { return line == "ERR failed to connect to the edge"; }));
}

TEST_F(ConnectorRetries, AConnectedClientThatDiedIsNoLongerReportedAtTheEdge) {
  using std::chrono::milliseconds;
  ASSERT_EQ(message(start("connects-exits-later", milliseconds(5000))), "ok");
  EXPECT_TRUE(c_.connected_to_edge());
  for (int i = 0; i < 100 && c_.status().pid; ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(c_.status().pid, std::nullopt) << "the client did not exit";
  // Its state stays as it was; only what the heartbeats report changes.
  EXPECT_EQ(c_.state(), tunnels::ConnectorState::Connected);
  EXPECT_FALSE(c_.connected_to_edge());
}

TEST(TunnelPorts, OnlyPlainPidsAboveOneThatAreNeitherUsNorOurParent) {
  EXPECT_EQ(tunnels::ports::pids_to_signal("123\n0\n1\n-5\nabc\n77 123\n4294967297\n99\n", 77, 99),
            std::vector<int>{123});
}

TEST(TunnelGatewayTargets, ForwardedTargetsKeepTheRestAsReceived) {
  using namespace tunnels::gateway;
  EXPECT_EQ(target_path("/a%2Fb?x"), "/a%2Fb");
  EXPECT_EQ(target_path("http://host:1/p/q?z"), "/p/q");
  EXPECT_EQ(forwarded_target("/s/rt_a", "/s/rt_a", std::nullopt), "/");
  EXPECT_EQ(forwarded_target("/s/rt_ab", "/s/rt_a", std::nullopt), "/b");
  EXPECT_EQ(forwarded_target("/s/rt_a/x", "/s/rt_a", target_query("/s/rt_a/x?")), "/x?");
}

// A raw exchange with the gateway: the request bytes in, the whole answer
// out (up to the connection's end).
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// Client-side timeouts short enough for a test to wait them out.
tunnels::gateway::Limits short_timeouts() {
  tunnels::gateway::Limits lim;
  lim.header_timeout = std::chrono::milliseconds(300);
  lim.idle_timeout = std::chrono::milliseconds(300);
  return lim;
}

// A gateway on a free port, started on a runner of its own.
struct StartedGateway {
  explicit StartedGateway(tunnels::gateway::Limits lim) : gw(0, lim) { started = static_cast<bool>(runner.run(gw.start())); }
  std::uint16_t port() const { return gw.status().port; }

  tunnels::gateway::TunnelGateway gw;
  testsupport::IoRunner runner;
  bool started = false;
};

TEST(TunnelGateway, BoundsWhatItReadsAndPassesRedirectsThrough) {
  testsupport::ScriptedServer app([](const testsupport::RecordedRequest& r) {
    testsupport::Answer a;
    if (r.target == "/big") a.body = std::string(5000, 'x');
    if (r.target == "/moved") {
      a.status = 302;
      a.headers = {{"Location", "/elsewhere"}};
    }
    return a;
  });
  tunnels::gateway::Limits lim = short_timeouts();
  lim.max_header_bytes = 2048;
  lim.max_request_body = 1000;
  lim.max_response_body = 4000;
  StartedGateway g(lim);
  ASSERT_TRUE(g.started);
  g.gw.add_route("/s/rt_a", "127.0.0.1", app.port());
  g.gw.add_route("/s/rt_a/deeper", "127.0.0.1", 1);  // longest prefix wins
  const auto port = g.port();

  EXPECT_NE(raw_exchange(port, "GET /s/rt_a/moved HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("HTTP/1.1 302"), std::string::npos);
  EXPECT_NE(raw_exchange(port, "GET /s/rt_a/deeper/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("HTTP/1.1 502"), std::string::npos);
  EXPECT_NE(raw_exchange(port, "POST /s/rt_a/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'y'))
                .find("HTTP/1.1 413"), std::string::npos);
  EXPECT_NE(raw_exchange(port, "GET /s/rt_a/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'h') + "\r\n\r\n")
                .find("HTTP/1.1 431"), std::string::npos);
  EXPECT_NE(raw_exchange(port, "GET /s/rt_a/big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("HTTP/1.1 502"),
            std::string::npos);
  // A peer that sends nothing is let go after the header timeout.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(port, ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The app saw neither the oversized bodies nor the header flood.
  for (const auto& r : app.requests()) EXPECT_TRUE(r.target == "/moved" || r.target == "/big") << r.target;
}

// Answers are written out field by field: each must be whole HTTP, with the
// length and connection fields its request calls for. A slow app is waited
// for however short the client-side timeouts are (the forward has its own),
// and a kept-alive connection is let go once idle.
TEST(TunnelGateway, WritesWholeAnswersAndWaitsForASlowApp) {
  testsupport::ScriptedServer app([](const testsupport::RecordedRequest& r) {
    testsupport::Answer a;
    a.body = "hello";
    if (r.target == "/none") {
      a.status = 204;
      a.body.clear();
    }
    if (r.target == "/slow") a.delay = std::chrono::milliseconds(900);
    return a;
  });
  StartedGateway g(short_timeouts());
  ASSERT_TRUE(g.started);
  g.gw.add_route("/s/a", "127.0.0.1", app.port());
  const auto port = g.port();

  const std::string no_route = R"({"error":"no_route","message":"No route found"})";
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /s/a/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"HEAD /s/a/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"GET /s/a/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"GET /s/a/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
      {"GET /s/a/x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /s/a/slow HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(no_route.size()) +
           "\r\nConnection: close\r\n\r\n" + no_route},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(port, c.request), c.answer) << c.request;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.request;
  }
}

// Fields named by a Connection field belong to that one connection: the
// gateway drops them on the way to the app and on the way back. A status
// Beast has no name for goes out without a reason phrase.
TEST(TunnelGateway, DropsFieldsTheConnectionFieldNamesAndKeepsOddStatuses) {
  testsupport::ScriptedServer app([](const testsupport::RecordedRequest& r) {
    testsupport::Answer a;
    a.body = "ok";
    if (r.target == "/odd") {
      a.status = 299;
      a.headers = {{"Connection", "X-App-Secret,, keep-alive"}, {"X-App-Secret", "s"}, {"x-app-other", "o"},
                   {"Connection", "X-APP-OTHER"}, {"X-Kept", "k"}};
    }
    if (r.target == "/busy") a.status = 429;
    if (r.target == "/unknown") a.status = 520;
    return a;
  });
  StartedGateway g(short_timeouts());
  ASSERT_TRUE(g.started);
  g.gw.add_route("/s/a", "127.0.0.1", app.port());
  const auto port = g.port();

  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /s/a/odd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 \r\nX-Kept: k\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"GET /s/a/unknown HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 520 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"GET /s/a/busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_exchange(port, c.request), c.answer) << c.request;

  raw_exchange(port,
               "GET /s/a/echo HTTP/1.1\r\nHost: x\r\nConnection: close ,X-Secret\t, \r\nX-Secret: 1\r\n"
               "Connection: x-other\r\nX-OTHER: 2\r\nX-Keep: 3\r\nKeep-Alive: timeout=5\r\nX-Secretive: 4\r\n\r\n");
  const auto seen = app.requests();
  ASSERT_FALSE(seen.empty());
  const auto& r = seen.back();
  ASSERT_EQ(r.target, "/echo");
  for (const char* dropped : {"Connection", "X-Secret", "X-Other", "Keep-Alive"}) {
    EXPECT_EQ(r.header_count(dropped), 0u) << dropped;
  }
  EXPECT_EQ(r.header("X-Keep"), "3");
  EXPECT_EQ(r.header("X-Secretive"), "4");
  EXPECT_EQ(r.header("Host"), "x");
}

TEST(TunnelGatewayTargets, ConnectionFieldsListNamesToDrop) {
  tunnels::gateway::HopByHop hop;
  hop.add_connection("close, X-Foo");
  hop.add_connection(" \tx-bar\t ,,keep-alive,X Baz");
  for (const char* name : {"x-foo", "X-BAR", "Close", "TE", "Keep-Alive", "connection", "X Baz"}) {
    EXPECT_TRUE(hop.drops(name)) << name;
  }
  for (const char* name : {"X-Foo-Bar", "X", "x-fo", "Baz", "", "Host"}) EXPECT_FALSE(hop.drops(name)) << name;

  // Many names listed, many fields asked about.
  std::string list;
  for (int i = 0; i < 5000; ++i) list += "X-Listed-" + std::to_string(i) + ", ";
  tunnels::gateway::HopByHop many;
  many.add_connection(list);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(many.drops("x-listed-" + std::to_string(i)));
    ASSERT_FALSE(many.drops("X-Other-" + std::to_string(i)));
  }
  EXPECT_FALSE(tunnels::gateway::HopByHop().drops("X-Foo"));
}

}  // namespace
