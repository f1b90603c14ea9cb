"""File, JSON and path functions: results, files on disk and their modes,
and the errors a caller sees."""

from __future__ import annotations

import contextlib
import copy
import datetime
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import orvan_ai_py as m
import pytest
from conftest import AS_OTHER_USER, KIT_DIR, skip_unless_other_user_runs_python
from hypothesis import given, settings
from hypothesis import strategies as st


def mode_of(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def home(monkeypatch, tmp_path):
    """A private HOME for the call."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


# ------------------------------------------------------------ JSON comments


@pytest.mark.parametrize(
    "raw, expected",
    [
        ('{"a": 1} // note\n', '{"a": 1} \n'),
        ('{"u": "http://x/*y*/"}', '{"u": "http://x/*y*/"}'),
        ('{"a": /* one\ntwo */ 1}', '{"a":  1}'),
        ('[1, // c\r\n2]', "[1, \n2]"),
        ('{"q": "a\\"//b"} // c', '{"q": "a\\"//b"} '),
        ('{"q": "a\\\\"} // c', '{"q": "a\\\\"} '),
        ("a / b", "a / b"),
        ("x /* never closed\n y", "x "),
        ("", ""),
    ],
)
def test_strip_json_comments(raw, expected):
    assert m.strip_json_comments(raw) == expected


def reference_strip(s: str) -> str:
    """Comments read one character at a time: a string runs to its closing
    quote (a backslash takes the next character with it), a line comment
    up to its line feed, a block comment through its end; a lone slash
    stays."""
    out, i, n = [], 0, len(s)
    while i < n:
        if s[i] == '"':
            j = i + 1
            while j < n and s[j] != '"':
                j += 2 if s[j] == "\\" else 1
            out.append(s[i : j + 1])
            i = j + 1
        elif s.startswith("//", i):
            j = s.find("\n", i + 2)
            i = n if j < 0 else j
        elif s.startswith("/*", i):
            j = s.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet='"\\/*\nab é', max_size=60))
def test_strip_json_comments_reads_strings_and_comments_one_by_one(raw):
    assert m.strip_json_comments(raw) == reference_strip(raw)


# ------------------------------------------------------------ JSON files


@pytest.mark.parametrize(
    "content, expected",
    [
        ('{"b": 1, "a": [1, 2]}', {"a": [1, 2], "b": 1}),
        ('// settings\n{"a": /* inline */ "x"}\n', {"a": "x"}),
        ("[1, 2]", [1, 2]),
        ('"text"', "text"),
        ('{"a": 1,}', {}),
        ('{"a": 1} trailing', {}),
        ("{", {}),
        ("", {}),
        # Slashes that start no comment, then comments after them.
        ('{"u": "https://a.test/b/*c*/", "p": "/", "q": "\\"//"}', {"u": "https://a.test/b/*c*/", "p": "/",
                                                                   "q": '"//'}),
        ('{"u": "a/b"} /', {}),
        ('{"u": "a/b"} // c', {"u": "a/b"}),
        ('{"u": "a\\\\"/*"} */', {}),
        ('{"u": "a\\\\"/**/}', {"u": "a\\"}),
    ],
)
def test_load_json_to_dict_reads_tolerantly(tmp_path, content, expected):
    path = tmp_path / "c.json"
    path.write_text(content)
    assert m.load_json_to_dict(str(path)) == expected


def test_load_json_to_dict_never_fails(tmp_path):
    bad_utf8 = tmp_path / "bad.json"
    bad_utf8.write_bytes(b'{"a": "\xff"}')
    assert m.load_json_to_dict(str(tmp_path / "missing.json")) == {}
    assert m.load_json_to_dict(str(bad_utf8)) == {}
    assert m.load_json_to_dict(str(tmp_path)) == {}


# Each call runs in a child: on a FIFO or an endless device a blocking read
# would hold the interpreter lock for good, past any Ctrl-C or test timeout.
SPECIAL_FILE_CHILD = """
import sys
sys.path.insert(0, {kit!r})
import orvan_ai_py as m
path = {path!r}
try:
    r = {call}
except BaseException as e:
    r = (type(e).__name__, str(e))
print(repr(r))
"""

NOT_REGULAR = ("ConfigError", "failed to read TOML file: not a regular file")


@pytest.fixture(params=["fifo", "fifo held open", "/dev/zero"])
def special_file(request, tmp_path):
    """A path that is no regular file: a FIFO nobody writes to, a FIFO whose
    writer holds it open without writing, or a device that never ends."""
    if request.param == "/dev/zero":
        yield "/dev/zero"
        return
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    if request.param == "fifo":
        yield str(fifo)
        return
    held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # both ends, no data
    try:
        yield str(fifo)
    finally:
        os.close(held)


@pytest.mark.parametrize(
    "call, expected",
    [
        ("m.load_json_to_dict(path)", {}),
        ("m.load_toml(path)", NOT_REGULAR),
        ("m.auth_load_credentials(path)", ("ConfigError", "failed to read config: not a regular file")),
    ],
)
def test_reading_a_file_that_is_not_regular_is_refused_unread(special_file, call, expected):
    done = subprocess.run(
        [sys.executable, "-c", SPECIAL_FILE_CHILD.format(kit=str(KIT_DIR), path=special_file, call=call)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == repr(expected)


@pytest.mark.parametrize(
    "call", ["m.create_and_write_json(path, {'k': 'v'})", "m.auth_store_credentials({'k': 'v'}, path)"]
)
def test_writing_to_a_fifo_never_waits_for_a_reader(tmp_path, call):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Nobody reads: refused at once instead of blocking in the open.
    code = SPECIAL_FILE_CHILD.format(kit=str(KIT_DIR), path=str(fifo), call=call)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "No such device or address (os error 6)" in done.stdout
    # With a reader, the whole text arrives through the descriptor, which
    # blocks again once open.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        eval(call, {"m": m, "path": str(fifo)})
        assert json.loads(os.read(reader, 65536)) == {"k": "v"}
    finally:
        os.close(reader)


def test_load_json_to_dict_lists_keys_in_byte_order(tmp_path):
    path = tmp_path / "c.json"
    path.write_text('{"b": 1, "B": 2, "a": 3, "é": 4}')
    assert list(m.load_json_to_dict(str(path))) == ["B", "a", "b", "é"]


def test_create_and_write_json_creates_parents_and_writes_indented_text(tmp_path):
    path = tmp_path / "x" / "y" / "out.json"
    content = {"b": [1, {"c": None}], "a": "é", 3: True}
    before = copy.deepcopy(content)
    assert m.create_and_write_json(str(path), content) is None
    text = path.read_text(encoding="utf-8")
    assert text == json.dumps({"3": True, "a": "é", "b": [1, {"c": None}]}, indent=2, ensure_ascii=False) + "\n"
    assert content == before
    # Written in place, not privately: the umask decides the mode.
    umask = os.umask(0)
    os.umask(umask)
    assert mode_of(path) == 0o666 & ~umask


def test_create_and_write_json_normalises_values_json_cannot_hold(tmp_path):
    path = tmp_path / "out.json"
    m.create_and_write_json(str(path), {"when": datetime.date(2024, 1, 2), "raw": b"hi", 1: {2}})
    assert json.loads(path.read_text()) == {"when": "2024-01-02", "raw": "aGk=", "1": [2]}


@pytest.mark.parametrize("write", [m.create_and_write_json, m.write_private_json])
def test_json_writes_report_os_errors_as_value_error(tmp_path, write):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(ValueError) as e:
        write(str(blocker / "sub" / "out.json"), {})
    assert type(e.value) is ValueError
    assert str(e.value) == "Not a directory (os error 20)"


def test_json_arguments_that_cannot_be_converted_raise_value_error(tmp_path):
    class Opaque:
        pass

    for write in (m.create_and_write_json, m.write_private_json):
        with pytest.raises(ValueError, match="unsupported type"):
            write(str(tmp_path / "o.json"), {"x": Opaque()})
    assert not (tmp_path / "o.json").exists()


# ------------------------------------------------------------ private files


def leftovers(directory, name):
    return [p for p in os.listdir(directory) if p.startswith(name + ".")]


def test_write_private_text_creates_private_parents_and_file(tmp_path):
    target = tmp_path / "a" / "b" / "c.txt"
    assert m.write_private_text(str(target), "héllo\n") is None
    assert target.read_bytes() == "héllo\n".encode()
    assert mode_of(tmp_path / "a" / "b") == 0o700
    assert mode_of(target) == 0o600
    assert leftovers(target.parent, "c.txt") == []


@pytest.mark.parametrize("mode, expected", [(None, 0o600), (0o644, 0o644), (0o400, 0o400), (True, 0o001)])
def test_write_private_text_applies_the_mode(tmp_path, mode, expected):
    target = tmp_path / "f"
    target.write_text("old")
    os.chmod(target, 0o666)
    m.write_private_text(str(target), "new", mode)
    assert target.read_text() == "new"
    assert mode_of(target) == expected


def test_write_private_text_replaces_the_file_in_one_rename(tmp_path):
    target = tmp_path / "f"
    target.write_text("old")
    old_inode = os.stat(target).st_ino
    m.write_private_text(str(target), "new")
    assert os.stat(target).st_ino != old_inode
    assert leftovers(tmp_path, "f") == []


@pytest.mark.parametrize("path", ["", "/"])
def test_write_private_text_without_a_parent_writes_nothing(path):
    assert m.write_private_text(path, "x") is None


@pytest.mark.parametrize(
    "mode, error",
    [(2**32, OverflowError), (-1, OverflowError), ("0600", TypeError), (1.0, TypeError)],
)
def test_write_private_text_mode_errors(tmp_path, mode, error):
    target = tmp_path / "f"
    with pytest.raises(error) as e:
        m.write_private_text(str(target), "x", mode)
    assert type(e.value) is error
    if error is TypeError:
        assert str(e.value).startswith("argument 'mode': ")
    assert not target.exists()


def test_failed_private_write_leaves_target_and_no_temporary_file(tmp_path):
    target = tmp_path / "d"
    target.mkdir()
    (target / "inside").write_text("kept")
    with pytest.raises(ValueError) as e:
        m.write_private_text(str(target), "x")
    assert "(os error " in str(e.value)
    assert (target / "inside").read_text() == "kept"
    assert leftovers(tmp_path, "d") == []


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None, reason="needs root and setpriv")
def test_failed_temporary_file_creation_names_the_temporary_path():
    # Root ignores permission bits, so the refused write runs as another user.
    skip_unless_other_user_runs_python()
    base = tempfile.mkdtemp(prefix="orvan-ro-")
    try:
        os.chmod(base, 0o755)
        module_dir = os.path.dirname(m.__file__)
        script = (
            "import orvan_ai_py as m\n"
            "try:\n"
            f"    m.write_private_text({base + '/x'!r}, 'y')\n"
            "except ValueError as e:\n"
            "    print(e)\n"
        )
        # A sanitized build needs its runtime preloaded in the child as well.
        env = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        env.update(PYTHONPATH=module_dir, PATH=os.environ.get("PATH", ""))
        out = subprocess.run(
            [*AS_OTHER_USER, sys.executable, "-c", script],
            env=env,
            capture_output=True, text=True, timeout=60,
        )
        if "Error" in out.stderr and not out.stdout:
            pytest.skip("the module cannot be imported as another user here: " + out.stderr[-200:])
        assert re.fullmatch(
            r'Permission denied \(os error 13\) at path "' + re.escape(base) + r'/x\.[A-Za-z0-9]{6}"\n', out.stdout
        ), out.stdout + out.stderr
        assert os.listdir(base) == []
    finally:
        shutil.rmtree(base)


def test_write_private_json_writes_sorted_indented_json(tmp_path):
    target = tmp_path / "p" / "s.json"
    data = {"z": [1, 2.5, None], "a": {"y": "é", "b": False}, 7: "seven"}
    before = copy.deepcopy(data)
    m.write_private_json(str(target), data)
    expected = {"7": "seven", "a": {"b": False, "y": "é"}, "z": [1, 2.5, None]}
    assert target.read_text(encoding="utf-8") == json.dumps(expected, indent=2, ensure_ascii=False) + "\n"
    assert mode_of(target) == 0o600
    assert mode_of(target.parent) == 0o700
    assert data == before


def test_write_private_json_of_an_empty_object(tmp_path):
    target = tmp_path / "e.json"
    m.write_private_json(str(target), {})
    assert target.read_text() == "{}\n"


def test_ensure_private_dir(tmp_path):
    leaf = tmp_path / "one" / "two"
    assert m.ensure_private_dir(str(leaf)) is None
    assert mode_of(leaf) == 0o700
    os.chmod(leaf, 0o755)
    m.ensure_private_dir(str(leaf))  # existing: no error, mode set again
    assert mode_of(leaf) == 0o700
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(ValueError, match=r"^File exists \(os error 17\)$|^Not a directory \(os error 20\)$"):
        m.ensure_private_dir(str(blocker / "x"))


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory to another user needs root")
def test_private_writes_leave_shared_directories_alone(tmp_path):
    # A sticky directory such as /tmp, a directory of another user and one
    # reached through another user's link keep their modes; a directory of
    # our own behind our own link is still made private.
    sticky, foreign, target, own = (tmp_path / n for n in ("sticky", "foreign", "target", "own"))
    for d, mode in ((sticky, 0o1777), (foreign, 0o755), (target, 0o755), (own, 0o755)):
        d.mkdir()
        d.chmod(mode)
    os.chown(foreign, 4242, 4242)
    their_link, own_link = tmp_path / "their-link", tmp_path / "own-link"
    their_link.symlink_to(target)
    own_link.symlink_to(own)
    os.lchown(their_link, 4242, 4242)
    cases = [(sticky, sticky, 0o1777), (foreign, foreign, 0o755), (their_link, target, 0o755), (own_link, own, 0o700)]
    for given, checked, expected in cases:
        m.write_private_text(str(given / "secret.txt"), "s")
        m.write_private_json(str(given / "secret.json"), {"k": 1})
        m.auth_store_credentials_atomic({"ORVAN_API_KEY": "sk"}, str(given / "user_config.json"))
        m.ensure_private_dir(str(given))
        assert stat.S_IMODE(os.stat(checked).st_mode) == expected, given
        assert mode_of(given / "secret.txt") == 0o600
        assert json.loads((given / "user_config.json").read_text()) == {"ORVAN_API_KEY": "sk"}
    assert os.stat(foreign).st_uid == 4242


# ------------------------------------------------------------ per-user paths


def test_per_user_paths_follow_home(home):
    assert m.orvan_home_dir() == f"{home}/.orvan-ai"
    assert m.orvan_bin_dir() == f"{home}/.orvan-ai/bin"
    assert m.orvan_user_config_path() == f"{home}/.orvan-ai/user_config.json"
    assert m.orvan_container_config_path() == f"{home}/.orvan-ai/container_config.json"


def test_per_user_paths_without_home_use_the_account_database(monkeypatch):
    expected = pwd.getpwuid(os.getuid()).pw_dir
    for set_home in (lambda: monkeypatch.setenv("HOME", ""), lambda: monkeypatch.delenv("HOME")):
        set_home()
        assert m.orvan_home_dir() == os.path.join(expected or ".", ".orvan-ai")


def test_paths_that_are_not_utf8_come_back_with_replacement_characters(home):
    d = home / "configs"
    d.mkdir()
    open(os.fsencode(d) + b"/bad\xffname.json", "w").close()
    assert m.get_home_config_file_paths("configs") == [f"{d}/bad\ufffdname.json"]


def test_repo_root_is_an_absolute_path_or_none():
    root = m.repo_root()
    assert root is None or (type(root) is str and os.path.isabs(root))


# ------------------------------------------------------------ lookups


def test_get_bin_path_walks_path_in_order(monkeypatch, tmp_path):
    first, second, third = (tmp_path / n for n in ("first", "second", "third"))
    for d in (first, second, third):
        d.mkdir()
    (first / "tool").mkdir()  # a directory of that name does not count
    (second / "tool").write_text("")  # not executable: still found
    (third / "tool").write_text("")
    monkeypatch.setenv("PATH", f"{tmp_path}/missing:{first}:{second}:{third}")
    assert m.get_bin_path("tool") == f"{second}/tool"
    assert m.get_bin_path("absent") is None
    monkeypatch.delenv("PATH")
    assert m.get_bin_path("tool") is None


def test_get_bin_path_empty_entry_means_the_current_directory(monkeypatch, tmp_path):
    (tmp_path / "here").write_text("")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", "/nonexistent::")
    assert m.get_bin_path("here") == "here"


def test_get_home_config_file_paths_filters_regular_files_by_extension(home):
    d = home / "configs"
    d.mkdir()
    for name in ("a.json", "b.JSON", "c.txt", "d.tar.json", ".json", "noext"):
        (d / name).write_text("")
    (d / "sub.json").mkdir()
    os.symlink(d / "a.json", d / "link.json")
    os.symlink(d / "missing", d / "dangling.json")
    listed = m.get_home_config_file_paths("configs")
    assert listed == [str(d / n) for n in os.listdir(d) if n in {"a.json", "d.tar.json", "link.json"}]
    assert m.get_home_config_file_paths("configs", "txt") == [str(d / "c.txt")]
    assert m.get_home_config_file_paths("configs", file_extension="JSON") == [str(d / "b.JSON")]
    assert m.get_home_config_file_paths("nowhere") == []


def test_get_home_config_file_paths_refuses_none_as_extension(home):
    with pytest.raises(TypeError, match="^argument 'file_extension': "):
        m.get_home_config_file_paths("configs", None)


def test_find_config_path_prefers_home_then_the_program_directory(home, tmp_path):
    prog_dir = tmp_path / "prog"
    (prog_dir / "conf").mkdir(parents=True)
    bin_path = str(prog_dir / "tool")
    assert m.find_config_path(bin_path, "conf", "c.toml") is None
    (prog_dir / "conf" / "c.toml").write_text("")
    assert m.find_config_path(bin_path, "conf", "c.toml") == str(prog_dir / "conf" / "c.toml")
    (home / "conf").mkdir()
    (home / "conf" / "c.toml").write_text("")
    assert m.find_config_path(bin_path, "conf", "c.toml") == str(home / "conf" / "c.toml")


# ------------------------------------------------------------ path tests


@pytest.fixture
def files(tmp_path):
    (tmp_path / "x.json").write_text("{}")
    (tmp_path / "x.JSON").write_text("{}")
    (tmp_path / "notes.txt").write_text("")
    (tmp_path / "dir.json").mkdir()
    (tmp_path / ".json").write_text("")
    return tmp_path


@pytest.mark.parametrize(
    "name, ext, expected",
    [
        ("x.json", "json", True),
        ("x.json", ".json", True),
        ("x.JSON", "json", False),
        ("dir.json", "json", False),
        ("missing.json", "json", False),
        ("notes.txt", "json", False),
        (".json", "json", False),
        ("x.json", "", False),
    ],
)
def test_file_type_checks(kit, files, name, ext, expected):
    path = str(files / name)
    assert m.is_file_type(path, ext) is expected
    if expected:
        assert m.validate_file_type(path, ext) is None
    else:
        with pytest.raises(kit.ValidationError) as e:
            m.validate_file_type(path, ext)
        assert e.value.args == (f"{path} is not a {ext} file",)


@pytest.mark.parametrize(
    "path, root, expected",
    [
        ("proj/.venv/lib", "proj", True),
        ("proj/src/main.py", "proj", False),
        ("../x", "/unrelated", True),
        ("proj", "proj", False),
        ("/home/u/.cache/x", "/home/u/.cache", False),
        ("/home/u/.cache/x", "/home/u", True),
        ("/srv/projX/.git", "/srv/proj", True),
        ("./a", "/elsewhere", True),
    ],
)
def test_is_hidden_path(path, root, expected):
    assert m.is_hidden_path(path, root) is expected


def test_cleanup_paths_deletes_the_file_and_the_directory(tmp_path):
    d = tmp_path / "build"
    (d / "deep").mkdir(parents=True)
    f = d / "out.so"
    f.write_text("")
    (d / "deep" / "x").write_text("")
    assert m.cleanup_paths(str(f), str(d)) is None
    assert not d.exists()
    # Missing file and directory inside the right directory: no error.
    assert m.cleanup_paths(str(f), str(d)) is None


@pytest.mark.parametrize(
    "file, directory",
    [("/tmp/a/f", "/tmp/ab"), ("/tmp/f", "/tmp/f/sub"), ("rel/f", "/abs")],
)
def test_cleanup_paths_refuses_a_file_outside_the_directory(kit, file, directory):
    with pytest.raises(kit.ValidationError) as e:
        m.cleanup_paths(file, directory)
    assert e.value.args == (f"{file} is not inside {directory}",)


OUTSIDE = "{file} is not inside {directory}"
DOT_DIR = 'refusing to delete {directory}: it ends in "." or ".."'
HOLDS_CWD = "refusing to delete {directory}: it is the working directory or holds it"

SCRATCH = {"f", "keep", "d", "d/f", "d/keep", "d/sub", "d/sub/x"}


def listing(root):
    return {str(p.relative_to(root)) for p in root.rglob("*")}


@pytest.mark.parametrize(
    "file, directory, refused, gone",
    [
        # The empty path has no components: every relative path lies under
        # it, and as a directory it names nothing to delete.
        ("f", "", None, {"f"}),
        ("./f", "", None, {"f"}),
        ("d/f", "", None, {"d/f"}),
        # A leading "." is a component of its own; nothing is resolved.
        ("f", ".", OUTSIDE, set()),
        # Lies inside, but "." is the working directory itself.
        ("./f", ".", DOT_DIR, set()),
        ("d/f", "d/sub/..", OUTSIDE, set()),
        ("d/sub/../f", "d/sub", OUTSIDE, set()),
        ("./d/f", "d", OUTSIDE, set()),
        # Repeated and trailing separators and interior "." name nothing.
        ("d//f", "d/", None, {p for p in SCRATCH if p.startswith("d")}),
        ("d/./sub/x", "d/sub", None, {"d/sub", "d/sub/x"}),
    ],
)
def test_cleanup_paths_compares_the_texts_as_written(kit, tmp_path, monkeypatch, file, directory, refused, gone):
    for name in ("f", "keep", "d/f", "d/keep", "d/sub/x"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(name)
    monkeypatch.chdir(tmp_path)
    if refused:
        with pytest.raises(kit.ValidationError) as e:
            m.cleanup_paths(file, directory)
        assert e.value.args == (refused.format(file=file, directory=directory),)
    else:
        assert m.cleanup_paths(file, directory) is None
    assert listing(tmp_path) == SCRATCH - gone


def test_cleanup_paths_cannot_be_led_outside_by_dot_dot(kit, tmp_path):
    d = tmp_path / "build"
    d.mkdir()
    victim = tmp_path / "keep.txt"
    victim.write_text("precious")
    with pytest.raises(kit.ValidationError):
        m.cleanup_paths(str(d / ".." / "keep.txt"), str(d))
    assert victim.read_text() == "precious" and d.exists()


def test_cleanup_paths_follows_no_link_below_the_directory(tmp_path):
    build, other = tmp_path / "build", tmp_path / "other"
    (build / "real").mkdir(parents=True)
    other.mkdir()
    (other / "victim").write_text("v")
    (build / "link").symlink_to(other)
    m.cleanup_paths(str(build / "link" / "victim"), str(build))
    assert (other / "victim").read_text() == "v"
    assert not build.exists()


@pytest.fixture
def work(tmp_path, monkeypatch):
    """The working directory: {tmp}/outer/work with a marker, out/f, sub/,
    links to outer and to the root and a link to itself; beside it
    outer/wor/f."""
    outer = tmp_path / "outer"
    work = outer / "work"
    for name, text in (("marker", "keep"), ("out/f", "f"), ("sub/x", "x")):
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_text(text)
    (outer / "wor").mkdir()
    (outer / "wor" / "f").write_text("f")
    (work / "up").symlink_to(outer)
    (work / "root").symlink_to("/")
    (work / "loop").symlink_to("loop")
    monkeypatch.chdir(work)
    return work


# A literal "/" is left out on purpose: a build that failed to refuse it
# would delete every file the test run may write. The link to the root takes
# the same road and costs nothing when it is not refused.
@pytest.mark.parametrize(
    "file, directory, why",
    [
        ("./out/f", ".", DOT_DIR),
        ("./out/f", "./", DOT_DIR),
        ("../work/out/f", "..", DOT_DIR),
        ("../work/out/f", "../", DOT_DIR),
        ("sub/../out/f", "sub/..", DOT_DIR),
        # Not the working directory, but "." names no directory of its own.
        ("out/./f", "out/.", DOT_DIR),
        ("{work}/out/f", "{work}", HOLDS_CWD),
        ("{work}/out/f", "{work}/", HOLDS_CWD),
        ("{work}/sub/../out/f", "{work}/sub/../.", DOT_DIR),
        ("{outer}/work/out/f", "{outer}", HOLDS_CWD),
        ("{outer}/work/out/f", "//{outer}//", HOLDS_CWD),
        ("{outer}/wor/../work/out/f", "{outer}/wor/..//", DOT_DIR),
        ("{outer}/wor/../work/out/f", "{outer}/wor/../work", HOLDS_CWD),
        # Links: one to an ancestor, one to the root, one in front of "..".
        ("up/work/out/f", "up", HOLDS_CWD),
        ("up/work/out/f", "up/", HOLDS_CWD),
        ("root{work}/out/f", "root", HOLDS_CWD),
        ("up/wor/../work/out/f", "up/wor/../work", HOLDS_CWD),
    ],
)
def test_cleanup_paths_refuses_the_working_directory_and_what_holds_it(kit, work, file, directory, why):
    fill = {"work": work, "outer": work.parent}
    file, directory = file.format(**fill), directory.format(**fill)
    before = listing(work.parent)
    with pytest.raises(kit.ValidationError) as e:
        m.cleanup_paths(file, directory)
    assert e.value.args == (why.format(directory=directory),)
    assert listing(work.parent) == before
    assert (work / "out" / "f").read_text() == "f" and (work / "marker").read_text() == "keep"


@pytest.mark.parametrize(
    "file, directory",
    [
        ("out/f", "out"),
        ("./out/f", "./out"),
        ("{work}/out/f", "{work}/out/"),
        ("up/work/out/f", "up/work/out"),
        # Shares the text "wor" with the working directory's name, and holds
        # nothing of it.
        ("{outer}/wor/f", "{outer}/wor"),
        # A link that leads nowhere but to itself is removed like any link.
        ("loop/f", "loop"),
        ("{work}/loop/f", "{work}/loop"),
    ],
)
def test_cleanup_paths_deletes_a_directory_below_or_beside_the_working_directory(work, file, directory):
    fill = {"work": work, "outer": work.parent}
    assert m.cleanup_paths(file.format(**fill), directory.format(**fill)) is None
    assert not os.path.lexists(directory.format(**fill))
    assert (work / "marker").read_text() == "keep"


def test_cleanup_paths_cleans_an_unrelated_directory_when_the_working_directory_is_gone(kit, tmp_path, monkeypatch):
    gone, build = tmp_path / "gone", tmp_path / "build"
    gone.mkdir()
    (build / "sub").mkdir(parents=True)
    (build / "f").write_text("f")
    (tmp_path / "keep").write_text("k")
    monkeypatch.chdir(gone)
    gone.rmdir()
    assert m.cleanup_paths(str(build / "f"), str(build)) is None
    assert listing(tmp_path) == {"keep"}
    # The removed working directory still has no "." of its own to delete.
    with pytest.raises(kit.ValidationError) as e:
        m.cleanup_paths("./f", ".")
    assert e.value.args == (DOT_DIR.format(directory="."),)


@contextlib.contextmanager
def bind_mount(source, target):
    """`source` shown again at `target`, which is no link; skips the test
    where mounting is not permitted."""
    target.mkdir()
    try:
        done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("no mount command")
    if done.returncode != 0:
        pytest.skip(f"mount --bind not permitted here: {done.stderr.strip()}")
    try:
        yield target
    finally:
        if subprocess.run(["umount", str(target)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(target)], capture_output=True)


# The working directory and the one above it under a second name that is no
# link: only the directory itself, not any name of it, tells them apart.
@pytest.mark.parametrize("shown", ["work", "outer"])
def test_cleanup_paths_refuses_the_working_tree_under_a_second_name(kit, work, shown):
    source = work if shown == "work" else work.parent
    (source / "f.json").write_text("{}")
    before = listing(work.parent)
    with bind_mount(source, work.parent.parent / "alias") as alias:
        with pytest.raises(kit.ValidationError) as e:
            m.cleanup_paths(f"{alias}/f.json", str(alias))
        assert e.value.args == (HOLDS_CWD.format(directory=alias),)
    assert listing(work.parent) == before
    assert (source / "f.json").read_text() == "{}"


def test_cleanup_paths_leaves_the_working_tree_mounted_inside_the_directory(work):
    build = work.parent.parent / "build"
    (build / "out").mkdir(parents=True)
    (build / "out" / "f").write_text("f")
    before = listing(work.parent)
    with bind_mount(work.parent, build / "mnt"):
        assert m.cleanup_paths(str(build / "out" / "f"), str(build)) is None
        assert not (build / "out").exists()
        assert listing(work.parent) == before
    assert listing(work.parent) == before


# Swaps race/p and race/link in one step, over and over, so that race/p is
# always there, now as a directory, now as the link.
SWAPPER = r"""
import ctypes, os, sys, time
race, target, stop = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
p, link = os.path.join(race, "p").encode(), os.path.join(race, "link").encode()
os.symlink(target, link)
open(os.path.join(race, "ready"), "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    for _ in range(100):
        if libc.renameat2(AT_FDCWD, p, AT_FDCWD, link, RENAME_EXCHANGE) != 0:
            sys.exit(os.strerror(ctypes.get_errno()))
"""


def test_cleanup_paths_cannot_be_redirected_by_a_link_swapped_onto_the_path(kit, work):
    # Another process keeps swapping race/p, a directory holding work/, for a
    # link to the directory that holds the working tree, so that
    # race/p/work names now a build tree, now the working directory.
    race = work.parent.parent / "race"
    (race / "p" / "work").mkdir(parents=True)
    (race / "p" / "work" / "f.json").write_text("{}")
    stop = race.parent / "stop"
    before = listing(work.parent)
    swapper = subprocess.Popen(
        [sys.executable, "-c", SWAPPER, str(race), str(work.parent), str(stop)], stderr=subprocess.PIPE, text=True
    )
    try:
        for _ in range(1000):
            if (race / "ready").exists() or swapper.poll() is not None:
                break
            time.sleep(0.01)
        for _ in range(300):
            try:
                m.cleanup_paths(f"{race}/p/work/f.json", f"{race}/p/work")
            except kit.ValidationError:
                pass
            assert listing(work.parent) == before
        swapping = swapper.poll() is None
    finally:
        stop.touch()
        try:
            _, why = swapper.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            swapper.kill()
            _, why = swapper.communicate()
    if not swapping:
        pytest.skip(f"no swapping here: {why.strip()}")


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def make_chain(top, depth, cwd_at=None):
    """`depth` directories "d" below `top`, each made from the one above's
    descriptor so that the chain may be longer than PATH_MAX, with a file at
    every hundredth level and at the bottom a link out of the tree; the
    working directory becomes level `cwd_at`."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(1, depth + 1):
            os.mkdir("d", dir_fd=fd)
            fd, above = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
            os.close(above)
            if level % 100 == 50:
                os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
            if level == cwd_at:
                os.chdir(fd)
        os.symlink(top.parent, "up", dir_fd=fd)
    finally:
        os.close(fd)


def left_in_chain(top):
    """The entries of such a chain, its top included, read one level at a time."""
    try:
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return 0
    left = 1
    while True:
        left += len(os.listdir(fd))
        try:
            fd, above = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd), fd
        except OSError:
            os.close(fd)
            return left
        os.close(above)


# Each level is reached from the one above, never by a path: the chain of
# 3,000 is longer than PATH_MAX. A working directory that deep inside still
# keeps the whole tree, untouched, until the caller leaves it.
@pytest.mark.parametrize("depth, cwd_at", [(40, None), (300, None), (3000, None), (3000, 2500)])
def test_cleanup_paths_deletes_a_tree_of_any_depth_and_keeps_no_descriptor(kit, tmp_path, monkeypatch, depth, cwd_at):
    build = tmp_path / "build"
    build.mkdir()
    (tmp_path / "keep").write_text("k")
    monkeypatch.chdir(tmp_path)
    make_chain(build, depth, cwd_at)
    before = fd_count()
    if cwd_at is not None:
        entries = left_in_chain(build)
        with pytest.raises(kit.ValidationError) as e:
            m.cleanup_paths(str(build / "f"), str(build))
        assert e.value.args == (HOLDS_CWD.format(directory=build),)
        assert left_in_chain(build) == entries
        os.chdir(tmp_path)
    assert m.cleanup_paths(str(build / "f"), str(build)) is None
    assert fd_count() == before
    assert not os.path.lexists(build), f"{left_in_chain(build)} entries left"
    assert (tmp_path / "keep").read_text() == "k"


@pytest.mark.parametrize("with_init", [True, False])
def test_compute_import_paths(monkeypatch, tmp_path, with_init):
    pkg = tmp_path / "pkg"
    (pkg / "mod").mkdir(parents=True)
    if with_init:
        (pkg / "mod" / "__init__.py").write_text("")
    app = str(pkg / "mod" / "app.py")
    monkeypatch.setenv("PYTHONPATH", f"/extra::{pkg / 'mod'}:/extra:/more")
    expected = [str(pkg / "mod")] + ([str(pkg)] if with_init else []) + ["/extra", "/more"]
    assert m.compute_import_paths(app) == expected
    assert m.compute_import_paths(app, repo_root="/repo") == expected[:-2] + ["/repo", "/extra", "/more"]
    assert m.compute_import_paths(app, None) == expected


@pytest.mark.parametrize(
    "app, expected",
    [
        ("pkg//mod/app.py", ["pkg//mod", "pkg"]),
        ("pkg/mod//app.py", ["pkg/mod", "pkg"]),
        ("pkg/./mod/app.py", ["pkg/./mod", "pkg"]),
        ("./pkg/mod/app.py", ["./pkg/mod", "./pkg"]),
        ("pkg/mod/app.py/", ["pkg/mod", "pkg"]),
        ("{abs}//pkg//mod/app.py", ["{abs}//pkg//mod", "{abs}//pkg"]),
        ("../x/app.py", ["../x"]),
        ("/app.py", ["/"]),
        ("./app.py", ["."]),
        ("app.py", []),
        ("", ["."]),
    ],
)
def test_compute_import_paths_keeps_directories_as_written(monkeypatch, tmp_path, app, expected):
    (tmp_path / "pkg" / "mod").mkdir(parents=True)
    (tmp_path / "pkg" / "mod" / "__init__.py").write_text("")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PYTHONPATH", "pkg/mod")
    result = m.compute_import_paths(app.format(abs=tmp_path))
    # Exact texts: "pkg/mod" from PYTHONPATH is another entry unless spelled alike.
    expected = [e.format(abs=tmp_path) for e in expected]
    assert result == expected + ([] if "pkg/mod" in expected else ["pkg/mod"])


@pytest.mark.parametrize(
    "bin_path, expected",
    [
        ("{abs}/opt//bin/tool", "{abs}/opt//bin/conf/c.toml"),
        ("opt//bin/tool", "opt//bin/conf/c.toml"),
        ("opt/bin//tool", "opt/bin/conf/c.toml"),
        ("./opt/bin/./tool", "./opt/bin/conf/c.toml"),
        ("opt/bin/tool/", "opt/bin/conf/c.toml"),
        ("tool", "conf/c.toml"),
        ("", "./conf/c.toml"),
    ],
)
def test_find_config_path_keeps_the_program_directory_as_written(home, monkeypatch, tmp_path, bin_path, expected):
    for d in (tmp_path / "opt" / "bin" / "conf", tmp_path / "conf"):
        d.mkdir(parents=True)
        (d / "c.toml").write_text("")
    monkeypatch.chdir(tmp_path)
    assert m.find_config_path(bin_path.format(abs=tmp_path), "conf", "c.toml") == expected.format(abs=tmp_path)


def test_compute_import_paths_of_a_bare_file_name(monkeypatch):
    monkeypatch.delenv("PYTHONPATH", raising=False)
    assert m.compute_import_paths("app.py") == []
    assert m.compute_import_paths("app.py", "") == []


@pytest.mark.parametrize(
    "line, expected",
    [
        ("2025-01-01T00:00:00Z INFO codex_otel::otel_event_manager: x", True),
        ("  CODEX_OTEL something  ", True),
        ('event.name="codex.sse_event" kind=1', True),
        ("EVENT.KIND=RESPONSE.REASONING_SUMMARY_TEXT.DELTA", True),
        ("event.name=codex.sse_event", False),
        ("   \t  ", False),
        ("", False),
        ("normal output line", False),
        ("codex otel", False),
    ],
)
def test_should_filter_log_line(line, expected):
    assert m.should_filter_log_line(line) is expected


# ------------------------------------------------------------ argument errors


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: m.strip_json_comments(b"{}"), "raw"),
        (lambda: m.load_json_to_dict(None), "path"),
        (lambda: m.is_file_type("x", 1), "ext"),
        (lambda: m.is_hidden_path(1, "x"), "path"),
        (lambda: m.compute_import_paths("a.py", 3), "repo_root"),
        (lambda: m.write_private_text("/tmp/x", None), "content"),
        (lambda: m.cleanup_paths("a", None), "dir"),
        (lambda: m.should_filter_log_line(None), "line"),
    ],
)
def test_text_arguments_of_another_type_raise_type_error(call, argument):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{argument}': ")


def test_path_arguments_with_lone_surrogates_raise_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        m.is_file_type("a\udcff.json", "json")


# ------------------------------------------------------- NUL in path arguments

# Every path parameter of the module's functions, as (function, parameter).
# A NUL would end the path early at the system call, so that the call acted
# on another file (cleanup_paths("keepme\0/tmpbuild/out.bin",
# "keepme\0/tmpbuild") would delete the whole of keepme).
PATH_PARAMETERS = {
    ("create_and_write_json", "path"), ("load_json_to_dict", "path"), ("is_file_type", "path"),
    ("validate_file_type", "path"), ("is_hidden_path", "path"), ("is_hidden_path", "root"),
    ("get_bin_path", "name"), ("get_home_config_file_paths", "dir_name"), ("find_config_path", "bin"),
    ("find_config_path", "home_subdir"), ("find_config_path", "filename"), ("compute_import_paths", "app"),
    ("compute_import_paths", "repo_root"), ("cleanup_paths", "file"), ("cleanup_paths", "dir"),
    ("ensure_private_dir", "path"), ("write_private_text", "path"), ("write_private_json", "path"),
    ("load_toml", "path"), ("auth_load_credentials", "config_path"), ("auth_store_credentials", "config_path"),
    ("auth_store_credentials_atomic", "config_path"), ("container_unique_sft_path", "base_dir"),
    ("container_deploy_from_dir", "dockerfile_path"), ("container_deploy_from_dir", "context_dir"),
    ("container_apply_context_overrides", "workspace_dir"),
}


def path_call(function, parameter, keep):
    """A call of `function` whose `parameter` names a file inside `keep`
    followed by a NUL and more; the other arguments are harmless."""
    out = f"{keep}\0/tmpbuild/out.bin"
    build = f"{keep}\0/tmpbuild"
    valid = {
        "create_and_write_json": {"path": out, "content": {}},
        "load_json_to_dict": {"path": out},
        "is_file_type": {"path": out, "ext": "bin"},
        "validate_file_type": {"path": out, "ext": "bin"},
        "is_hidden_path": {"path": out, "root": build},
        "get_bin_path": {"name": "sh\0/../bin"},
        "get_home_config_file_paths": {"dir_name": "keepme\0/x"},
        "find_config_path": {"bin": out, "home_subdir": "keepme\0x", "filename": "tmpbuild\0x"},
        "compute_import_paths": {"app": out, "repo_root": build},
        "cleanup_paths": {"file": out, "dir": build},
        "ensure_private_dir": {"path": build},
        "write_private_text": {"path": out, "content": "x"},
        "write_private_json": {"path": out, "data": {}},
        "load_toml": {"path": out},
        "auth_load_credentials": {"config_path": out},
        "auth_store_credentials": {"credentials": {"K": "v"}, "config_path": out},
        "auth_store_credentials_atomic": {"credentials": {"K": "v"}, "config_path": out},
        "container_unique_sft_path": {"base_dir": build, "run_id": "r"},
        "container_deploy_from_dir": {"name": "n", "dockerfile_path": out, "context_dir": build, "entrypoint": "x",
                                      "backend_url": "http://127.0.0.1:9", "api_key": "k"},
        "container_apply_context_overrides": {"overrides": [{"file_artifacts": {"f": "x"}}], "workspace_dir": build},
    }[function]
    # Only `parameter` carries the NUL; the others name real places.
    clean = {"path": str(keep / "tmpbuild" / "out.bin"), "root": str(keep), "bin": str(keep / "tmpbuild" / "out.bin"),
             "home_subdir": "keepme", "filename": "tmpbuild", "app": str(keep / "tmpbuild" / "out.bin"),
             "repo_root": str(keep), "file": str(keep / "tmpbuild" / "out.bin"), "dir": str(keep / "tmpbuild"),
             "dockerfile_path": "Dockerfile", "context_dir": str(keep / "tmpbuild"),
             "workspace_dir": str(keep / "tmpbuild"), "base_dir": str(keep)}
    args = {k: (v if k == parameter or k not in clean else clean[k]) for k, v in valid.items()}
    return lambda: getattr(m, function)(**args)


def tree(root):
    return sorted((str(p.relative_to(root)), p.read_bytes() if p.is_file() else None, mode_of(p))
                  for p in root.rglob("*"))


def test_path_parameters_are_the_listed_ones():
    from registration_table import ENTRIES

    # Parameter names that name files or directories in the registration
    # table, so that a function registered later joins this list.
    names = {"path", "root", "name", "dir_name", "bin", "home_subdir", "filename", "app", "repo_root", "file",
             "dir", "config_path", "base_dir", "dockerfile_path", "context_dir", "workspace_dir"}
    registered = set(m.__all__)
    found = set()
    for function, kind, sig in ENTRIES:
        # join_url's path is a URL path; a deployment's and a schema's name
        # are only names, and the configuration path of a validation only
        # labels its messages.
        if kind != "function" or function not in registered or function in ("join_url",
                                                                            "orchestration_get_base_schema"):
            continue
        if function == "container_deploy_from_dir":
            sig = sig.replace("(name, ", "(")
        if function == "validate_prompt_learning_config":
            sig = sig.replace(", config_path=None", "")
        for parameter in (p.split("=")[0].strip() for p in sig.strip("()").split(",")):
            if parameter in names:
                found.add((function, parameter))
    assert found == PATH_PARAMETERS


@pytest.mark.parametrize("function, parameter", sorted(PATH_PARAMETERS))
def test_a_nul_in_a_path_is_refused_before_the_disk_is_touched(tmp_path, home, function, parameter):
    keep = home / "keepme"
    (keep / "tmpbuild").mkdir(parents=True)
    (keep / "tmpbuild" / "out.bin").write_bytes(b"built")
    (keep / "precious.txt").write_text("keep me")
    (keep / "tmpbuild" / "build.json").write_text("{}")
    before = tree(tmp_path)

    with pytest.raises(ValueError) as info:
        path_call(function, parameter, keep)()
    assert type(info.value) is ValueError
    assert str(info.value) == "embedded null byte"
    assert tree(tmp_path) == before
