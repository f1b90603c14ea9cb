"""One storage suite over the three kinds of trace database: a private
in-memory one, a local file, and a remote libSQL server (the Hrana stand-in
process, over HTTPS with a throw-away CA). The stand-in itself is checked
against the libsql-client package, so that it speaks what real clients
speak; its faults (401, a 500 page, a stall) end remote calls cleanly."""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import orvan_ai_py as m
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from hrana_standin import HranaStandin  # noqa: E402
from scripted_backend import write_tls_material  # noqa: E402
from conftest import deeper_than_the_interpreter_may_allow, release_build_only  # noqa: E402

TOKEN = "t0k-secret"


@pytest.fixture(scope="module")
def tls_material(tmp_path_factory):
    pytest.importorskip("trustme")
    return write_tls_material(tmp_path_factory.mktemp("hrana-tls"))


@pytest.fixture(scope="module")
def standin(tls_material, tmp_path_factory):
    db = tmp_path_factory.mktemp("hrana-db") / "remote.db"
    server = HranaStandin.start(db, TOKEN, certfile=tls_material / "server.pem")
    yield server
    server.stop()


@pytest.fixture
def trusted(tls_material, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(tls_material / "ca.pem"))


class Backend:
    """Opens storages of one kind and reads the database underneath with
    Python's sqlite3."""

    def __init__(self, kind, open_storage, db_path):
        self.kind = kind
        self.open = open_storage
        self.db_path = db_path

    def peek(self, sql, *args):
        if self.db_path is None:
            return None
        con = sqlite3.connect(self.db_path)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()


@pytest.fixture(params=["memory", "file", "remote"])
def backend(request, tmp_path):
    if request.param == "memory":
        return Backend("memory", m.LibsqlTraceStorage.memory, None)
    if request.param == "file":
        path = str(tmp_path / "suite.db")
        return Backend("file", lambda: m.LibsqlTraceStorage.file(path), path)
    server = request.getfixturevalue("standin")
    request.getfixturevalue("trusted")
    empty_remote(server)
    url = server.url("libsql", "localhost")
    return Backend("remote", lambda: m.LibsqlTraceStorage.turso(url, TOKEN), str(server.db_path))


def empty_remote(server):
    """A fresh database for each test: the stand-in serves one file."""
    server.reset()
    con = sqlite3.connect(server.db_path)
    names = con.execute("SELECT name FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'").fetchall()
    for (name,) in names:
        con.execute(f'DROP TABLE "{name}"')
    con.commit()
    con.close()


def tables(db_path):
    """The tables of the file, but for SQLite's own sequence table (which stays once made)."""
    con = sqlite3.connect(db_path)
    try:
        return sorted(n for (n,) in con.execute(
            "SELECT name FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'"))
    finally:
        con.close()


def free_to_write(db_path):
    """True when no transaction holds the file: a writer gets in at once."""
    con = sqlite3.connect(db_path, timeout=0, isolation_level=None)
    try:
        con.execute("BEGIN IMMEDIATE")
        con.execute("ROLLBACK")
        return True
    except sqlite3.OperationalError:
        return False
    finally:
        con.close()


def test_schema_and_idempotent_initialize(backend):
    s = backend.open()
    names = [r["name"] for r in s.query("SELECT name FROM sqlite_master WHERE type = ?1 ORDER BY name", ["table"])]
    assert names == ["event_rewards", "events", "messages", "outcome_rewards", "session_timesteps",
                     "session_traces", "sqlite_sequence"]
    indexes = s.query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name")
    assert [r["name"] for r in indexes] == [
        "idx_event_rewards_session", "idx_events_session", "idx_events_timestep", "idx_messages_session",
        "idx_outcome_rewards_session", "idx_timesteps_session"]
    cols = s.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('outcome_rewards')")
    assert cols[2] == {"name": "objective_key", "type": "TEXT", "notnull": 0, "dflt_value": "'reward'", "pk": 0}
    assert s.initialize() is None and s.close() is None
    assert s.query("SELECT 1") == [{"1": 1}]
    # Opening again over the same database changes nothing.
    if backend.kind != "memory":
        assert backend.open().query("SELECT count(*) AS n FROM sqlite_master WHERE type='table'") == [{"n": 7}]


def test_session_round_trip(backend):
    tracer = m.SessionTracer(backend.open())
    tracer.start_session("s1", metadata={"b": [1], "a": None})
    tracer.start_timestep("t0", turn_number=1)
    cais = tracer.record_event({"model_name": "m", "cost_usd": -0.125, "call_records": [],
                                "system_state_before": None, "event_metadata": [1, "x"]})
    env = tracer.record_event({"reward": 0.5, "truncated": True, "system_state_before": {"s": 1}})
    assert env == cais + 1
    tracer.record_message({"content": {}, "message_type": "tool"})
    tracer.end_timestep()
    run = tracer.record_event({"actions": [3]})
    tracer.record_event_reward(run, {"reward_value": 2, "objective_key": "acc"})
    tracer.record_outcome_reward({"total_reward": 3.5, "annotation": [1]})
    trace = tracer.end_session()

    q = tracer.query
    assert q("SELECT num_timesteps, num_events, num_messages, metadata FROM session_traces") == [
        {"num_timesteps": 1, "num_events": 3, "num_messages": 1, "metadata": '{"a":null,"b":[1]}'}]
    events = q("SELECT event_type, timestep_id IS NULL AS outside, cost_cents, call_records, reward, truncated, "
               "system_state_before, event_metadata FROM events ORDER BY id")
    assert events == [
        {"event_type": "cais", "outside": 0, "cost_cents": -13, "call_records": "[]", "reward": None,
         "truncated": None, "system_state_before": None, "event_metadata": '[1,"x"]'},
        {"event_type": "environment", "outside": 0, "cost_cents": None, "call_records": None, "reward": 0.5,
         "truncated": 1, "system_state_before": '{"s":1}', "event_metadata": None},
        {"event_type": "runtime", "outside": 1, "cost_cents": None, "call_records": None, "reward": None,
         "truncated": None, "system_state_before": None, "event_metadata": None},
    ]
    assert q("SELECT content FROM messages") == [{"content": ""}]
    assert q("SELECT objective_key, reward_value, turn_number FROM event_rewards") == [
        {"objective_key": "acc", "reward_value": 2.0, "turn_number": None}]
    assert q("SELECT annotation FROM outcome_rewards") == [{"annotation": "[1]"}]
    got = tracer.get_session("s1")
    assert got["created_at"] == trace["created_at"]
    assert got["session_time_steps"][0]["completed_at"] == trace["session_time_steps"][0]["completed_at"]
    assert got["metadata"] == {"a": None, "b": [1]}
    if backend.db_path:
        # The rows as another reader of the same database sees them.
        assert backend.peek("SELECT typeof(reward), typeof(event_time) FROM events ORDER BY id") == [
            ("null", "real"), ("real", "real"), ("null", "real")]
    assert tracer.delete_session("s1") is True
    assert q("SELECT (SELECT count(*) FROM events) + (SELECT count(*) FROM event_rewards) + "
             "(SELECT count(*) FROM outcome_rewards) AS n") == [{"n": 0}]


def test_values_parameters_and_refusals(backend):
    s = backend.open()
    assert s.query("SELECT ?1 AS a, ?2 AS b, ?3 AS c, x'01ff' AS d, 9e999 AS e, :n AS f".replace(":n", "?4"),
                   [-(2**63), 1.5, "txt", None]) == [{"a": -(2**63), "b": 1.5, "c": "txt", "d": [1, 255],
                                                      "e": None, "f": None}]
    assert s.query("SELECT :x AS x", {"x": {"k": [1]}}) == [{"x": '{"k":[1]}'}]
    assert s.query("CREATE TABLE t (a)") == []
    assert s.query("INSERT INTO t VALUES (?1)", [1]) == []
    with pytest.raises(ValueError, match="^invalid input: query runs a single statement"):
        s.query("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)")
    assert s.query("SELECT count(*) AS n FROM t") == [{"n": 1}]
    with pytest.raises(ValueError, match="^database error: .*no such table"):
        s.query("SELECT * FROM missing_table")


def test_unsaved_tracer_writes_its_trace_at_the_end(backend):
    tracer = m.SessionTracer(backend.open(), auto_save=False)
    tracer.start_session("u")
    tracer.start_timestep("a")
    for i in range(30):
        tracer.record_event({"actions": [i]})
    tracer.record_message({"content": {"text": "hi"}})
    tracer.end_session(True)
    assert tracer.query("SELECT count(*) AS n FROM events e JOIN session_timesteps s ON e.timestep_id = s.id") == [
        {"n": 30}]
    assert tracer.query("SELECT num_events, num_messages FROM session_traces") == [
        {"num_events": 30, "num_messages": 1}]


# ------------------------------------------------------------ the remote kind only


def test_remote_requests_carry_the_token_and_one_pipeline_per_call(standin, trusted):
    standin.reset()
    s = m.LibsqlTraceStorage.turso(standin.url("https", "127.0.0.1"), TOKEN)
    s.query("SELECT 1")
    seen = standin.requests()
    assert {r["path"] for r in seen} == {"/v2/pipeline"}
    assert {r["headers"]["authorization"] for r in seen} == {f"Bearer {TOKEN}"}
    assert all('"type":"close"' in r["body"] for r in seen)


def test_remote_refusals_and_faults(standin, trusted, tls_material, monkeypatch):
    url = standin.url()
    with pytest.raises(ValueError) as e:
        m.LibsqlTraceStorage.turso(url, "wrong")
    assert str(e.value) == ("database error: the database server answered HTTP 401: "
                            "Unauthorized: invalid or missing token")
    assert TOKEN not in str(e.value) and "wrong" not in str(e.value)
    s = m.LibsqlTraceStorage.turso(url, TOKEN)
    standin.fault("500")
    with pytest.raises(ValueError) as e:
        s.query("SELECT 1")
    assert str(e.value).startswith("database error: the database server answered HTTP 500: <html>")
    assert s.query("SELECT 2 AS v") == [{"v": 2}]
    # An untrusted certificate is refused.
    monkeypatch.delenv("SSL_CERT_FILE")
    with pytest.raises(ValueError, match="^database error: request to the database server failed"):
        m.LibsqlTraceStorage.turso(url, TOKEN)


# The server's own words, in an error answer or a statement's error, reach
# the message with their control characters escaped and other text intact.
@pytest.mark.parametrize("how", ["answer", "statement"])
def test_remote_server_text_is_shown_escaped(standin, trusted, how):
    s = m.LibsqlTraceStorage.turso(standin.url(), TOKEN)
    if how == "answer":
        standin.fault("said", message="\x1b[2J\r\n[PL] \u043f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c\x07")
        shown = "\\u{1b}[2J\\r\\n[PL] \u043f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c\\u{7}"
        sql = "SELECT 1"
    else:
        shown = "\\u{1b}"
        sql = "SELECT \x1b[2J"
    with pytest.raises(ValueError) as e:
        s.query(sql)
    text = str(e.value)
    assert text.startswith("database error: ") and shown in text, text
    assert not [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0], repr(text)
    assert s.query("SELECT 2 AS v") == [{"v": 2}]


def test_only_libsql_and_https_urls_are_remote(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Anything else names a local file, whatever it looks like.
    with pytest.raises(ValueError, match="^database error: "):
        m.LibsqlTraceStorage.turso("http://db", TOKEN)  # no directory "http:" here
    (tmp_path / "http:").mkdir()
    m.LibsqlTraceStorage.turso("http://db", "").query("SELECT 1")
    m.SessionTracer.turso(":memory:x", "")
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(("-wal", "-shm"))) == [":memory:x", "http:"]
    assert (tmp_path / "http:" / "db").exists()
    # Exactly ":memory:" is a private database.
    a = m.LibsqlTraceStorage.turso(":memory:", "")
    a.query("CREATE TABLE only_here (x)")
    assert m.LibsqlTraceStorage.turso(":memory:", "").query("SELECT name FROM sqlite_master WHERE name='only_here'") == []


def test_interrupted_remote_call_returns_promptly_and_the_storage_still_works(standin, trusted):
    s = m.LibsqlTraceStorage.turso(standin.url(), TOKEN)
    standin.fault("stall", seconds=20)
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -{int(signal.SIGINT)} {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        s.query("SELECT 1")
    killer.wait()
    assert time.monotonic() - started < 3.0
    assert s.query("SELECT 3 AS v") == [{"v": 3}]


REFUSED_COMMITS = [("SQLITE_BUSY", "database is locked"), ("SQLITE_FULL", "database or disk is full")]


@pytest.mark.parametrize("code,text", REFUSED_COMMITS)
def test_refused_commit_of_the_schema_fails_the_opening(standin, trusted, code, text):
    empty_remote(standin)
    standin.fault("commit", code=code)
    with pytest.raises(ValueError) as e:
        m.LibsqlTraceStorage.turso(standin.url(), TOKEN)
    assert str(e.value) == f"database error: {text}"
    # Nothing of the schema stayed, and no transaction was left open.
    assert tables(standin.db_path) == []
    assert free_to_write(standin.db_path)
    # Once the server commits again, opening creates the schema.
    s = m.LibsqlTraceStorage.turso(standin.url(), TOKEN)
    assert len(s.query("SELECT name FROM sqlite_master WHERE type='table'")) == 7


# Each write of a tracer whose commit the server refuses: the call raises and
# every table is as it was before.
WRITES = {
    "event": lambda t: t.record_event({"actions": [1]}),
    "message": lambda t: t.record_message({"content": {"text": "hi"}, "message_type": "user"}),
    "outcome_reward": lambda t: t.record_outcome_reward({"total_reward": 1.0}),
    "event_reward": lambda t: t.record_event_reward(1, {"reward_value": 1.0}),
    "timestep": lambda t: t.start_timestep("t1"),
    "delete": lambda t: t.delete_session("c"),
}
COUNTS = ("SELECT (SELECT count(*) FROM session_traces) AS sessions, (SELECT count(*) FROM session_timesteps) AS "
          "steps, (SELECT count(*) FROM events) AS events, (SELECT count(*) FROM messages) AS messages, "
          "(SELECT count(*) FROM outcome_rewards) AS outcomes, (SELECT count(*) FROM event_rewards) AS rewards")


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("code,text", REFUSED_COMMITS)
def test_refused_commit_of_a_write_raises_and_leaves_nothing(standin, trusted, write, code, text):
    empty_remote(standin)
    tracer = m.SessionTracer(m.LibsqlTraceStorage.turso(standin.url(), TOKEN))
    tracer.start_session("c")
    tracer.start_timestep("t0")
    first = tracer.record_event({"actions": [0]})
    before = tracer.query(COUNTS)
    standin.fault("commit", code=code)
    with pytest.raises(ValueError) as e:
        WRITES[write](tracer)
    assert str(e.value) == f"database error: {text}"
    assert tracer.query(COUNTS) == before
    assert free_to_write(standin.db_path)
    # The next write goes through, and an id it returns names its row.
    got = WRITES[write](tracer)
    if write == "event":
        assert got == first + 1
        assert tracer.query("SELECT id FROM events ORDER BY id") == [{"id": first}, {"id": got}]


def test_refused_commit_of_a_whole_trace_leaves_nothing(standin, trusted):
    empty_remote(standin)
    tracer = m.SessionTracer(m.LibsqlTraceStorage.turso(standin.url(), TOKEN), auto_save=False)
    tracer.start_session("whole")
    tracer.start_timestep("a")
    tracer.record_event({"actions": [1]})
    standin.fault("commit")
    with pytest.raises(ValueError, match="^database error: database is locked$"):
        tracer.end_session(True)
    assert tracer.query(COUNTS) == [{"sessions": 0, "steps": 0, "events": 0, "messages": 0, "outcomes": 0,
                                     "rewards": 0}]


LOCK_HOLDER = """
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()  # holds the lock until the test closes stdin
"""


@pytest.mark.parametrize("call", ["storage", "tracer"])
def test_interrupted_lock_wait_returns_promptly_and_the_storage_still_works(tmp_path, call):
    path = str(tmp_path / "locked.db")
    storage = m.LibsqlTraceStorage.file(path)
    tracer = m.SessionTracer(storage)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -{int(signal.SIGINT)} {os.getpid()}"])
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            if call == "storage":
                storage.query("INSERT INTO session_traces (session_id, created_at) VALUES ('x', 'now')")
            else:
                tracer.start_session("x")
        killer.wait()
        # Well before the 5 s a lock is waited for.
        assert time.monotonic() - started < 3.0
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
    # The lock is gone: the same objects write.
    assert tracer.start_session("x") == "x"
    storage.query("INSERT INTO session_traces (session_id, created_at) VALUES ('y', 'now')")
    assert storage.query("SELECT session_id FROM session_traces ORDER BY session_id") == [
        {"session_id": "x"}, {"session_id": "y"}]


# ------------------------------------------------------------ the stand-in against a real client


def test_standin_speaks_what_libsql_client_speaks(standin, trusted):
    libsql_client = pytest.importorskip("libsql_client")
    standin.reset()
    with libsql_client.create_client_sync(standin.url("https", "localhost"), auth_token=TOKEN) as client:
        client.execute("CREATE TABLE IF NOT EXISTS peer (i INTEGER, r REAL, t TEXT, b BLOB)")
        client.execute("DELETE FROM peer")
        rs = client.execute("INSERT INTO peer VALUES (?, ?, ?, ?)", [2**62, 0.25, "é", b"\x00\x01\xff"])
        assert rs.rows_affected == 1 and rs.last_insert_rowid is not None
        got = client.execute("SELECT i, r, t, b, NULL AS n FROM peer WHERE t = :t", {"t": "é"})
        assert got.columns == ("i", "r", "t", "b", "n")
        assert tuple(got.rows[0]) == (2**62, 0.25, "é", b"\x00\x01\xff", None)
        results = client.batch(["INSERT INTO peer (i) VALUES (1)", "SELECT count(*) FROM peer"])
        assert results[1].rows[0][0] == 2
        with pytest.raises(libsql_client.LibsqlError) as e:
            client.batch(["INSERT INTO peer (i) VALUES (5)", "SELECT * FROM no_such_table"])
        assert "no such table" in str(e.value)
        # The failed batch was rolled back whole.
        assert client.execute("SELECT count(*) FROM peer").rows[0][0] == 2
        # A refused COMMIT fails the client's batch too, and keeps nothing.
        for code, text in REFUSED_COMMITS:
            standin.fault("commit", code=code)
            with pytest.raises(libsql_client.LibsqlError, match=text):
                client.batch(["INSERT INTO peer (i) VALUES (6)"])
        assert client.execute("SELECT count(*) FROM peer").rows[0][0] == 2
    # What our storage reads from the same server agrees with that client.
    ours = m.LibsqlTraceStorage.turso(standin.url(), TOKEN)
    assert ours.query("SELECT i, r, t, b FROM peer WHERE i > 2") == [
        {"i": 2**62, "r": 0.25, "t": "é", "b": [0, 1, 255]}]
    with libsql_client.create_client_sync(standin.url(), auth_token="nope") as refused:
        with pytest.raises(libsql_client.LibsqlError, match="Unauthorized"):
            refused.execute("SELECT 1")


# The stand-in refuses what a real server refuses, and refuses it whole: a
# request holding one malformed piece runs none of its statements.
VALUE_CASES = [
    ({"type": "integer", "value": "42"}, True),
    ({"type": "integer", "value": 42}, False),
    ({"type": "integer", "value": "4.2"}, False),
    ({"type": "integer", "value": str(2**63)}, False),
    ({"type": "float", "value": 1.5}, True),
    ({"type": "float", "value": 2}, True),
    ({"type": "float", "value": "1.5"}, False),
    ({"type": "float", "value": None}, False),
    ({"type": "text", "value": 1}, False),
    ({"type": "blob", "base64": "Af8="}, True),
    ({"type": "blob", "base64": "Af8"}, True),
    ({"type": "blob", "base64": "A?8="}, False),
    ({"type": "blob", "base64": "Af8=="}, False),
    ({"type": "blob", "base64": "A"}, False),
    ({"type": "date", "value": "2024"}, False),
]


def _batch(second_step):
    return {"baton": None, "requests": [
        {"type": "batch", "batch": {"steps": [
            {"stmt": {"sql": "CREATE TABLE probe (v)"}},
            second_step,
        ]}},
        {"type": "close"}]}


@pytest.mark.parametrize("value,accepted", VALUE_CASES)
def test_standin_takes_only_well_formed_values(standin, tls_material, value, accepted):
    empty_remote(standin)
    status, answer = standin.post(_batch({"stmt": {"sql": "INSERT INTO probe VALUES (?)", "args": [value]},
                                          "condition": {"type": "ok", "step": 0}}), cafile=tls_material / "ca.pem")
    assert (status == 200) == accepted, answer
    assert ("probe" in tables(standin.db_path)) == accepted


@pytest.mark.parametrize("step", [
    {"stmt": {"sql": "SELECT 1"}, "condition": {"type": "ok", "step": 1}},  # itself
    {"stmt": {"sql": "SELECT 1"}, "condition": {"type": "not", "cond": {"type": "ok", "step": 2}}},  # later
    {"stmt": {"sql": "SELECT 1"}, "condition": {"type": "maybe"}},
    {"stmt": {"args": []}},  # no SQL
    {"stmt": {"sql": "SELECT :a", "named_args": [{"value": {"type": "null"}}]}},  # a nameless argument
])
def test_standin_refuses_a_malformed_batch_whole(standin, tls_material, step):
    empty_remote(standin)
    status, answer = standin.post(_batch(step), cafile=tls_material / "ca.pem")
    assert status == 400 and answer["code"] == "HRANA_PROTO_ERROR"
    assert tables(standin.db_path) == []


# ------------------------------------------------------------ deep metadata

# The deepest value the module takes from Python objects (its conversions
# stop there): whatever it stores of that depth must read back.
MAX_VALUE_DEPTH = 3000


def nested(depth):
    """A value `depth` containers deep, dicts and lists in turn."""
    v = "leaf"
    for i in range(depth):
        v = {"k": v} if i % 2 == 0 else [v]
    return v


@pytest.fixture
def deep_recursion():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old, 4 * MAX_VALUE_DEPTH))
    yield
    sys.setrecursionlimit(old)


# Stored metadata is one level deeper than the value under its key: the map
# itself. 128 levels was the reader's old bound.
@pytest.mark.parametrize("depth", [126, 127, 128, 129, 200, 1000, MAX_VALUE_DEPTH - 1])
def test_deep_metadata_reads_back_whole(backend, deep_recursion, depth):
    tracer = m.SessionTracer(backend.open())
    meta = {"d": nested(depth), "other": "value"}
    with deeper_than_the_interpreter_may_allow():
        tracer.start_session("s", metadata=meta)
        tracer.start_timestep("st", metadata={"d": nested(depth)})
    tracer.end_session()
    got = tracer.get_session("s")
    assert got["metadata"] == meta
    assert got["session_time_steps"][0]["step_metadata"] == {"d": nested(depth)}


def test_metadata_deeper_than_the_bound_is_refused_on_write(backend, deep_recursion):
    tracer = m.SessionTracer(backend.open())
    with pytest.raises(RecursionError):
        tracer.start_session("s", metadata={"d": nested(MAX_VALUE_DEPTH)})
    assert tracer.current_session_id() is None
    assert tracer.query("SELECT count(*) AS n FROM session_traces") == [{"n": 0}]


# Rows written by other means (an older build, another program): text as
# deep as the module writes reads back; deeper text is not metadata of ours
# and reads as an empty map, without harm whatever its depth.
@pytest.mark.parametrize("depth,readable", [(129, True), (MAX_VALUE_DEPTH, True), (MAX_VALUE_DEPTH + 1, False),
                                            (200_000, False)])
def test_deep_metadata_written_elsewhere(backend, deep_recursion, depth, readable):
    s = backend.open()
    text = '{"d":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
    s.query("INSERT INTO session_traces (session_id, created_at, metadata) VALUES (?1, ?2, ?3)",
            ["s", "2026-01-02T03:04:05+00:00", text])
    with deeper_than_the_interpreter_may_allow():
        got = m.SessionTracer(s).get_session("s")["metadata"]
    if readable:
        want = []
        for _ in range(depth - 2):
            want = [want]
        assert got == {"d": want}
    else:
        assert got == {}



# A thread with a small stack cannot read what the main thread wrote at the
# bound: the read fails rather than give an empty map in its place.
@release_build_only
def test_deep_metadata_on_a_small_stack_reads_whole_or_fails(tmp_path, deep_recursion):
    tracer = m.SessionTracer.file(str(tmp_path / "deep.db"))
    meta = {"d": nested(MAX_VALUE_DEPTH - 1), "other": "value"}
    with deeper_than_the_interpreter_may_allow():
        tracer.start_session("s", metadata=meta)
    tracer.end_session()
    seen = {}

    def read():
        try:
            seen["whole"] = tracer.get_session("s")["metadata"] == meta
        except (ValueError, RecursionError) as e:
            seen["error"] = str(e)

    old = threading.stack_size(256 * 1024)
    try:
        reader = threading.Thread(target=read)
        reader.start()
        reader.join()
    finally:
        threading.stack_size(old)
    assert seen.get("whole") is True or seen["error"] in (
        "internal error: stored metadata nests too deeply to be read on this thread",
        "maximum recursion depth exceeded while converting JSON to Python objects")
    assert tracer.get_session("s")["metadata"] == meta

# ------------------------------------------------------------ interrupted statements

# Counts to three hundred million: about a minute of work unless stopped.
LONG_QUERY = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300000000) "
              "SELECT count(*) AS n FROM c")


def interrupt_soon():
    return subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -{int(signal.SIGINT)} {os.getpid()}"])


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_interrupted_long_statement_raises_and_the_storage_still_works(tmp_path, kind):
    s = m.LibsqlTraceStorage.memory() if kind == "memory" else m.LibsqlTraceStorage.file(str(tmp_path / "l.db"))
    tracer = m.SessionTracer(s)
    for run in (lambda: s.query(LONG_QUERY), lambda: tracer.query(LONG_QUERY)):
        killer = interrupt_soon()
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            run()
        killer.wait()
        assert time.monotonic() - started < 5.0
        assert s.query("SELECT 1 AS one") == [{"one": 1}]
    assert tracer.start_session("after") == "after"


# An operation of several statements (deleting a session) interrupted in its
# fourth: the three deletions before it are taken back with it.
@pytest.mark.parametrize("kind", ["memory", "file"])
def test_interrupted_write_of_several_statements_leaves_nothing(tmp_path, kind):
    s = m.LibsqlTraceStorage.memory() if kind == "memory" else m.LibsqlTraceStorage.file(str(tmp_path / "w.db"))
    tracer = m.SessionTracer(s)
    tracer.start_session("s")
    tracer.start_timestep("a")
    event = tracer.record_event({"actions": [1]})
    tracer.record_message({"content": {"text": "hi"}, "message_type": "user"})
    tracer.record_outcome_reward({"total_reward": 1.0})
    tracer.record_event_reward(event, {"reward_value": 1.0})
    tracer.end_session()
    before = s.query(COUNTS)
    assert before == [{"sessions": 1, "steps": 1, "events": 1, "messages": 1, "outcomes": 1, "rewards": 1}]
    # Deleting the event row starts a join of 500**3 rows.
    s.query("CREATE TABLE big (x)")
    s.query("INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 500) "
            "SELECT x FROM c")
    s.query("CREATE TRIGGER slow AFTER DELETE ON events BEGIN SELECT count(*) FROM big a, big b, big c; END")
    killer = interrupt_soon()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        tracer.delete_session("s")
    killer.wait()
    assert time.monotonic() - started < 5.0
    assert s.query(COUNTS) == before
    s.query("DROP TRIGGER slow")
    assert tracer.delete_session("s") is True
    assert s.query(COUNTS) == [{"sessions": 0, "steps": 0, "events": 0, "messages": 0, "outcomes": 0,
                                "rewards": 0}]


# ------------------------------------------------------------ oversized answers

FLOOD_CHILD = """
import sys
import orvan_ai_py as m


def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = kib("VmRSS")
try:
    m.LibsqlTraceStorage.turso(sys.argv[1], sys.argv[2])
    print("opened")
except ValueError as e:
    print(e)
print((kib("VmHWM") - before) * 1024)
"""

MB = 1_000_000


# A server that pads its answer with empty arrays where none belong: the
# answer is refused at a memory cost of a small multiple of its size (it
# was some twenty times), and one past the bound for answers is not read
# whole at all.
@pytest.mark.parametrize("shape,size,error", [
    ("results", 20 * MB, "database error: malformed answer from the database server"),
    ("steps", 20 * MB, "database error: malformed answer from the database server"),
    ("rows", 20 * MB, "database error: malformed statement result in the server's answer"),
    ("results", 100 * MB, "database error: request to the database server failed: "
                          "answer body larger than 67108864 bytes"),
])
def test_padded_answer_is_refused_within_bounded_memory(standin, trusted, shape, size, error):
    empty_remote(standin)
    standin.fault("flood", bytes=size, shape=shape)
    out = subprocess.run([sys.executable, "-c", FLOOD_CHILD, standin.url(), TOKEN], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    message, growth = out.stdout.splitlines()
    assert message.startswith(error)
    assert int(growth) < 5 * min(size, 64 << 20)
