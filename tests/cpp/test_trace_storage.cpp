// The SQLite trace storage on a local database, the statement splitter,
// the Hrana encoding of the remote connection and its failures against a
// scripted HTTPS server.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "async_runtime.hpp"
#include "json_text.hpp"
#include "support/io_runner.hpp"
#include "support/scripted_server.hpp"
#include "support/test_env.hpp"
#include "tracing/database.hpp"
#include "tracing/hrana.hpp"
#include "tracing/libsql_storage.hpp"
#include "tracing/schema.hpp"

namespace {

using namespace tracing;
using testsupport::IoRunner;

Json J(std::string_view text) { return *json_text::parse(text); }

// Fixture that runs one storage on a one-thread IoRunner; the default ":memory:" URL gives each
// test its own empty database, and the last config field is passed true, after which the schema
// test finds every table already present.
struct Local {
  IoRunner io{1};
  std::shared_ptr<LibsqlTraceStorage> storage;
  // When open fails, a non-fatal expectation records the error text and storage stays null, so
  // tests that go on must assert on storage first.
  explicit Local(std::string url = ":memory:") {
    auto s = io.run(LibsqlTraceStorage::open(StorageConfig{std::move(url), std::nullopt, true}));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    if (s) storage = *s;
  }
  // Blocks on the fixture's runner until the awaitable finishes and hands back its result, so
  // tests read like plain sequential calls.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return io.run(std::move(a));
  }
  // Each row comes back as a Json object keyed by column name; on a failed query the failure is
  // recorded and an empty vector is returned, so a caller testing .empty() sees no rows.
  std::vector<Json> q(std::string sql, QueryParams p = {}) {
    auto r = run(storage->query(std::move(sql), std::move(p)));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<Json>{};
  }
};

// The schema script must split into exactly 12 statements, each given without its closing
// semicolon.
TEST(TraceSchema, ScriptSplitsIntoTwelveStatements) {
  const auto st = schema::statements();
  ASSERT_EQ(st.size(), 12u);
  // If a statement lacked the clause, find would give npos on the left and npos + 1, which wraps
  // to 0, on the right, so the check fails; with the clause at position 13 the spaced form sits at
  // 12 and 12 + 1 matches.
  for (const auto& s : st) EXPECT_EQ(s.find("IF NOT EXISTS"), s.find(" IF NOT EXISTS") + 1);
  EXPECT_TRUE(st[1].ends_with("    UNIQUE(session_id, step_id)\n)"));
}

TEST(TraceStorageLocal, SchemaIsCreatedOnceAndMatches) {
  Local l;
  // Besides the six trace tables, SQLite creates sqlite_sequence itself once any table is declared
  // with AUTOINCREMENT.
  auto tables = l.q("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  std::vector<std::string> names;
  for (auto& t : tables) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"event_rewards", "events", "messages", "outcome_rewards",
                                             "session_timesteps", "session_traces", "sqlite_sequence"}));
  // Indexes that SQLite builds for UNIQUE or PRIMARY KEY constraints have a NULL sql column, so
  // this counts only the six written as CREATE INDEX.
  EXPECT_EQ(l.q("SELECT count(*) AS n FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")[0]["n"], 6);
  // A second initialize runs nothing: dropping a table shows it.
  l.q("DROP TABLE messages");
  // The script uses IF NOT EXISTS, so only skipping it entirely leaves the dropped table missing;
  // the storage remembers that it has already initialized.
  ASSERT_TRUE(l.run(l.storage->initialize()));
  EXPECT_TRUE(l.q("SELECT name FROM sqlite_master WHERE name='messages'").empty());
  // After close, a later query on the same storage still answers; the unaliased column is named by
  // its text, "1".
  ASSERT_TRUE(l.run(l.storage->close()));
  EXPECT_EQ(l.q("SELECT 1")[0]["1"], 1);
}

TEST(TraceStorageLocal, EventRowsByKind) {
  Local l;
  // Metadata is passed with keys b then a; the final check shows it stored as {"a":2,"b":1}, with
  // keys sorted.
  ASSERT_TRUE(l.run(l.storage->ensure_session("s", UtcTimestamp::now(), J(R"({"b":1,"a":2})"))));
  // Parses one event from JSON, inserts it under session "s" and timestep id 4, and returns the
  // new row id, or -1 when the insert failed.
  auto ev = [&](const char* json) {
    auto e = records::from_json<TracingEvent>(J(json));
    EXPECT_TRUE(e) << json;
    auto id = l.run(l.storage->insert_event("s", 4, *e));
    EXPECT_TRUE(id);
    return id ? *id : -1;
  };
  // cost_usd 0.125 becomes 12.5 cents and is stored as 13, while -0.125 becomes -13 and 0.0149
  // (1.49 cents) becomes 1: nearest cent, with halves rounded away from zero.
  const auto a = ev(R"({"event_type":"cais","model_name":"m","cost_usd":0.125,"call_records":[],"system_state_before":{}})");
  const auto b = ev(R"({"event_type":"cais","cost_usd":-0.125,"event_metadata":[1]})");
  const auto c = ev(R"({"event_type":"cais","cost_usd":0.0149})");
  const auto d = ev(R"({"event_type":"environment","terminated":true,"reward":2})");
  const auto e = ev(R"({"event_type":"runtime","actions":[1],"metadata":{"k":"v"}})");
  // Row ids are handed out consecutively, one per inserted event.
  EXPECT_EQ(b, a + 1);
  auto rows = l.q("SELECT * FROM events ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["cost_cents"], 13);
  // An empty list or object is stored as the JSON text "[]" or "{}", while a field left out of the
  // event stays NULL.
  EXPECT_EQ(rows[0]["call_records"], "[]");
  EXPECT_EQ(rows[0]["system_state_before"], "{}");
  EXPECT_EQ(rows[0]["system_state_after"], nullptr);
  // The timestep id is written as passed in, even though no timestep row 4 was created.
  EXPECT_EQ(rows[0]["timestep_id"], 4);
  EXPECT_EQ(rows[1]["cost_cents"], -13);
  EXPECT_EQ(rows[1]["event_metadata"], "[1]");
  EXPECT_EQ(rows[2]["cost_cents"], 1);
  // For an environment event, a missing truncated flag is stored as 0 rather than NULL, and the
  // integer reward 2 comes back as the real 2.0.
  EXPECT_EQ(rows[3]["terminated"], 1);
  EXPECT_EQ(rows[3]["truncated"], 0);
  EXPECT_EQ(rows[3]["reward"], 2.0);
  EXPECT_EQ(rows[3]["model_name"], nullptr);
  // A runtime event leaves every language-model and environment column NULL and fills only its own
  // columns.
  for (const char* col : {"model_name", "provider", "input_tokens", "cost_cents", "call_records", "reward",
                          "terminated", "system_state_before", "system_state_after"})
    EXPECT_EQ(rows[4][col], nullptr) << col;
  EXPECT_EQ(rows[4]["metadata"], R"({"k":"v"})");
  EXPECT_EQ(rows[4]["event_type"], "runtime");
  // c is unused apart from being inserted; the cast only silences the unused-variable warning.
  EXPECT_EQ(e - d, 1);
  (void)c;
  EXPECT_EQ(l.q("SELECT metadata FROM session_traces")[0]["metadata"], R"({"a":2,"b":1})");
}

TEST(TraceStorageLocal, StepsMessagesRewardsCountsAndReadBack) {
  Local l;
  // The fractional .250 seconds lets the test check that milliseconds survive storage and
  // read-back.
  const UtcTimestamp t0 = *parse_rfc3339("2024-05-01T10:00:00.250Z");
  ASSERT_TRUE(l.run(l.storage->ensure_session("s", t0, J("null"))));
  SessionTimeStep step = SessionTimeStep::make("a", 0);
  step.turn_number = 2;
  step.timestamp = t0;
  // The second call changes step_index but returns the first call's id; the row is not rewritten,
  // because step_index still reads 0 further down.
  auto id1 = l.run(l.storage->ensure_timestep("s", step));
  step.step_index = 9;
  auto id2 = l.run(l.storage->ensure_timestep("s", step));
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(*id1, *id2);
  // Clearing the completion time, setting it, and naming a step that does not exist all succeed;
  // an unknown step id is not an error.
  ASSERT_TRUE(l.run(l.storage->update_timestep("s", "a", std::nullopt)));
  ASSERT_TRUE(l.run(l.storage->update_timestep("s", "a", t0)));
  ASSERT_TRUE(l.run(l.storage->update_timestep("s", "nope", t0)));
  MarkovBlanketMessage m;
  // A default message has empty content, and with no timestep given its timestep_id is stored as
  // SQL NULL.
  auto mid = l.run(l.storage->insert_message("s", std::nullopt, m));
  ASSERT_TRUE(mid) << mid.error().display();
  EXPECT_EQ(l.q("SELECT content, typeof(timestep_id) AS t FROM messages")[0], J(R"({"content":"","t":"null"})"));
  OutcomeReward o;
  o.total_reward = 1.5;
  ASSERT_TRUE(l.run(l.storage->insert_outcome_reward("s", o)));
  EventReward er;
  er.reward_value = 0.5;
  er.annotation = J(R"({"x":null})");
  // The event id, message id and turn number are stored as given, with no matching rows required;
  // objective_key defaults to "reward", and the annotation keeps its JSON null.
  ASSERT_TRUE(l.run(l.storage->insert_event_reward("s", 77, 3, 4, er)));
  EXPECT_EQ(l.q("SELECT event_id, message_id, turn_number, objective_key, annotation FROM event_rewards")[0],
            J(R"({"event_id":77,"message_id":3,"turn_number":4,"objective_key":"reward","annotation":"{\"x\":null}"})"));
  // Counts are recomputed from the child tables: 1 timestep, 0 events and 1 message, while
  // metadata stays NULL because the session was created with JSON null.
  ASSERT_TRUE(l.run(l.storage->update_session_counts("s")));
  EXPECT_EQ(l.q("SELECT num_timesteps, num_events, num_messages, metadata FROM session_traces")[0],
            J(R"({"num_timesteps":1,"num_events":0,"num_messages":1,"metadata":null})"));
  // Times are written as RFC 3339 text with milliseconds and a "+00:00" offset rather than "Z";
  // completed_at holds t0 from the last successful update.
  EXPECT_EQ(l.q("SELECT started_at, completed_at, step_index FROM session_timesteps")[0],
            J(R"({"started_at":"2024-05-01T10:00:00.250+00:00","completed_at":"2024-05-01T10:00:00.250+00:00","step_index":0})"));

  // The result wraps an optional: success with a value for a stored session, success with an empty
  // optional for an unknown one.
  auto trace = l.run(l.storage->get_session("s"));
  ASSERT_TRUE(trace && *trace);
  EXPECT_EQ((*trace)->created_at, t0);
  ASSERT_EQ((*trace)->session_time_steps.size(), 1u);
  EXPECT_EQ((*trace)->session_time_steps[0].turn_number, 2);
  EXPECT_TRUE((*trace)->event_history.empty());
  auto none = l.run(l.storage->get_session("zz"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Stored values a reader cannot take.
  l.q("INSERT INTO session_traces (session_id, created_at, metadata) VALUES ('bad', 'yesterday', '[1]')");
  auto bad = l.run(l.storage->get_session("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "internal error: invalid datetime: input contains invalid characters");
  // Metadata that is not a JSON object ('[1]') is read as empty metadata, and a NULL started_at is
  // accepted; neither fails the read.
  l.q("INSERT INTO session_traces (session_id, created_at, metadata) VALUES ('b2', '2024-01-01T00:00:00Z', '[1]')");
  l.q("INSERT INTO session_timesteps (session_id, step_id, step_index, started_at) VALUES ('b2', 'x', 1, NULL)");
  auto b2 = l.run(l.storage->get_session("b2"));
  ASSERT_TRUE(b2 && *b2);
  EXPECT_TRUE((*b2)->metadata.empty());
  // A step_index beyond the 32-bit signed range (above 2147483647) makes the read fail with a
  // Database-kind error.
  l.q("INSERT INTO session_timesteps (session_id, step_id, step_index) VALUES ('b2', 'y', 3000000000)");
  auto b3 = l.run(l.storage->get_session("b2"));
  ASSERT_FALSE(b3);
  EXPECT_EQ(b3.error().kind(), TracingError::Kind::Database);

  // Deleting reports true when the session existed and false on the repeat; the loop checks that
  // the child rows for "s" went with it.
  EXPECT_TRUE(*l.run(l.storage->delete_session("s")));
  EXPECT_FALSE(*l.run(l.storage->delete_session("s")));
  for (const char* t : {"session_timesteps", "messages", "event_rewards", "outcome_rewards"})
    EXPECT_EQ(l.q(std::string("SELECT count(*) AS n FROM ") + t + " WHERE session_id='s'")[0]["n"], 0) << t;
}

TEST(TraceStorageLocal, QueryParametersResultsAndRefusals) {
  Local l;
  // 18446744073709551615 does not fit a signed 64-bit integer and is bound as a real; the object
  // is bound as JSON text with sorted keys, true as 1, and null as SQL NULL.
  QueryParams pos{std::vector<Json>{J("18446744073709551615"), J(R"({"b":1,"a":[true]})"), J("true"), J("null")}};
  EXPECT_EQ(l.q("SELECT typeof(?1) AS t1, ?2 AS j, ?3 AS b, ?4 AS n", pos)[0],
            J(R"({"t1":"real","j":"{\"a\":[true],\"b\":1}","b":1,"n":null})"));
  // Named parameters carry their prefix in the name, and both ":" and "@" forms bind.
  QueryParams named{std::vector<NamedParam>{{":x", J("1")}, {"@y", J("\"t\"")}}};
  EXPECT_EQ(l.q("SELECT :x AS x, @y AS y", named)[0], J(R"({"x":1,"y":"t"})"));
  // With two columns named a, the later value wins in the row object; a blob comes back as a list
  // of byte values, and 9e999 overflows to infinity in SQLite and is returned as null.
  EXPECT_EQ(l.q("SELECT 1 AS a, 2 AS a, x'01ff' AS b, 9e999 AS inf, 'txt' AS t")[0],
            J(R"({"a":2,"b":[1,255],"inf":null,"t":"txt"})"));
  // A statement that yields no rows gives an empty vector, not an error.
  EXPECT_TRUE(l.q("CREATE TABLE x (a)").empty());
  // Trailing semicolons, empty statements and comments after the first statement are allowed and
  // do not count as a second statement.
  EXPECT_EQ(l.q("SELECT 1; -- only a comment after\n ;").size(), 1u);
  // A second real statement refuses the whole text as InvalidInput before anything runs, which is
  // why the events table is still present afterwards.
  auto two = l.run(l.storage->query("SELECT 1; DROP TABLE events", {}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), TracingError::Kind::InvalidInput);
  EXPECT_FALSE(l.q("SELECT name FROM sqlite_master WHERE name='events'").empty());
  // Errors raised by SQLite itself are prefixed "database error: ".
  auto broken = l.run(l.storage->query("SELEC 1", {}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display().rfind("database error: ", 0), 0u);
  // A named parameter that the statement does not contain is refused rather than ignored.
  auto unknown = l.run(l.storage->query("SELECT :x", QueryParams{std::vector<NamedParam>{{":nope", J("1")}}}));
  ASSERT_FALSE(unknown);
}

TEST(TraceStorageLocal, SaveSessionWritesTheWholeTraceInOneTransaction) {
  Local l;
  SessionTrace t = SessionTrace::make("s");
  SessionTimeStep a = SessionTimeStep::make("a", 0);
  // Marks the step as completed before it is saved.
  a.complete();
  t.session_time_steps.push_back(a);
  t.event_history.push_back(*records::from_json<TracingEvent>(J(R"({"event_type":"runtime"})")));
  t.event_history.push_back(*records::from_json<TracingEvent>(J(R"({"event_type":"runtime"})")));
  t.markov_blanket_message_history.push_back(MarkovBlanketMessage{});
  // Event 0 is tied to no step and event 1 to step 0; the join below shows event 1 without a step
  // and event 2 under step "a".
  TraceLayout layout{{std::nullopt, std::size_t{0}}, {std::size_t{0}}};
  auto saved = l.run(l.storage->save_session(t, layout));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(l.q("SELECT e.id, s.step_id FROM events e LEFT JOIN session_timesteps s ON e.timestep_id = s.id ORDER BY e.id"),
            (std::vector<Json>{J(R"({"id":1,"step_id":null})"), J(R"({"id":2,"step_id":"a"})")}));
  EXPECT_EQ(l.q("SELECT num_timesteps, num_events, num_messages FROM session_traces")[0],
            J(R"({"num_timesteps":1,"num_events":2,"num_messages":1})"));
  // A failure leaves nothing behind.
  l.q("CREATE TRIGGER no_msgs BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no messages'); END");
  t.session_id = "s2";
  auto r = l.run(l.storage->save_session(t, layout));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database error: no messages");
  // Neither the events nor the session row for "s2" remain: the whole save rolls back as one
  // transaction.
  EXPECT_EQ(l.q("SELECT count(*) AS n FROM events WHERE session_id='s2'")[0]["n"], 0);
  EXPECT_EQ(l.q("SELECT count(*) AS n FROM session_traces WHERE session_id='s2'")[0]["n"], 0);
}

TEST(TraceStorageLocal, PathsAreTakenLiterally) {
  const std::string dir = testing::TempDir();
  Local file(dir + "/trace_file_test.db");
  ASSERT_TRUE(file.storage);
  // A path with an embedded NUL byte is refused instead of being cut short at "a".
  auto nul = file.run(LibsqlTraceStorage::open_file(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  // A file in a directory that does not exist fails to open, reported as a database error.
  auto missing = file.run(LibsqlTraceStorage::open_file(dir + "/no/such/dir/x.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("database error: ", 0), 0u);
}

TEST(TraceStorageLocal, LockWaitEndsOnceTheCallerIsInterrupted) {
  const std::string path = testing::TempDir() + "/trace_lock_wait.db";
  // Removes the database and its WAL and shared-memory files left by an earlier run, so the test
  // starts from a new file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  Local l(path);
  ASSERT_TRUE(l.storage);
  // Another connection holds the write lock, as another process would.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The exclusive transaction on this second connection holds the write lock until the ROLLBACK
  // below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Counts how often the interrupt check is asked; it reports interruption once the count passes
  // interrupted_after.
  struct Probe {
    std::atomic<int> asked{0};
    int interrupted_after = 0;
  } probe;
  probe.interrupted_after = 4;
  auto write = [&]() -> boost::asio::awaitable<TracingResult<void>> {
    // The check of a blocking caller, on the thread that runs the statement.
    async_runtime::InterruptCheck check(
        [](void* arg) noexcept {
          auto* p = static_cast<Probe*>(arg);
          // With interrupted_after at 4, calls 1 to 4 return false and call 5 returns true.
          return ++p->asked > p->interrupted_after;
        },
        &probe);
    co_return co_await l.storage->ensure_session("s", UtcTimestamp::now(), J("null"));
  };
  const auto started = std::chrono::steady_clock::now();
  // The write fails with SQLite's busy message only after the check was asked more than 4 times,
  // and well under 2.5 s, so the wait ends on the interruption rather than running on.
  auto refused = l.run(write());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "database error: database is locked");
  EXPECT_GT(probe.asked.load(), probe.interrupted_after);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // Once the lock is gone, the same storage writes.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto written = l.run(l.storage->ensure_session("s", UtcTimestamp::now(), J("null")));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(l.q("SELECT count(*) AS n FROM session_traces")[0]["n"], 1);
}

TEST(SqlSplitter, FirstStatementAndTrailingText) {
  struct C {
    const char* sql;
    const char* first;
    bool trailing;
  };
  // Each case gives the input, the first statement as returned (with its semicolon when present),
  // and whether anything besides whitespace, semicolons and comments follows it.
  const C cases[] = {
      {"SELECT 1", "SELECT 1", false},
      {"SELECT 1;", "SELECT 1;", false},
      {"SELECT 1; ; -- x\n /* y */", "SELECT 1;", false},
      {"SELECT 1; SELECT 2", "SELECT 1;", true},
      {"SELECT ';'; x", "SELECT ';';", true},
      {"SELECT \"a;b\" FROM t", "SELECT \"a;b\" FROM t", false},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; SELECT 2; END; SELECT 3",
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; SELECT 2; END;", true},
      {"SELECT 1 /* ; unterminated", "SELECT 1 /* ; unterminated", false},
  };
  for (const auto& c : cases) {
    const auto s = db::split_first_statement(c.sql);
    EXPECT_EQ(s.first, c.first) << c.sql;
    EXPECT_EQ(s.trailing, c.trailing) << c.sql;
  }
}

TEST(Hrana, PipelineBodyAndAnswers) {
  // The libsql scheme becomes https, host, port and path are kept, and the pipeline path is
  // appended without a doubled slash; a query string such as an auth token is dropped.
  EXPECT_EQ(db::hrana::pipeline_url("libsql://db.example:8080/x/"), "https://db.example:8080/x/v2/pipeline");
  EXPECT_EQ(db::hrana::pipeline_url("https://h?authToken=t"), "https://h/v2/pipeline");
  // The positional infinity is encoded as a null argument, as the expected args list shows in its
  // last entry.
  const db::Stmt stmts[] = {
      db::Stmt{"INSERT", {db::Arg::of(std::int64_t{-5}), db::Arg::of(1.5), db::Arg::null(),
                          db::Arg::of(std::string_view("t")), db::Arg::blob(std::string_view("\x01\xff", 2)),
                          db::Arg::of(std::numeric_limits<double>::infinity())},
               {{":n", db::Arg::of(std::int64_t{1})}}, true},
      db::Stmt{"SELECT last_insert_rowid()", {}, {}, true},
  };
  // Framing two statements adds BEGIN, COMMIT and ROLLBACK: 1 + 2 + 2 = 5 steps, and first() is 1,
  // the index of the first caller statement.
  db::hrana::BatchShape shape;
  const Json body = J(db::hrana::build_pipeline(stmts, true, shape));
  EXPECT_EQ(shape.first(), 1u);
  EXPECT_EQ(shape.steps(), 5u);
  const Json& steps = body["requests"][0]["batch"]["steps"];
  ASSERT_EQ(steps.size(), 5u);
  // A null baton opens a new stream, and the second request closes it after the batch.
  EXPECT_EQ(body["baton"], nullptr);
  EXPECT_EQ(body["requests"][1]["type"], "close");
  // Framed as libSQL's clients frame a transaction.
  EXPECT_EQ(steps[0], J(R"({"stmt":{"sql":"BEGIN","want_rows":false}})"));
  EXPECT_EQ(steps[1]["stmt"]["args"],
            J(R"([{"type":"integer","value":"-5"},{"type":"float","value":1.5},{"type":"null"},{"type":"text","value":"t"},{"type":"blob","base64":"Af8="},{"type":"null"}])"));
  EXPECT_EQ(steps[1]["stmt"]["named_args"], J(R"([{"name":":n","value":{"type":"integer","value":"1"}}])"));
  // Each step runs only if the step before it succeeded, so one failure skips everything after it
  // and the COMMIT.
  EXPECT_EQ(steps[1]["condition"], J(R"({"type":"ok","step":0})"));
  EXPECT_EQ(steps[2]["condition"], J(R"({"type":"ok","step":1})"));
  EXPECT_EQ(steps[3], J(R"({"stmt":{"sql":"COMMIT","want_rows":false},"condition":{"type":"ok","step":2}})"));
  // ROLLBACK runs only when the COMMIT at step 3 did not succeed.
  EXPECT_EQ(steps[4], J(R"({"stmt":{"sql":"ROLLBACK","want_rows":false},"condition":{"type":"not","cond":{"type":"ok","step":3}}})"));
  db::hrana::BatchShape plain;
  // Without framing a single statement is sent as one step with no condition.
  const Json unframed = J(db::hrana::build_pipeline(std::span(stmts, 1), false, plain));
  EXPECT_EQ(plain.steps(), 1u);
  EXPECT_EQ(unframed["requests"][0]["batch"]["steps"][0].count("condition"), 0u);

  // One statement in a transaction: BEGIN, the statement, COMMIT, ROLLBACK.
  const db::hrana::BatchShape one{1, true};
  // Integers arrive as decimal strings and int64 max is read exactly; unpadded base64 "Af8" is
  // accepted; a float with a null value becomes NaN; a null column name becomes nullopt; the
  // skipped ROLLBACK has a null result.
  const std::string ok = R"({"baton":null,"results":[{"type":"ok","response":{"type":"batch","result":{
      "step_results":[{"cols":[],"rows":[]},{"cols":[{"name":"a"},{"name":null}],"rows":[[
        {"type":"integer","value":"9223372036854775807"},{"type":"blob","base64":"Af8"}],
        [{"type":"float","value":null},{"type":"text","value":"x"}]]},{"cols":[],"rows":[]},null],
      "step_errors":[null,null,null,null]}}}]})";
  auto r = db::hrana::read_pipeline(ok, one);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].columns[1], std::nullopt);
  EXPECT_EQ(std::get<std::int64_t>((*r)[0].rows[0][0]), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(std::get<db::Blob>((*r)[0].rows[0][1]).bytes, (std::vector<std::uint8_t>{1, 255}));
  EXPECT_TRUE(std::isnan(std::get<double>((*r)[0].rows[1][0])));
  // Builds a single ok batch answer from the given step_results and step_errors arrays.
  auto batch = [](std::string results, std::string errors) {
    return R"({"results":[{"type":"ok","response":{"type":"batch","result":{"step_results":)" + results +
           R"(,"step_errors":)" + errors + "}}}]}";
  };
  const std::string empty = R"({"cols":[],"rows":[]})";
  // Pairs of answer text and the expected start of the error; cases cover a stream error, a
  // statement error, a refused COMMIT (with and without a ROLLBACK error), a skipped COMMIT or
  // statement, a wrong step count, non-JSON, an unparsable integer and repeated keys.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"results":[{"type":"error","error":{"message":"stream expired"}}]})", "database error: stream expired"},
      {batch("[" + empty + ",null,null," + empty + "]", R"([null,{"message":"no such table: x"},null,null])"),
       "database error: no such table: x"},
      // Every statement ran, the server refused the COMMIT and rolled back:
      // the run failed, whatever the statements returned.
      {batch("[" + empty + "," + empty + ",null," + empty + "]", R"([null,null,{"message":"database is locked"},null])"),
       "database error: database is locked"},
      {batch("[" + empty + "," + empty + ",null,null]",
             R"([null,null,{"message":"database or disk is full"},{"message":"cannot rollback - no transaction is active"}])"),
       "database error: database or disk is full"},
      {batch("[" + empty + "," + empty + ",null,null]", "[null,null,null,null]"),
       "database error: the server skipped the commit of the batch"},
      {batch("[" + empty + ",null," + empty + ",null]", "[null,null,null,null]"),
       "database error: the server skipped a statement of the batch"},
      {batch("[" + empty + "," + empty + "]", "[null,null]"), "database error: malformed answer from the database server"},
      {"<html>", "database error: malformed answer from the database server"},
      {batch("[" + empty + R"(,{"cols":[],"rows":[[{"type":"integer","value":"x"}]]},)" + empty + ",null]",
             "[null,null,null,null]"),
       "database error: malformed statement result in the server's answer"},
      // A repeated key is refused, also after a first value of another kind.
      {batch("[" + empty + R"(,{"cols":1,"cols":[],"rows":[]},)" + empty + ",null]", "[null,null,null,null]"),
       "database error: malformed answer from the database server"},
      {batch("[" + empty + R"(,{"cols":[],"rows":5,"rows":[]},)" + empty + ",null]", "[null,null,null,null]"),
       "database error: malformed answer from the database server"},
  };
  for (const auto& [answer, want] : failures) {
    auto f = db::hrana::read_pipeline(answer, one);
    ASSERT_FALSE(f) << answer;
    // Only the start is compared, since a message may carry more text after the expected part.
    EXPECT_EQ(f.error().display().substr(0, want.size()), want) << answer;
  }
}

// The answer is read as it streams, so its pieces may come in any order and
// with members of their own; what no libSQL server sends (a repeated key, a
// row without values, more steps than were sent) is refused.
TEST(Hrana, AnswersReadInAnyOrder) {
  const db::hrana::BatchShape one{1, true};
  // Keys come in shuffled order, unknown members such as extra, decltype and affected_row_count
  // are ignored, and results after the first, including one with no type, are not inspected.
  const std::string reordered = R"({"results":[{"response":{"result":{"step_errors":[null,null,null,null],
      "extra":[[[]]],"step_results":[{"rows":[],"cols":[]},{"rows":[[{"value":"7","type":"integer","x":{}}],
      [{"base64":"AQ","type":"blob"}]],"cols":[{"decltype":"INT","name":"n"}],"affected_row_count":0},
      {"cols":[],"rows":[]},null]},"type":"batch"},"type":"ok"},{"type":"ok"},{"more":1}],"baton":null})";
  auto r = db::hrana::read_pipeline(reordered, one);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].columns, (std::vector<std::optional<std::string>>{"n"}));
  ASSERT_EQ((*r)[0].rows.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>((*r)[0].rows[0][0]), 7);
  EXPECT_EQ(std::get<db::Blob>((*r)[0].rows[1][0]).bytes, (std::vector<std::uint8_t>{1}));

  // Wraps one statement result between an empty BEGIN result and an empty COMMIT result, with a
  // skipped ROLLBACK and no errors.
  auto batch = [](std::string statement) {
    return R"({"results":[{"type":"ok","response":{"type":"batch","result":{"step_results":[{"cols":[],"rows":[]},)" +
           statement + R"(,{"cols":[],"rows":[]},null],"step_errors":[null,null,null,null]}}}]})";
  };
  const std::string answer = "database error: malformed answer from the database server";
  const std::string statement = "database error: malformed statement result in the server's answer";
  const std::string value = "database error: malformed value in the server's answer";
  // Repeated keys and step counts that differ from the four sent are answer errors; rows that do
  // not fit the columns are statement errors; a value of the wrong type or shape is a value error.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"results":[],"results":[{"type":"error","error":{"message":"x"}}]})", answer},
      {R"({"results":[{"type":"error","type":"error","error":{"message":"x"}}]})", answer},
      {batch(R"({"cols":[],"rows":[],"rows":[]})"), answer},
      {R"({"results":[{"type":"ok","response":{"type":"batch","result":{"step_results":[null,null,null,null,[]],
          "step_errors":[null,null,null,null]}}}]})", answer},
      {R"({"results":[{"type":"ok","response":{"type":"batch","result":{"step_results":[null,null,null,null],
          "step_errors":[null,null,null,null,null]}}}]})", answer},
      {batch(R"({"cols":[],"rows":[[]]})"), statement},
      {batch(R"({"cols":[{"name":"a"}],"rows":[[],[]]})"), statement},
      {batch(R"({"rows":[[{"type":"null"}],[{"type":"null"},{"type":"null"}]],"cols":[{"name":"a"}]})"), statement},
      {batch(R"({"rows":[[{"type":"null"}],[{"type":"bad"}]],"cols":[{"name":"a"},{"name":"b"}]})"), statement},
      {batch(R"({"rows":[[{"type":"null"}],[{"type":"bad"}]],"cols":[{"name":"a"}]})"), value},
      {batch(R"({"cols":[{"name":"a"}],"rows":[[{"type":"integer","value":7}]]})"), value},
      {batch(R"({"cols":[{"name":"a"}],"rows":[[{"type":"text","value":["x"]}]]})"), value},
      {batch(R"({"cols":[{"name":"a"}],"rows":[[{"type":"text","value":"x"}]],"cols":[]})"), answer},
      {batch(R"({"cols":[1],"rows":[]})"), statement},
      {batch(R"({"cols":[],"rows":[]} )") + "x", answer},
  };
  for (const auto& [text, want] : failures) {
    auto f = db::hrana::read_pipeline(text, one);
    ASSERT_FALSE(f) << text;
    // Here the whole message must match, not just its start.
    EXPECT_EQ(f.error().display(), want) << text;
  }
}

TEST(HranaRemote, ServerFailuresAndStallsAreBounded) {
  auto certs = testsupport::TestCertificates::make();
  // TLS needs test certificates made with openssl, so the test is skipped when they cannot be
  // created.
  if (!certs) GTEST_SKIP() << "openssl is not available";
  // SSL_CERT_FILE points the client at the test CA for this scope, so the scripted server's
  // certificate is accepted.
  testsupport::ScopedEnv ca("SSL_CERT_FILE", certs->ca_file);
  testsupport::ScriptedServer server(
      [](const testsupport::RecordedRequest& r) {
        testsupport::Answer a;
        // A request whose body contains "stall" is held for 3000 ms, the bearer token "bad" gets a
        // 401 with a JSON message, and anything else gets a 500 with an HTML body.
        if (r.body.find("stall") != std::string::npos) {
          a.delay = std::chrono::milliseconds(3000);
        } else if (r.header("authorization") == std::optional<std::string>("Bearer bad")) {
          a.status = 401;
          a.body = R"({"message":"Unauthorized: invalid token"})";
        } else {
          a.status = 500;
          a.headers = {{"Content-Type", "text/html"}};
          a.body = "<html><body>Internal Server Error</body></html>";
        }
        return a;
      },
      &*certs);
  IoRunner io{1};
  const std::string url = "https://localhost:" + std::to_string(server.port());
  auto open = [&](std::string token, bool init) {
    StorageConfig c = StorageConfig::turso(url, std::move(token));
    c.auto_initialize = init;
    // The 500 ms remote timeout bounds how long a stalled request can take.
    c.remote_timeout = std::chrono::milliseconds(500);
    return io.run(LibsqlTraceStorage::open(c));
  };
  // With initialization on, open sends the schema, so the 401 and the server's message come back
  // from open itself.
  auto bad = open("bad", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "database error: the database server answered HTTP 401: Unauthorized: invalid token");
  // A non-JSON error body is quoted as it was received, after the status code.
  auto html = open("t0k", true);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().display(),
            "database error: the database server answered HTTP 500: <html><body>Internal Server Error</body></html>");
  // Without initialization, open succeeds even though this server fails every request.
  auto s = open("t0k", false);
  ASSERT_TRUE(s);
  const auto started = std::chrono::steady_clock::now();
  // The server waits 3 s, but the query fails under 2.5 s as a request failure, so the timeout is
  // what ends the wait.
  auto stalled = io.run((*s)->query("SELECT 'stall'", {}));
  ASSERT_FALSE(stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(stalled.error().display().rfind("database error: request to the database server failed: ", 0), 0u)
      << stalled.error().display();
  // Every request, failing or not, is a POST to the pipeline path.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target, "/v2/pipeline");
    EXPECT_EQ(r.method, "POST");
  }
  // The token is never part of an error text.
  EXPECT_EQ(html.error().display().find("t0k"), std::string::npos);
}

// A libSQL server in a few lines: runs nothing, answers every step of a
// batch as done (the id query with 41), evaluates the batch's conditions,
// and refuses as many COMMITs as it is told to.
TEST(HranaRemote, RefusedCommitFailsTheRunAndInitializeCanBeRepeated) {
  auto certs = testsupport::TestCertificates::make();
  if (!certs) GTEST_SKIP() << "openssl is not available";
  testsupport::ScopedEnv ca("SSL_CERT_FILE", certs->ca_file);
  // Shared between the test thread and the server's handler, hence atomic; each positive value
  // refuses that many COMMITs.
  std::atomic<int> refuse_commits{0};
  testsupport::ScriptedServer server(
      [&](const testsupport::RecordedRequest& r) {
        const Json request = J(r.body);
        Json results = Json::array();
        Json errors = Json::array();
        // Evaluates a step condition: "not" negates its inner condition, and "ok" holds when that
        // step left a non-null result, so a refused COMMIT makes the ROLLBACK run.
        std::function<bool(const Json&)> holds = [&](const Json& c) -> bool {
          if (c["type"] == "not") return !holds(c["cond"]);
          return !results[c["step"].get<std::size_t>()].is_null();
        };
        for (const Json& st : request["requests"][0]["batch"]["steps"]) {
          if (st.contains("condition") && !holds(st["condition"])) {
            results.push_back(nullptr);
            errors.push_back(nullptr);
            continue;
          }
          const std::string sql = st["stmt"]["sql"];
          // A refused COMMIT gets a null result and a busy error, as a locked database would give.
          if (sql == "COMMIT" && refuse_commits.load() > 0) {
            --refuse_commits;
            results.push_back(nullptr);
            errors.push_back(Json{{"message", "database is locked"}, {"code", "SQLITE_BUSY"}});
            continue;
          }
          Json result = J(R"({"cols":[],"rows":[]})");
          // Only the id query returns a row, always 41; every other step returns no rows.
          if (sql == "SELECT last_insert_rowid()")
            result = J(R"({"cols":[{"name":"id"}],"rows":[[{"type":"integer","value":"41"}]]})");
          results.push_back(std::move(result));
          errors.push_back(nullptr);
        }
        testsupport::Answer a;
        // The answer holds the batch result and a close response for the second request.
        a.body = json_text::dump_compact(Json{
            {"baton", nullptr},
            {"results", Json::array({Json{{"type", "ok"},
                                          {"response", Json{{"type", "batch"},
                                                            {"result", Json{{"step_results", results},
                                                                            {"step_errors", errors}}}}}},
                                     Json{{"type", "ok"}, {"response", Json{{"type", "close"}}}}})}});
        return a;
      },
      &*certs);
  IoRunner io{1};
  StorageConfig c = StorageConfig::turso("https://localhost:" + std::to_string(server.port()), "t0k");
  c.auto_initialize = false;
  auto s = io.run(LibsqlTraceStorage::open(c));
  ASSERT_TRUE(s) << s.error().display();
  // Counts the requests that carried the schema script, showing how often initialize really sent
  // it.
  auto schema_batches = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.body.find("CREATE TABLE") != std::string::npos ? 1 : 0;
    return n;
  };

  refuse_commits = 1;
  // The server refuses the COMMIT of the schema batch, so initialize fails with the server's
  // message.
  auto refused = io.run((*s)->initialize());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "database error: database is locked");
  // Not marked initialized: the next call sends the schema again.
  ASSERT_TRUE(io.run((*s)->initialize()));
  EXPECT_EQ(schema_batches(), 2u);
  // The third call sends nothing, since the count stays at 2 once an initialize has succeeded.
  ASSERT_TRUE(io.run((*s)->initialize()));
  EXPECT_EQ(schema_batches(), 2u);

  OutcomeReward reward;
  refuse_commits = 1;
  // The server still returns 41 for the id query, but because its COMMIT was refused, the insert
  // fails instead of returning an id for a rolled-back row.
  auto phantom = io.run((*s)->insert_outcome_reward("s", reward));
  ASSERT_FALSE(phantom) << "a row id of a rolled-back insert: " << *phantom;
  EXPECT_EQ(phantom.error().display(), "database error: database is locked");
  // With the COMMIT accepted, the insert returns the id read from the server's answer, 41.
  auto id = io.run((*s)->insert_outcome_reward("s", reward));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, 41);
}

}  // namespace
