"""JSON text read straight into Python objects (HttpClient answers,
load_json_to_dict) against json.loads, and JSON written without changing the
objects it reads."""

from __future__ import annotations

import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvan_ai_py as m
from support.json_texts import boundary_texts
from support.scripted_backend import ScriptedBackend


def parse_int(text: str):
    # Integers beyond 64 bits are read as floats, as every JSON value holds them.
    v = int(text)
    return v if -(2**63) <= v < 2**64 else float(text)


def oracle(text: str):
    return json.loads(text, parse_int=parse_int)


def assert_keys_in_byte_order(v) -> None:
    if isinstance(v, dict):
        assert list(v) == sorted(v, key=lambda k: k.encode()), list(v)
        for item in v.values():
            assert_keys_in_byte_order(item)
    elif isinstance(v, list):
        for item in v:
            assert_keys_in_byte_order(item)


@pytest.fixture
def load(tmp_path):
    path = tmp_path / "doc.json"

    def read(text: str):
        path.write_text(text, encoding="utf-8")
        return m.load_json_to_dict(str(path))

    return read


# Values json.dumps can write; texts with any characters, astral ones too.
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(st.text(max_size=12), inner, max_size=5),
    max_leaves=40,
)


@settings(max_examples=300, deadline=None)
@given(value=JSON_VALUES, ascii_only=st.booleans(), indent=st.sampled_from([None, 1]))
def test_generated_documents_read_as_json_loads_reads_them(tmp_path_factory, value, ascii_only, indent):
    # ensure_ascii writes astral characters as surrogate-pair escapes.
    text = json.dumps({"doc": value}, ensure_ascii=ascii_only, indent=indent)
    path = tmp_path_factory.mktemp("gen") / "doc.json"
    path.write_text(text, encoding="utf-8")
    out = m.load_json_to_dict(str(path))
    assert out == oracle(text)
    assert_keys_in_byte_order(out)


@pytest.mark.parametrize(
    "text",
    [
        # Repeated keys keep their last value (and json.loads agrees).
        '{"b": 1, "a": 2, "b": {"x": [3]}, "c": 4, "a": null}',
        '{"k": {"k": 1, "k": 2}, "k": [{"z": 1, "z": 2}]}',
        # Objects of one shape, then the same keys in another order or repeated.
        '[{"b": 1, "a": 2}, {"b": 3, "a": 4}, {"a": 5, "b": 6}, {"b": 7, "a": 8, "b": 9}, {"b": 7, "a": 8}]',
        # Keys sharing a prefix, NUL inside keys, escapes of every kind.
        '{"ab": 1, "a": 2, "abc\\u0000": 3, "ab\\u0000": 4, "a\\/b": 5, "\\u00e9": 6, "\\ud83d\\ude00": 7}',
        '["\\"\\\\\\/\\b\\f\\n\\r\\t", "\\u0041\\u00e9\\u4e2d\\ud834\\udd1e", "é中𝄞 mixed ASCII", ""]',
        # Numbers at and beyond the 64-bit bounds, floats of every form.
        "[18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809, "
        "123456789012345678901234567890, 0, -0, 0.1, -2.5e-3, 1E2, 1e-400, 5e-324, 1.7976931348623157e308, "
        "9999999999999999999, -9999999999999999999, -9223372036854775807, 1000000000000000000]",
        # Nesting at the reader's depth bound.
        "[" * 128 + "]" * 128,
        '{"a": ' * 127 + "{}" + "}" * 127,
    ],
)
def test_edge_documents(load, text):
    out = load(text)
    assert out == oracle(text)
    assert_keys_in_byte_order(out)


@pytest.mark.parametrize("ascii_only", [False, True])
def test_strings_at_the_readers_boundaries(load, ascii_only):
    # Each text as a value and as a key, inside the text and at its very
    # end (fewer than sixteen bytes left after it).
    texts = boundary_texts()
    text = json.dumps({"values": texts, "keys": {t: i for i, t in enumerate(texts)}}, ensure_ascii=ascii_only)
    assert load(text) == oracle(text)
    for t in texts:
        text = json.dumps({"k": t, t: 0}, ensure_ascii=ascii_only)
        assert load(text) == oracle(text), text


def test_keys_beyond_ascii_are_shared_and_told_apart(load):
    # Keys of every script and length up to beyond the shared keys' limit,
    # some differing only in their last byte or their length, repeated in
    # records.
    keys = []
    for word in ["é", "ключ", "键", "🔑", "naïve"]:
        for n in (1, 2, 3, 5, 8, 9, 16, 17, 40):
            keys += [word * n, word * n + "a", word * n + "b", "a" + word * n]
    rows = [{k: i for k in keys[i % 7 :: 3]} for i in range(40)]
    text = json.dumps(rows, ensure_ascii=False)
    out = load(text)
    assert out == oracle(text)
    assert_keys_in_byte_order(out)


@pytest.mark.parametrize(
    "raw",
    [
        b'{"a": "\xd0\xbf\xd0"}',  # cut short inside a run of Cyrillic
        b'{"a": "\xd0\xbf\xd0\xbf\xff"}',
        b'{"\xe4\xb8\xad\xed\xa0\x80": 1}',  # a surrogate's bytes after a CJK character
        b'{"a": "\xf0\x9f\x98"}',
    ],
)
def test_bad_utf8_inside_runs_beyond_ascii(tmp_path, raw):
    path = tmp_path / "bad.json"
    path.write_bytes(raw)
    assert m.load_json_to_dict(str(path)) == {}


def test_unreadable_files_read_as_an_empty_dict(load, tmp_path):
    for text in ["[1,]", "[" * 129 + "]" * 129, '{"a": 1e400}', '"\\ud800"']:
        assert load(text) == {}, text
    # Bytes that are not UTF-8, in a string or in a comment.
    path = tmp_path / "bytes.json"
    for raw in (b'{"a": "\xff"}', b'{"a": 1} // \xff', b'{"a": "\xed\xa0\x80"}'):
        path.write_bytes(raw)
        assert m.load_json_to_dict(str(path)) == {}, raw
    # Comments are still removed first.
    assert load('{"a": "//not a comment", /* gone */ "b": [1, // gone\n 2]}') == {"a": "//not a comment",
                                                                             "b": [1, 2]}


# ---------------------------------------------------------------- answers


@pytest.fixture(scope="module")
def backend():
    b = ScriptedBackend.start()
    yield b
    b.stop()


@pytest.fixture
def client(backend):
    backend.reset()
    return m.HttpClient(backend.base_url, "sk-test")


def test_answers_read_as_json_loads_reads_them(backend, client):
    texts = [
        json.dumps({"rows": [{"id": i, "name": f"r{i}", "tags": ["a", "é"], "score": i / 7} for i in range(300)]}),
        '{"b": 1, "a": 2, "b": 3}',
        "[1, 2.5, true, null, \"s\"]",
        '"just text"',
    ]
    backend.script({"GET /doc": [{"body": t} for t in texts]})
    for text in texts:
        out = client.get_json("/doc")
        assert out == oracle(text)
        assert_keys_in_byte_order(out)


@pytest.mark.parametrize(
    "body, message",
    [
        ("[1,]", "trailing comma at line 1 column 4"),
        ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
        ('{"a":1,\n"b" 2}', "expected `:` at line 2 column 5"),
        ('"\\ud800"', "lone leading surrogate in hex escape at line 1 column 7"),
        ("[1e400]", "number out of range at line 1 column 6"),
        ("nulx", "expected ident at line 1 column 4"),
        ("[" * 129 + "]" * 129, "recursion limit exceeded at line 1 column 129"),
        ("{} x", "trailing characters at line 1 column 4"),
    ],
)
def test_unreadable_answers_fail_with_the_readers_text(rec_kit, backend, client, body, message):
    backend.script({"GET /bad": [{"body": body}]})
    with pytest.raises(rec_kit.ValidationError) as e:
        client.get_json("/bad")
    # The body is quoted with its control characters escaped.
    assert e.value.recorded == (f"{message}: " + body[:100].replace("\n", "\\n"),)


@pytest.fixture
def rec_kit(fake_kit):
    from conftest import RECORDING_ERRORS

    return fake_kit(RECORDING_ERRORS)


# ---------------------------------------------------------------- writing


def test_writing_leaves_strs_as_they_were(backend, client):
    # A non-ASCII str asked for its UTF-8 by the interpreter's own accessors
    # keeps a UTF-8 copy for good; reading one must not grow it.
    texts = ["é" * 40, "中文" * 40, "😀" * 40, "mixed é 中 😀", "plain ascii"]
    keys = ["clé", "键", "🔑", "key"]
    doc = {k: {"v": texts, "n": {t: t for t in texts}} for k in keys}
    objs = texts + keys
    sizes = [sys.getsizeof(o) for o in objs]
    out = m.dumps_http_json(doc)
    assert out == json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    m.normalize_for_json(doc)
    client.post_json("/echo", doc)
    m.Artifact(content=texts[0], metadata={keys[0]: texts[1]})
    a = m.Artifact.from_dict({"content": texts[2], "name": texts[3]})
    a.name = texts[1]
    assert [sys.getsizeof(o) for o in objs] == sizes


def test_lone_surrogates_behave_as_before():
    # A value UTF-8 cannot hold fails with the encoder's text; a key is
    # taken through str() leniently by the normalising retry.
    with pytest.raises(ValueError) as e:
        m.dumps_http_json({"a": "x\ud800"})
    assert str(e.value) == "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"
    assert m.dumps_http_json({"\udfff": 1}) == '{"\ufffd":1}'
