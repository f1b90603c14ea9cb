// The session tracer's life cycle against a storage that records its calls
// and fails on request, written as a transition table, plus its hooks and
// the coroutine mutex underneath.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "async_mutex.hpp"
#include "support/io_runner.hpp"
#include "tracing/tracer.hpp"

namespace {

using namespace tracing;
using testsupport::IoRunner;

// Records every call by name; fails the calls named in `failing`.
class FakeStorage final : public TraceStorage {
 public:
  // Names of the storage calls in the order made. enter() clears it, so a test sees only the calls
  // of the operation under test.
  std::vector<std::string> calls;
  // A call named here records itself and then returns a database error reading "boom in <name>".
  std::set<std::string> failing;
  // Row id given out by each successful id-returning call. Since it is incremented after use,
  // next_id - 1 is the id just returned.
  std::int64_t next_id = 1;
  // The last three fields hold the arguments of the latest reward, event or message insert. They
  // are set before the call can fail.
  std::optional<std::int32_t> last_turn;
  std::optional<std::int64_t> last_message_id;
  std::optional<std::int64_t> last_timestep_id;
  // Set only when save_session succeeds, together with saved_layout.
  std::optional<SessionTrace> saved;
  TraceLayout saved_layout;

  // The name is pushed before the failure check, so a failing call still shows in calls.
  Task<void> fail_or_ok(const char* name) {
    calls.push_back(name);
    if (failing.count(name)) co_return err(TracingError::database(std::string("boom in ") + name));
    co_return TracingResult<void>{};
  }
  // On error nothing is incremented and the error passes through unchanged. On success ids run 1,
  // 2, 3 within one fixture.
  Task<std::int64_t> id_or_fail(const char* name) {
    auto r = co_await fail_or_ok(name);
    if (!r) co_return err(std::move(r).error());
    co_return next_id++;
  }

  Task<void> initialize() override { return fail_or_ok("initialize"); }
  Task<void> close() override { return fail_or_ok("close"); }
  Task<void> ensure_session(const std::string&, UtcTimestamp, const Json&) override {
    return fail_or_ok("ensure_session");
  }
  // get_session, delete_session and query ignore failing and answer empty, false or an empty list.
  Task<std::optional<SessionTrace>> get_session(const std::string&) override {
    calls.push_back("get_session");
    co_return std::optional<SessionTrace>();
  }
  Task<bool> delete_session(const std::string&) override {
    calls.push_back("delete_session");
    co_return false;
  }
  Task<std::int64_t> ensure_timestep(const std::string&, const SessionTimeStep&) override {
    return id_or_fail("ensure_timestep");
  }
  Task<void> update_timestep(const std::string&, const std::string&, std::optional<UtcTimestamp>) override {
    return fail_or_ok("update_timestep");
  }
  Task<std::int64_t> insert_event(const std::string&, std::optional<std::int64_t> step, const TracingEvent&) override {
    last_timestep_id = step;
    return id_or_fail("insert_event");
  }
  Task<std::int64_t> insert_message(const std::string&, std::optional<std::int64_t> step,
                                    const MarkovBlanketMessage&) override {
    last_timestep_id = step;
    return id_or_fail("insert_message");
  }
  Task<std::int64_t> insert_outcome_reward(const std::string&, const OutcomeReward&) override {
    return id_or_fail("insert_outcome_reward");
  }
  Task<std::int64_t> insert_event_reward(const std::string&, std::int64_t, std::optional<std::int64_t> message_id,
                                         std::optional<std::int32_t> turn, const EventReward&) override {
    last_turn = turn;
    last_message_id = message_id;
    return id_or_fail("insert_event_reward");
  }
  Task<std::vector<Json>> query(std::string, QueryParams) override {
    calls.push_back("query");
    co_return std::vector<Json>{};
  }
  Task<void> update_session_counts(const std::string&) override { return fail_or_ok("update_session_counts"); }
  Task<void> save_session(const SessionTrace& t, const TraceLayout& layout) override {
    auto r = co_await fail_or_ok("save_session");
    if (r) {
      saved = t;
      saved_layout = layout;
    }
    co_return r;
  }
};

// Builds an event whose only content is one action value, enough to make events distinct.
TracingEvent runtime_event(int action) {
  RuntimeEvent e;
  e.actions = {action};
  return TracingEvent{e};
}

// Each fixture owns its runner, storage and tracer, so table rows share no state. The fixture
// keeps its own pointer to the storage to inspect what the tracer called.
struct Fixture {
  IoRunner io{1};
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  SessionTracer tracer{storage};

  // Blocks until the awaitable has finished on the one-thread runner and returns its value.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return io.run(std::move(a));
  }
  // "ok" or the error's text.
  template <class T>
  std::string outcome(Task<T> a) {
    // The display text is what the table's result column holds, for example "database error: boom
    // in insert_event".
    auto r = run(std::move(a));
    return r ? "ok" : r.error().display();
  }
  // Renders the tracer's position as "idle", "session <id>" or "step <id>", the form of the
  // table's to column. The step is checked first because a step implies a session.
  std::string state() {
    auto s = run(tracer.current_session_id());
    auto st = run(tracer.current_step_id());
    if (!s) return "idle";
    return st ? "step " + *st : "session " + *s;
  }
};

// Brings a fresh tracer into a named state.
void enter(Fixture& f, const std::string& state) {
  // "session" starts session "s1", and "step" also opens step "t0" with turn 7. Any other name
  // than "idle" is treated as at least "session".
  if (state == "idle") return;
  ASSERT_EQ(f.outcome(f.tracer.start_session(std::string("s1"), {})), "ok");
  if (state == "step") {
    ASSERT_EQ(f.outcome(f.tracer.start_timestep("t0", 7, {})), "ok");
  }
  // Clearing here keeps the setup calls out of the checks that follow.
  f.storage->calls.clear();
}

// One table row: the state entered, the operation, the storage call made to fail, the expected
// outcome text and the resulting state.
struct Transition {
  const char* from;
  const char* op;
  const char* failing;  // storage call that fails, or ""
  const char* result;
  const char* to;
};

// The fixed ids "s2" and "t1" differ from enter()'s "s1" and "t0", so the resulting state shows
// whether the operation took effect. An unlisted name returns "unknown op", which fails any
// comparison.
std::string perform(Fixture& f, const std::string& op) {
  SessionTracer& t = f.tracer;
  if (op == "start_session") return f.outcome(t.start_session(std::string("s2"), {}));
  if (op == "start_timestep") return f.outcome(t.start_timestep("t1", std::nullopt, {}));
  if (op == "end_timestep") return f.outcome(t.end_timestep());
  if (op == "record_event") return f.outcome(t.record_event(runtime_event(1)));
  if (op == "record_message") return f.outcome(t.record_message(MessageContent{"hi", {}}, "user", {}));
  if (op == "record_event_reward") return f.outcome(t.record_event_reward(1, EventReward{}));
  if (op == "record_outcome_reward") return f.outcome(t.record_outcome_reward(OutcomeReward{}));
  if (op == "end_session") return f.outcome(t.end_session(true));
  return "unknown op";
}

// Every failing row expects the state it started in, so a failed storage call leaves the tracer
// where it was. A start_session in a session is refused without touching storage.
TEST(SessionTracerTransitions, Table) {
  const Transition table[] = {
      {"idle", "start_session", "", "ok", "session s2"},
      {"idle", "start_session", "ensure_session", "database error: boom in ensure_session", "idle"},
      {"session", "start_session", "", "session already active: s1", "session s1"},
      {"step", "start_session", "", "session already active: s1", "step t0"},
      {"session", "start_timestep", "", "ok", "step t1"},
      {"session", "start_timestep", "ensure_timestep", "database error: boom in ensure_timestep", "session s1"},
      {"step", "start_timestep", "", "ok", "step t1"},
      // Ending the open step fails: it stays open, nothing new starts.
      {"step", "start_timestep", "update_timestep", "database error: boom in update_timestep", "step t0"},
      {"step", "end_timestep", "", "ok", "session s1"},
      {"step", "end_timestep", "update_timestep", "database error: boom in update_timestep", "step t0"},
      {"session", "end_timestep", "", "no active timestep", "session s1"},
      {"idle", "end_timestep", "", "no active session", "idle"},
      {"session", "end_session", "", "ok", "idle"},
      {"step", "end_session", "", "ok", "idle"},
      // A failed end keeps the session (and its step) for another try.
      {"session", "end_session", "update_session_counts", "database error: boom in update_session_counts",
       "session s1"},
      {"step", "end_session", "update_timestep", "database error: boom in update_timestep", "step t0"},
      {"step", "record_event", "insert_event", "database error: boom in insert_event", "step t0"},
      {"session", "record_message", "insert_message", "database error: boom in insert_message", "session s1"},
      {"step", "record_event_reward", "", "ok", "step t0"},
      {"session", "record_outcome_reward", "insert_outcome_reward", "database error: boom in insert_outcome_reward",
       "session s1"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.from) + " " + row.op + " failing:" + row.failing);
    Fixture f;
    enter(f, row.from);
    // A non-empty name makes just that storage call fail for this row.
    if (*row.failing) f.storage->failing.insert(row.failing);
    EXPECT_EQ(perform(f, row.op), row.result);
    EXPECT_EQ(f.state(), row.to);
  }
  // Every operation that needs a session fails the same way when idle.
  for (const char* op : {"start_timestep", "record_event", "record_message", "record_event_reward",
                         "record_outcome_reward", "end_session"}) {
    Fixture f;
    EXPECT_EQ(perform(f, op), "no active session") << op;
    // No storage call is made, so the session check comes before any storage access.
    EXPECT_TRUE(f.storage->calls.empty()) << op;
  }
}

// After update_session_counts fails, the step and its event are still held. The retried end
// therefore returns a trace with the event both in the step and in the history.
TEST(SessionTracerTransitions, FailedEndsCanBeRetried) {
  Fixture f;
  enter(f, "step");
  ASSERT_EQ(f.outcome(f.tracer.record_event(runtime_event(1))), "ok");
  f.storage->failing = {"update_session_counts"};
  EXPECT_NE(f.outcome(f.tracer.end_session(true)), "ok");
  f.storage->failing.clear();
  auto trace = f.run(f.tracer.end_session(true));
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->session_time_steps.size(), 1u);
  EXPECT_EQ(trace->session_time_steps[0].events.size(), 1u);
  EXPECT_EQ(trace->event_history.size(), 1u);
  EXPECT_EQ(f.state(), "idle");
}

// Events and messages are tracked both in a session-wide history and in the step that was open,
// and end_session collects them into one trace.
TEST(SessionTracer, StepsIndexesEventsAndTraces) {
  Fixture f;
  auto id = f.run(f.tracer.start_session(std::nullopt, {{"k", 1}}));
  ASSERT_TRUE(id);
  // With no id given, start_session makes one in the 36-character version-4 UUID text form, whose
  // version digit sits at index 14.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  // Outside a step: no step row id, history only.
  ASSERT_TRUE(f.run(f.tracer.record_event(runtime_event(0))));
  // An event recorded outside a step is stored with no step row id.
  EXPECT_FALSE(f.storage->last_timestep_id);
  ASSERT_TRUE(f.run(f.tracer.start_timestep("a", 3, {})));
  // The row id that ensure_timestep just returned, since next_id was incremented after it.
  const auto step_row = f.storage->next_id - 1;
  ASSERT_TRUE(f.run(f.tracer.record_event(runtime_event(1))));
  EXPECT_EQ(f.storage->last_timestep_id, step_row);
  ASSERT_TRUE(f.run(f.tracer.record_event_reward(9, EventReward{})));
  // With no turn given, the reward takes the open step's turn, 3 from start_timestep("a", 3, ...),
  // and no message id.
  EXPECT_EQ(f.storage->last_turn, 3);
  EXPECT_FALSE(f.storage->last_message_id);
  // A given turn number and message id are passed through.
  ASSERT_TRUE(f.run(f.tracer.record_event_reward(9, EventReward{}, 5, 11)));
  // The arguments after the reward are the message id 5 and then the turn 11.
  EXPECT_EQ(f.storage->last_turn, 11);
  EXPECT_EQ(f.storage->last_message_id, 5);
  // Starting a step while one is open ends it first; indexes never repeat.
  ASSERT_TRUE(f.run(f.tracer.start_timestep("b", std::nullopt, {})));
  ASSERT_TRUE(f.run(f.tracer.end_timestep()));
  ASSERT_TRUE(f.run(f.tracer.start_timestep("c", std::nullopt, {})));
  // record_message stamps its event_time after this moment, which the check compares in whole
  // seconds.
  const UtcTimestamp before = UtcTimestamp::now();
  ASSERT_TRUE(f.run(f.tracer.record_message(MessageContent{"m", {}}, "user", {})));
  auto trace = f.run(f.tracer.end_session(true));
  ASSERT_TRUE(trace);
  // Steps a, b and c get indexes 0, 1 and 2 and all carry completed_at, so end_session also closes
  // the step still open.
  ASSERT_EQ(trace->session_time_steps.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trace->session_time_steps[i].step_index, i);
    EXPECT_TRUE(trace->session_time_steps[i].completed_at);
  }
  EXPECT_EQ(trace->session_time_steps[0].events.size(), 1u);
  // The history holds the event before any step and the one in step a. Step 0 holds only its own
  // event.
  EXPECT_EQ(trace->event_history.size(), 2u);
  ASSERT_EQ(trace->markov_blanket_message_history.size(), 1u);
  EXPECT_GE(trace->markov_blanket_message_history[0].time_record.event_time, static_cast<double>(before.seconds));
  // The message was recorded while step "c", index 2, was open.
  EXPECT_EQ(trace->session_time_steps[2].markov_blanket_messages.size(), 1u);
  EXPECT_EQ(trace->metadata.at("k"), 1);
}

// With auto-save off nothing reaches storage until end_session.
TEST(SessionTracer, WithoutAutoSaveEndSessionSavesTheWholeTraceOnce) {
  Fixture f;
  f.tracer.set_auto_save(false);
  ASSERT_TRUE(f.run(f.tracer.start_session(std::string("s"), {})));
  auto r = f.run(f.tracer.record_event(runtime_event(0)));
  ASSERT_TRUE(r);
  // The result holds a value that tests false, since no row was written.
  EXPECT_FALSE(*r);
  ASSERT_TRUE(f.run(f.tracer.start_timestep("a", std::nullopt, {})));
  ASSERT_TRUE(f.run(f.tracer.record_event(runtime_event(1))));
  auto reward = f.run(f.tracer.record_outcome_reward(OutcomeReward{}));
  ASSERT_TRUE(reward);
  EXPECT_FALSE(*reward);
  EXPECT_TRUE(f.storage->calls.empty());
  ASSERT_TRUE(f.run(f.tracer.end_session(true)));
  // One save_session call carries the whole trace.
  EXPECT_EQ(f.storage->calls, std::vector<std::string>{"save_session"});
  ASSERT_TRUE(f.storage->saved);
  // The layout maps each history event to its step index: nullopt for the event before any step, 0
  // for the one in step a.
  EXPECT_EQ(f.storage->saved_layout.event_steps,
            (std::vector<std::optional<std::size_t>>{std::nullopt, std::size_t{0}}));

  Fixture g;
  g.tracer.set_auto_save(false);
  ASSERT_TRUE(g.run(g.tracer.start_session(std::string("s"), {})));
  // end_session(false) makes no storage call, so no save happens.
  ASSERT_TRUE(g.run(g.tracer.end_session(false)));
  EXPECT_TRUE(g.storage->calls.empty());
}

// Each check fails before storage is called and before the event reaches the history. The error
// text names the field.
TEST(SessionTracer, NonFiniteRewardsAreRefusedBeforeAnythingIsRecorded) {
  Fixture f;
  enter(f, "step");
  EnvironmentEvent env;
  env.reward = std::numeric_limits<double>::infinity();
  EXPECT_EQ(f.outcome(f.tracer.record_event(TracingEvent{env})), "invalid input: reward must be a finite number");
  EventReward er;
  er.reward_value = std::nan("");
  EXPECT_EQ(f.outcome(f.tracer.record_event_reward(1, er)), "invalid input: reward_value must be a finite number");
  OutcomeReward orw;
  orw.total_reward = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(f.outcome(f.tracer.record_outcome_reward(orw)), "invalid input: total_reward must be a finite number");
  EXPECT_TRUE(f.storage->calls.empty());
  auto trace = f.run(f.tracer.end_session(false));
  ASSERT_TRUE(trace);
  EXPECT_TRUE(trace->event_history.empty());
}

// Reading the expected list against the calls gives the hook order. Kinds 0 and 1 fire at session
// start and end, 2 and 3 at step start and end, 4 on an event and 5 on a message. The event and
// message contexts carry no step id.
TEST(SessionTracer, HooksSeeTheirMomentsAndRunWithoutTheTracersLocks) {
  Fixture f;
  IoRunner other{1};
  std::vector<std::string> seen;
  auto hook = [&](HookEvent kind) {
    f.tracer.add_hook(kind, std::make_shared<const std::function<void(const HookContext&)>>([&, kind](const HookContext& c) {
      std::string what = std::to_string(static_cast<int>(kind)) + ":" + c.session_id + ":" + c.step_id.value_or("-");
      if (c.event) what += ":event";
      if (c.message) what += ":message";
      // Asking the tracer from another thread must not wait for this one.
      auto fut = boost::asio::co_spawn(other.io(), f.tracer.current_step_id(), boost::asio::use_future);
      what += fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? "" : ":blocked";
      seen.push_back(what);
    }));
  };
  // Registers one hook for each kind 0 to 5.
  for (int k = 0; k < 6; ++k) hook(static_cast<HookEvent>(k));
  ASSERT_TRUE(f.run(f.tracer.start_session(std::string("s"), {})));
  ASSERT_TRUE(f.run(f.tracer.start_timestep("a", std::nullopt, {})));
  ASSERT_TRUE(f.run(f.tracer.record_event(runtime_event(1))));
  ASSERT_TRUE(f.run(f.tracer.record_message(MessageContent{}, "x", {})));
  ASSERT_TRUE(f.run(f.tracer.start_timestep("b", std::nullopt, {})));
  ASSERT_TRUE(f.run(f.tracer.record_outcome_reward(OutcomeReward{})));
  ASSERT_TRUE(f.run(f.tracer.end_session(true)));
  // start_timestep("b") ends step a (3) before starting b (2), and end_session ends step b before
  // the session (1).
  EXPECT_EQ(seen, (std::vector<std::string>{"0:s:-", "2:s:a", "4:s:-:event", "5:s:-:message", "3:s:a", "2:s:b",
                                            "3:s:b", "1:s:-"}));
}

// The test thread takes the lock first, so every coroutine spawned below has to queue.
TEST(AsyncMutexTest, WaitersAreServedInOrderAndCancelledWaitersLeave) {
  IoRunner io{2};
  async_mutex::AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::future<void>> done;
  // The 20 ms sleep after each spawn lets waiter i queue before waiter i + 1. The expected order
  // 0, 1, 2 then rests on the waiters being served first in, first out.
  for (int i = 0; i < 3; ++i) {
    done.push_back(boost::asio::co_spawn(
        io.io(),
        [&, i]() -> boost::asio::awaitable<void> {
          auto g = co_await m.lock();
          // Needed because the runner has two threads that may run waiters at once.
          std::lock_guard lk(order_mutex);
          order.push_back(i);
        },
        boost::asio::use_future));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // queue them in order
  }
  // A waiter that is cancelled leaves the queue with operation_aborted.
  boost::asio::cancellation_signal cancel;
  std::promise<std::string> cancelled;
  // The completion handler gets an exception when the wait was aborted, or a guard when the lock
  // was granted.
  boost::asio::co_spawn(io.io(), m.lock(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, async_mutex::Guard) {
                          cancelled.set_value(e ? "aborted" : "granted");
                        }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The cancellation is posted to the io context instead of being emitted from the test thread.
  boost::asio::post(io.io(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(cancelled.get_future().get(), "aborted");
  // Unlocking hands the lock to waiter 0. Each guard's release passes it on to 1 and then 2, past
  // the cancelled waiter.
  m.unlock();
  for (auto& d : done) d.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Once every guard is released the mutex is free again.
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
