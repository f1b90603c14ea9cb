"""Helpers shared by the benchmark scripts: documents with and without
non-ASCII text, and stand-in servers started in processes of their own,
pinned to a core.

The text transforms keep a document's shape (the same keys in the same
order, the same types, strings of about the same length), so that one
generator gives an ASCII-only and a non-ASCII variant of the same document.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Cyrillic, CJK, accented Latin and emoji (BMP and astral), as words.
NON_ASCII_WORDS = ["привет", "данные", "日本語", "中文字符", "café", "naïve", "Ærøskøbing", "😀", "🚀start",
                   "ünïcödé", "Ελληνικά", "한국어"]
# What a key gets appended; a key maps to the same key every time, so the
# records of a list keep one schema.
NON_ASCII_KEY_SUFFIXES = ["имя", "名前", "clé", "📌", "значение", "données"]


def _pick(pool: list, s: str, salt: int = 0) -> str:
    return pool[(zlib.crc32(s.encode("utf-8")) + salt) % len(pool)]


def non_ascii_text(s: str) -> str:
    """Every other word of `s` replaced by a non-ASCII one (a one-word
    string gets one appended)."""
    words = s.split(" ")
    if len(words) == 1:
        return f"{s} {_pick(NON_ASCII_WORDS, s)}"
    return " ".join(_pick(NON_ASCII_WORDS, w, i) if i % 2 else w for i, w in enumerate(words))


def non_ascii(x, keys: bool = True, _memo: dict | None = None):
    """A copy of `x` with non-ASCII text in its string values and (with
    `keys`) in its mapping keys."""
    memo = {} if _memo is None else _memo
    if isinstance(x, dict):
        out = {}
        for k, v in x.items():
            if keys and isinstance(k, str):
                nk = memo.get(k)
                if nk is None:
                    nk = memo[k] = f"{k}_{_pick(NON_ASCII_KEY_SUFFIXES, k)}"
                k = nk
            out[k] = non_ascii(v, keys, memo)
        return out
    if isinstance(x, list):
        return [non_ascii(v, keys, memo) for v in x]
    if isinstance(x, str):
        return non_ascii_text(x)
    return x


def ascii_only(x):
    """A copy of `x` whose strings (keys and values) hold ASCII only: every
    other character is dropped rather than escaped."""
    if isinstance(x, dict):
        return {ascii_only(k): ascii_only(v) for k, v in x.items()}
    if isinstance(x, list):
        return [ascii_only(v) for v in x]
    if isinstance(x, str):
        return x.encode("ascii", "ignore").decode("ascii")
    return x


def is_ascii_doc(x) -> bool:
    if isinstance(x, dict):
        return all(is_ascii_doc(k) and is_ascii_doc(v) for k, v in x.items())
    if isinstance(x, list):
        return all(is_ascii_doc(v) for v in x)
    if isinstance(x, str):
        return x.isascii()
    return True


def pin(pid: int, cpu: int | None) -> None:
    if cpu is not None and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(pid, {cpu})


class Server:
    """A stand-in server process: `args` run with this interpreter, which
    prints its port on the first line and ends when its stdin is closed.
    Pinned to `cpu` (None: wherever the scheduler puts it)."""

    def __init__(self, args: list, cpu: int | None = None, cwd: str | None = None) -> None:
        self.proc = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, cwd=cwd)
        pin(self.proc.pid, cpu)
        line = self.proc.stdout.readline()
        if not line.strip():
            self.close()
            raise RuntimeError(f"stand-in server {args} did not start")
        self.port = int(line)
        self.base = f"http://127.0.0.1:{self.port}"

    def close(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class FileServer(Server):
    """bench/keepalive_server.py answering fixed bodies: `answers` maps a
    path (str) to (body bytes, content type). The bodies go through files,
    so that the server process need not rebuild the documents."""

    def __init__(self, answers: dict, cpu: int | None = None) -> None:
        self.dir = tempfile.TemporaryDirectory(prefix="bench-answers-")
        manifest = {}
        for i, (path, (body, ctype)) in enumerate(answers.items()):
            name = f"a{i}"
            with open(os.path.join(self.dir.name, name), "wb") as f:
                f.write(body)
            manifest[path] = [name, ctype]
        with open(os.path.join(self.dir.name, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        super().__init__([os.path.join(HERE, "bench_common.py"), "--serve", self.dir.name], cpu)

    def close(self) -> None:
        super().close()
        self.dir.cleanup()


def _serve_files(directory: str) -> None:
    sys.path.insert(0, HERE)
    import keepalive_server

    with open(os.path.join(directory, "manifest.json")) as f:
        manifest = json.load(f)
    answers = {}
    for path, (name, ctype) in manifest.items():
        with open(os.path.join(directory, name), "rb") as f:
            answers[path.encode()] = keepalive_server.answer(f.read(), ctype.encode())
    keepalive_server.serve(answers, fallback=keepalive_server.answer(b"{}", status=b"404 Not Found"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _serve_files(sys.argv[2])
