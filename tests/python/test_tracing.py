"""The Python tracing classes: SessionTracer and LibsqlTraceStorage over a
local database, read back by Python's own sqlite3; event type inference,
argument conversion, query parameters, the tracing functions, and use from
threads, after fork and across a killed writer."""

from __future__ import annotations

import datetime as dt
import inspect
import json
import math
import multiprocessing
import os
import signal
import sqlite3
import subprocess
import sys
import time

import orvan_ai_py as m
import pytest
from conftest import from_timestamp

TABLES = ["event_rewards", "events", "messages", "outcome_rewards", "session_timesteps", "session_traces",
          "sqlite_sequence"]


iso = from_timestamp


def rows(path, sql, *args):
    con = sqlite3.connect(path)
    con.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in con.execute(sql, args)]
    finally:
        con.close()


# ------------------------------------------------------------ shape


def test_class_shapes_and_signatures():
    assert m.SessionTracer.__text_signature__ == "(storage=None, auto_save=None)"
    assert m.SessionTracer.memory.__text_signature__ == "()"
    assert m.SessionTracer.file.__text_signature__ == "(path)"
    assert m.SessionTracer.turso.__text_signature__ == "(url, auth_token)"
    assert m.SessionTracer.record_event_reward.__text_signature__ == (
        "($self, event_id, reward, message_id=None, turn_number=None)")
    assert m.SessionTracer.end_session.__text_signature__ == "($self, save=True)"
    assert m.LibsqlTraceStorage.query.__text_signature__ == "($self, sql, params=None)"
    with pytest.raises(TypeError, match="^No constructor defined for LibsqlTraceStorage$"):
        m.LibsqlTraceStorage()
    assert m.TraceUploadClient.__text_signature__ == "(base_url, api_key, timeout_secs=120)"
    assert inspect.signature(m.TraceUploadClient.should_upload) == inspect.Signature(
        [inspect.Parameter("trace", inspect.Parameter.POSITIONAL_OR_KEYWORD),
         inspect.Parameter("threshold_bytes", inspect.Parameter.POSITIONAL_OR_KEYWORD)])


# ------------------------------------------------------------ end to end into a file


def test_traced_session_into_a_file_read_back_by_sqlite3(tmp_path):
    path = str(tmp_path / "traces.db")
    tracer = m.SessionTracer.file(path)
    sid = tracer.start_session(metadata={"run": "r1", "n": [1, 2]})
    assert len(sid) == 36 and sid[14] == "4" and sid == sid.lower()
    assert tracer.record_event({"event_type": "runtime", "actions": [1]}) == 1  # outside a step
    tracer.start_timestep("step-0", turn_number=3, metadata={"k": "v"})
    cais = tracer.record_event({
        "model_name": "gpt-4", "provider": "openai", "input_tokens": 10, "output_tokens": 5, "total_tokens": 15,
        "cost_usd": 0.125, "latency_ms": 120, "span_id": "s", "trace_id": "t",
        "call_records": [{"call_id": "c1", "api_type": "chat", "model_name": "gpt-4",
                          "started_at": "2024-05-01T12:00:00+02:00"}],
        "system_state_before": {"b": 1, "a": None},
        "time_record": {"event_time": 1714550400.25, "message_time": 7},
        "metadata": {"z": 1, "a": 2}, "event_metadata": [{"x": 1}],
    })
    env = tracer.record_event({"reward": 1, "terminated": True, "system_state_after": None})
    msg = tracer.record_message({"content": {"json_payload": '{"q": 1}'}, "message_type": "user",
                                 "time_record": {"event_time": 1.0}, "metadata": {"m": True}})
    reward_id = tracer.record_event_reward(cais, {"reward_value": 0.5, "annotation": {"why": "x"}})
    tracer.record_event_reward(env, {"reward_value": 1}, message_id=msg, turn_number=9)
    tracer.record_outcome_reward({"total_reward": 2, "achievements_count": 1, "reward_metadata": {"r": 1}})
    trace = tracer.end_session()

    assert rows(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name") == [
        {"name": n} for n in TABLES]
    session = rows(path, "SELECT * FROM session_traces")[0]
    assert (session["num_timesteps"], session["num_events"], session["num_messages"]) == (1, 3, 1)
    assert json.loads(session["metadata"]) == {"n": [1, 2], "run": "r1"}
    assert session["metadata"] == '{"n":[1,2],"run":"r1"}'
    assert iso(session["created_at"]) == iso(trace["created_at"]) and session["created_at"].endswith("+00:00")

    step = rows(path, "SELECT * FROM session_timesteps")[0]
    assert (step["step_id"], step["step_index"], step["turn_number"]) == ("step-0", 0, 3)
    assert iso(step["started_at"]) <= iso(step["completed_at"])
    assert step["step_metadata"] == '{"k":"v"}'

    events = rows(path, "SELECT * FROM events ORDER BY id")
    assert [e["timestep_id"] for e in events] == [None, step["id"], step["id"]]
    assert [e["event_type"] for e in events] == ["runtime", "cais", "environment"]
    c = events[1]
    assert (c["model_name"], c["provider"], c["cost_cents"], c["latency_ms"], c["message_time"]) == (
        "gpt-4", "openai", 13, 120, 7)
    assert c["event_time"] == 1714550400.25
    assert c["system_state_before"] == '{"a":null,"b":1}'
    assert c["metadata"] == '{"a":2,"z":1}' and c["event_metadata"] == '[{"x":1}]'
    assert json.loads(c["call_records"])[0]["started_at"] == "2024-05-01T10:00:00Z"
    e = events[2]
    assert (e["reward"], e["terminated"], e["truncated"], e["system_state_after"], e["model_name"]) == (
        1.0, 1, 0, None, None)
    types = rows(path, "SELECT typeof(event_time) t, typeof(cost_cents) c, typeof(call_records) r, "
                       "typeof(terminated) b FROM events WHERE id = ?", cais)[0]
    assert types == {"t": "real", "c": "integer", "r": "text", "b": "null"}

    message = rows(path, "SELECT * FROM messages")[0]
    assert (message["content"], message["message_type"], message["timestep_id"]) == ('{"q": 1}', "user", step["id"])
    assert message["event_time"] > 1e9  # the time of the call, not the given one
    assert trace["markov_blanket_message_history"][0]["time_record"]["event_time"] == message["event_time"]

    rewards = rows(path, "SELECT * FROM event_rewards ORDER BY id")
    assert rewards[0]["id"] == reward_id
    assert (rewards[0]["turn_number"], rewards[0]["message_id"], rewards[0]["objective_key"]) == (3, None, "reward")
    assert (rewards[1]["turn_number"], rewards[1]["message_id"]) == (9, msg)
    assert rewards[0]["annotation"] == '{"why":"x"}'
    outcome = rows(path, "SELECT * FROM outcome_rewards")[0]
    assert (outcome["total_reward"], outcome["achievements_count"], outcome["reward_metadata"]) == (2.0, 1, '{"r":1}')
    assert iso(outcome["created_at"]).tzinfo is not None

    # The returned trace: declaration order, events twice (step and history).
    assert list(trace) == ["session_id", "created_at", "session_time_steps", "event_history",
                           "markov_blanket_message_history", "metadata"]
    assert len(trace["event_history"]) == 3 and len(trace["session_time_steps"][0]["events"]) == 2
    assert list(trace["event_history"][1])[:5] == ["event_type", "system_instance_id", "time_record", "metadata",
                                                   "event_metadata"]
    assert m.normalize_trace(trace) == trace

    # Read back through the storage: steps, no events.
    again = tracer.get_session(sid)
    assert again["session_id"] == sid and again["created_at"] == trace["created_at"]
    assert [s["step_id"] for s in again["session_time_steps"]] == ["step-0"]
    assert again["event_history"] == [] and again["metadata"] == {"n": [1, 2], "run": "r1"}
    assert tracer.delete_session(sid) is True and tracer.delete_session(sid) is False
    assert rows(path, "SELECT count(*) n FROM events") == [{"n": 0}]


def test_rows_written_by_sqlite3_are_read_back(tmp_path):
    path = str(tmp_path / "t.db")
    storage = m.LibsqlTraceStorage.file(path)
    con = sqlite3.connect(path)
    con.execute("INSERT INTO session_traces (session_id, created_at, metadata) VALUES (?, ?, ?)",
                ("py", "2024-05-01T12:00:00.5+02:00", json.dumps({"from": "python"})))
    con.execute("INSERT INTO session_timesteps (session_id, step_id, step_index, turn_number, started_at, "
                "completed_at, step_metadata) VALUES ('py', 'b', 1, NULL, NULL, 'garbage', '[1]')")
    con.execute("INSERT INTO session_timesteps (session_id, step_id, step_index, started_at) "
                "VALUES ('py', 'a', 0, '2024-05-01 10:00:00Z')")
    con.execute("CREATE TABLE extra (a, b)")
    con.executemany("INSERT INTO extra VALUES (?, ?)",
                    [(None, 1), (float("inf"), 2.5), (b"\x01\xff", "text"), (2**63 - 1, -(2**63))])
    con.commit()
    con.close()
    tracer = m.SessionTracer(storage)
    got = tracer.get_session("py")
    assert got["created_at"] == "2024-05-01T10:00:00.500Z"
    assert got["metadata"] == {"from": "python"}
    assert [s["step_id"] for s in got["session_time_steps"]] == ["a", "b"]
    a, b = got["session_time_steps"]
    assert a["timestamp"] == "2024-05-01T10:00:00Z" and a["completed_at"] is None
    assert b["step_metadata"] == {} and b["completed_at"] is None  # unreadable values fall back
    assert storage.query("SELECT a, b FROM extra ORDER BY rowid") == [
        {"a": None, "b": 1}, {"a": None, "b": 2.5}, {"a": [1, 255], "b": "text"},
        {"a": 2**63 - 1, "b": -(2**63)}]


def test_storage_shared_with_a_tracer_and_separate_memories():
    storage = m.LibsqlTraceStorage.memory()
    tracer = m.SessionTracer(storage=storage)
    tracer.start_session("shared")
    assert storage.query("SELECT session_id FROM session_traces") == [{"session_id": "shared"}]
    assert m.SessionTracer().query("SELECT count(*) AS n FROM session_traces") == [{"n": 0}]
    assert m.SessionTracer.memory().query("SELECT count(*) AS n FROM session_traces") == [{"n": 0}]
    assert storage.initialize() is None and storage.close() is None and storage.close() is None
    assert storage.query("SELECT 1") == [{"1": 1}]
    del storage
    tracer.end_session()  # the tracer keeps the storage alive
    assert tracer.query("SELECT num_events FROM session_traces") == [{"num_events": 0}]


def test_without_auto_save_the_trace_is_saved_in_one_go(tmp_path):
    path = str(tmp_path / "a.db")
    tracer = m.SessionTracer(m.LibsqlTraceStorage.file(path), auto_save=False)
    tracer.start_session("s")
    assert tracer.record_event({"actions": [1]}) is None
    tracer.start_timestep("a")
    assert tracer.record_event({"model_name": "m"}) is None
    assert tracer.record_message({"content": {"text": "hi"}}) is None
    assert tracer.record_outcome_reward({"total_reward": 1}) is None
    assert rows(path, "SELECT count(*) n FROM events") == [{"n": 0}]
    trace = tracer.end_session(True)
    assert rows(path, "SELECT num_timesteps, num_events, num_messages FROM session_traces") == [
        {"num_timesteps": 1, "num_events": 2, "num_messages": 1}]
    assert rows(path, "SELECT e.event_type, s.step_id FROM events e LEFT JOIN session_timesteps s "
                      "ON e.timestep_id = s.id ORDER BY e.id") == [
        {"event_type": "runtime", "step_id": None}, {"event_type": "cais", "step_id": "a"}]
    assert len(trace["event_history"]) == 2
    # Without save nothing is written.
    tracer.start_session("s2")
    tracer.record_event({"actions": []})
    tracer.end_session(save=False)
    assert rows(path, "SELECT count(*) n FROM session_traces") == [{"n": 1}]


# ------------------------------------------------------------ tracer rules


def test_state_errors_and_step_indexes():
    t = m.SessionTracer()
    assert t.current_session_id() is None and t.current_step_id() is None
    for call in (t.end_session, t.end_timestep, lambda: t.record_event({"actions": []}),
                 lambda: t.record_message({}), lambda: t.record_outcome_reward({"total_reward": 1}),
                 lambda: t.record_event_reward(1, {"reward_value": 1}), lambda: t.start_timestep("x")):
        with pytest.raises(ValueError, match="^no active session$"):
            call()
    assert t.start_session("") == ""
    with pytest.raises(ValueError, match="^session already active: $"):
        t.start_session("other")
    with pytest.raises(ValueError, match="^no active timestep$"):
        t.end_timestep()
    t.start_timestep("a")
    t.start_timestep("b")  # ends "a" first
    t.end_timestep()
    t.start_timestep("c")
    assert t.current_step_id() == "c"
    trace = t.end_session()
    assert [(s["step_id"], s["step_index"]) for s in trace["session_time_steps"]] == [("a", 0), ("b", 1), ("c", 2)]
    assert all(s["completed_at"] for s in trace["session_time_steps"])
    assert t.query("SELECT step_id, step_index FROM session_timesteps ORDER BY id") == [
        {"step_id": "a", "step_index": 0}, {"step_id": "b", "step_index": 1}, {"step_id": "c", "step_index": 2}]
    assert t.get_session("nope") is None and t.delete_session("nope") is False


INFERENCE = [
    ({"model_name": "m"}, "cais"),
    ({"call_records": None}, "cais"),
    ({"input_tokens": 1}, "cais"),
    ({"output_tokens": None, "reward": 1}, "cais"),
    ({"terminated": False}, "environment"),
    ({"reward": 1, "actions": [1]}, "environment"),
    ({"truncated": False}, "environment"),
    ({"actions": [2]}, "runtime"),
]


@pytest.mark.parametrize("event,kind", INFERENCE)
def test_event_type_is_inferred_from_present_keys(event, kind):
    t = m.SessionTracer()
    t.start_session("s")
    t.record_event(event)
    assert t.end_session()["event_history"][0]["event_type"] == kind


@pytest.mark.parametrize("event,message", [
    ({}, "unable to infer tracing event_type"),
    ([1, 2], "unable to infer tracing event_type"),
    ({"metadata": {}}, "unable to infer tracing event_type"),
    ({"event_type": "CAIS", "model_name": "m"}, "unknown variant `CAIS`, expected one of `cais`, `environment`, `runtime`"),
    ({"event_type": "runtime", "actions": 5}, "invalid type: integer `5`, expected a sequence"),
    ({"model_name": "m", "when": dt.datetime(2024, 1, 1)}, "unsupported type datetime"),
    ({"reward": float("nan")}, "invalid type: null, expected f64"),
    # Inferred as an environment event, whose flag takes no null.
    ({"terminated": None}, "invalid type: null, expected a boolean"),
])
def test_event_refusals(event, message):
    t = m.SessionTracer()
    t.start_session("s")
    with pytest.raises(ValueError) as e:
        t.record_event(event)
    assert str(e.value) == message
    assert t.end_session()["event_history"] == []


def test_argument_conversion_errors():
    t = m.SessionTracer()
    with pytest.raises(TypeError, match="argument 'storage'"):
        m.SessionTracer(storage={})
    with pytest.raises(TypeError, match="argument 'auto_save'"):
        m.SessionTracer(auto_save=1)
    t.start_session("s")
    with pytest.raises(TypeError, match="argument 'message_id'"):
        t.record_event_reward(1, {"reward_value": 1}, message_id="3")
    with pytest.raises(OverflowError):
        t.start_timestep("x", turn_number=2**31)
    with pytest.raises(OverflowError):
        t.record_event_reward(2**63, {"reward_value": 1})
    with pytest.raises(ValueError, match="missing field `reward_value`"):
        t.record_event_reward(1, {})
    with pytest.raises(ValueError, match="missing field `total_reward`"):
        t.record_outcome_reward({"reward_value": 1})
    with pytest.raises(TypeError):
        t.start_session(session_id=5)
    assert t.query("SELECT count(*) AS n FROM event_rewards") == [{"n": 0}]


QUERY_PARAMS = [
    ("SELECT :a AS v", {"a": 1}, [{"v": 1}]),
    ("SELECT @a AS v", {"@a": "x"}, [{"v": "x"}]),
    ("SELECT $a AS v", {"$a": None}, [{"v": None}]),
    ("SELECT ?1 AS a, ?2 AS b", ["s", 2], [{"a": "s", "b": 2}]),
    ("SELECT ?1 AS a, ?2 AS b", ("s", 2.5), [{"a": "s", "b": 2.5}]),
    ("SELECT ?1 || ?2 AS v", "ab", [{"v": "ab"}]),
    ("SELECT ?1 AS v", [{"b": 1, "a": [True]}], [{"v": '{"a":[true],"b":1}'}]),
    ("SELECT typeof(?1) AS t, ?2 AS b", [2**64 - 1, True], [{"t": "real", "b": 1}]),
    ("SELECT 1 AS a, 2 AS a", None, [{"a": 2}]),
]


@pytest.mark.parametrize("sql,params,expected", QUERY_PARAMS)
def test_query_parameters(sql, params, expected):
    storage = m.LibsqlTraceStorage.memory()
    assert storage.query(sql, params) == expected
    assert m.SessionTracer(storage).query(sql, params=params) == expected


def test_query_refusals():
    storage = m.LibsqlTraceStorage.memory()
    for bad in (5, {1: "x"}, {"a": dt.date(2024, 1, 1)}, object()):
        with pytest.raises(ValueError, match="^query params must be a dict of named params or a list of "
                                             "positional params$"):
            storage.query("SELECT 1", bad)
    with pytest.raises(ValueError) as e:
        storage.query("SELECT 1; DELETE FROM events")
    assert str(e.value).startswith("invalid input: query runs a single statement")
    with pytest.raises(ValueError, match="^database error: "):
        storage.query("SELEC 1")
    with pytest.raises(ValueError, match="^database error: "):
        storage.query("SELECT * FROM nowhere")
    with pytest.raises(TypeError, match="argument 'sql'"):
        storage.query(5)


def test_file_openers_refuse_bad_paths(tmp_path):
    with pytest.raises(ValueError, match="^database error: "):
        m.LibsqlTraceStorage.file(str(tmp_path / "missing" / "x.db"))
    with pytest.raises(ValueError, match="^database error: "):
        m.SessionTracer.file(str(tmp_path) + "/a\x00b.db")
    assert not (tmp_path / "a").exists()
    # A name that looks like a URI is a file of that name.
    os.chdir(tmp_path)
    m.LibsqlTraceStorage.file("file:x.db?mode=memory")
    assert (tmp_path / "file:x.db?mode=memory").exists()


# ------------------------------------------------------------ functions


def test_cost_and_provider_functions():
    assert m.tracing_calculate_cost("gpt-4", 1000, 1000) == pytest.approx(0.09)
    assert m.tracing_calculate_cost("  GPT-4  ", 1000, 1000) == pytest.approx(0.09)
    assert m.tracing_calculate_cost("gpt-4-turbo-2024-04-09", 1000, 1000) == pytest.approx(0.04)
    assert m.tracing_calculate_cost("gpt-3.5-turbo", 2000, 1000) == pytest.approx(0.0025)
    assert m.tracing_calculate_cost("claude-3-sonnet", 1500, 500) == pytest.approx(0.012)
    assert m.tracing_calculate_cost("gpt-4", 0, 0) == 0.0
    assert m.tracing_calculate_cost("", 1, 1) is None and m.tracing_calculate_cost("o1", 1, 1) is None
    with pytest.raises(TypeError, match="argument 'model_name'"):
        m.tracing_calculate_cost(None, 1, 1)
    with pytest.raises(OverflowError):
        m.tracing_calculate_cost("gpt-4", 2**63, 1)
    assert m.tracing_detect_provider() == "unknown" and m.tracing_detect_provider(None) == "unknown"
    assert m.tracing_detect_provider("azure-gpt-4") == "openai"
    assert m.tracing_detect_provider(model_name="mixtral-8x7b") == "local"
    with pytest.raises(TypeError, match="argument 'model_name'"):
        m.tracing_detect_provider(5)


def test_normalizers_and_http_serialization():
    trace = m.normalize_trace({"session_id": "s", "extra": 1, "created_at": "2024-05-01T12:00:00+02:00"})
    assert list(trace) == ["session_id", "created_at", "session_time_steps", "event_history",
                           "markov_blanket_message_history", "metadata"]
    assert trace["created_at"] == "2024-05-01T10:00:00Z"
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    assert iso(m.normalize_trace({})["created_at"]) >= before
    record = m.normalize_llm_call_record({"call_id": "c"})
    assert len(record) == 32 and list(record)[:3] == ["call_id", "api_type", "provider"]
    assert record["request_params"]["raw_params"] == {} and record["chunks"] is None
    payload = {"b": 1, "a": dt.datetime(2024, 1, 2, 3, 4, 5)}
    with pytest.raises(ValueError):
        m.normalize_trace(payload)
    assert m.serialize_trace_for_http(payload) == '{"a":"2024-01-02T03:04:05","b":1}'
    with pytest.raises(ValueError, match="invalid type: null, expected a sequence"):
        m.normalize_trace({"session_time_steps": None})


# ------------------------------------------------------------ threads, signals, fork, crashes


def test_one_tracer_from_several_threads(tmp_path):
    import threading

    tracer = m.SessionTracer.file(str(tmp_path / "th.db"))
    tracer.start_session("s")
    errors = []

    def work(i):
        try:
            for j in range(50):
                tracer.record_event({"actions": [i, j]})
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert errors == []
    assert len(tracer.end_session()["event_history"]) == 200
    assert tracer.query("SELECT count(*) AS n FROM events") == [{"n": 200}]


def _child_uses_tracer(tracer, storage, queue):
    try:
        tracer.start_session("child")
        tracer.record_event({"actions": [1]})
        trace = tracer.end_session()
        queue.put((len(trace["event_history"]), storage.query("SELECT count(*) AS n FROM events")[0]["n"]))
    except BaseException as e:  # noqa: BLE001
        queue.put(repr(e))


@pytest.mark.parametrize("where", ["memory", "file"])
def test_tracer_made_before_fork_works_in_the_child(tmp_path, where):
    storage = m.LibsqlTraceStorage.memory() if where == "memory" else m.LibsqlTraceStorage.file(
        str(tmp_path / "fork.db"))
    tracer = m.SessionTracer(storage)
    tracer.start_session("parent")
    tracer.record_event({"actions": [0]})
    tracer.end_session()
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_uses_tracer, args=(tracer, storage, queue))
    child.start()
    try:
        result = queue.get(timeout=30)
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()
    assert result == (1, 2)
    expected = 1 if where == "memory" else 2  # the child's memory is its own copy
    assert storage.query("SELECT count(*) AS n FROM events") == [{"n": expected}]


CRASH_WRITER = r"""
import sys, orvan_ai_py as m
tracer = m.SessionTracer.file(sys.argv[1])
i = 0
while True:
    tracer.start_session(f"s{i}")
    for j in range(20):
        tracer.record_event({"actions": [j], "metadata": {"pad": "x" * 200}})
    tracer.end_session()
    print(i, flush=True)
    i += 1
"""


def test_writer_killed_mid_write_leaves_an_intact_database(tmp_path):
    path = str(tmp_path / "crash.db")
    proc = subprocess.Popen([sys.executable, "-c", CRASH_WRITER, path], stdout=subprocess.PIPE, text=True)
    finished = []
    try:
        while len(finished) < 5:
            line = proc.stdout.readline()
            assert line, "the writer stopped early"
            finished.append(int(line))
        time.sleep(0.05)  # somewhere inside the next sessions' writes
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait(10)
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        for i in finished:
            n, counted = con.execute("SELECT (SELECT count(*) FROM events WHERE session_id = ?), num_events "
                                     "FROM session_traces WHERE session_id = ?", (f"s{i}", f"s{i}")).fetchone()
            assert n == counted == 20
    finally:
        con.close()
    # Our own reader opens it too.
    assert m.LibsqlTraceStorage.file(path).query("SELECT count(*) AS n FROM session_traces")[0]["n"] >= 5
