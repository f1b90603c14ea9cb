// The engine's pools live on the process-wide runtime: requests awaited on
// contexts of different threads share one pool, and a caller can cancel the
// request it awaits from its own context.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http_engine.hpp"
#include "support/scripted_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::ScriptedServer;

http_engine::Request get(const std::string& url) {
  http_engine::Request r;
  r.url = url;
  return r;
}

// Drives one request on a context owned by the calling thread, as a
// blocking call does; emits a terminal cancellation after `cancel_after`
// when given.
// Like the blocking call's, the context is never destroyed: a runtime
// thread may still be inside the post that woke it when the call returns.
template <class T>
std::optional<T> drive(asio::awaitable<T> op, std::optional<std::chrono::milliseconds> cancel_after = {}) {
  thread_local asio::io_context& ctx = *[] {
    static std::mutex m;
    static auto* kept = new std::vector<asio::io_context*>;  // reachable, so not reported as leaked
    std::lock_guard lock(m);
    return kept->emplace_back(new asio::io_context(1));
  }();
  ctx.restart();
  asio::cancellation_signal cancel;
  std::optional<T> out;
  bool done = false;
  auto store = [](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  asio::co_spawn(ctx, store(std::move(op), out), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                   done = true;
                   ctx.stop();
                 }));
  auto work = asio::make_work_guard(ctx);
  const auto start = std::chrono::steady_clock::now();
  bool emitted = false;
  while (!done) {
    ctx.run_for(20ms);
    if (!done && !emitted && cancel_after && std::chrono::steady_clock::now() - start >= *cancel_after) {
      emitted = true;
      cancel.emit(asio::cancellation_type::terminal);
    }
  }
  work.reset();
  ctx.restart();
  ctx.poll();
  return out;
}

TEST(HttpEngineThreads, CallersOnDifferentThreadsShareOnePool) {
  ScriptedServer server([](const testsupport::RecordedRequest&) {
    Answer a;
    a.body = "ok";
    return a;
  });
  auto client = http_engine::Client::create({});
  ASSERT_TRUE(client.ok());
  // The first request comes from a thread that then ends.
  std::thread([&] { EXPECT_EQ(drive(client->send(get(server.base_url() + "/first")))->value().body, "ok"); }).join();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        auto r = drive(client->send(get(server.base_url() + "/t" + std::to_string(i))));
        ASSERT_TRUE(r && r->ok()) << (r ? r->error().text : "no result");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.requests().size(), 21u);
  EXPECT_LE(server.accepted(), 4u);  // concurrent requests may each need a connection, never one per request
  // Sequential use after all of that still reuses a pooled connection.
  const auto before = server.accepted();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(drive(client->send(get(server.base_url() + "/again")))->ok());
  EXPECT_EQ(server.accepted(), before);
}

TEST(HttpEngineThreads, CancellingTheAwaitingCallerAbortsTheTransfer) {
  ScriptedServer server([](const testsupport::RecordedRequest& r) {
    Answer a;
    a.body = "late";
    if (r.target == "/slow") a.delay = 5000ms;
    if (r.target == "/endless") {
      a.pieces = {{0ms, "first"}};
      a.hold_open = 5000ms;
    }
    return a;
  });
  auto client = http_engine::Client::create({});
  ASSERT_TRUE(client.ok());
  const auto start = std::chrono::steady_clock::now();
  auto r = drive(client->send(get(server.base_url() + "/slow")), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().text, "operation canceled");

  // A stream's wait for its next chunk can be cancelled too (which ends
  // the stream).
  auto stream = drive(client->open(get(server.base_url() + "/endless")));
  ASSERT_TRUE(stream && stream->ok());
  auto first = drive(stream->value().next_chunk());
  ASSERT_TRUE(first && first->ok() && first->value());
  EXPECT_EQ(*first->value(), "first");
  const auto waited = std::chrono::steady_clock::now();
  auto next = drive(stream->value().next_chunk(), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 2s);
  ASSERT_TRUE(next && !next->ok());
  EXPECT_EQ(next->error().text, "operation canceled");

  // The pool is fine afterwards.
  auto again = drive(client->send(get(server.base_url() + "/fast")));
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ(again->value().body, "late");
}

}  // namespace
