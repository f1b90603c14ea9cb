"""Texts at the lengths where the JSON writer and reader change how they
look at a string (4, 8 and 16 bytes at a time), each with one character that
needs an escape, or one beyond ASCII of each str kind, at its start, middle
and end."""

from __future__ import annotations

SPECIALS = ["", '"', "\\", "\n", "\x00", "\x1f", "\x7f", "é", "\u0100", "中", "\U0001f600"]
LENGTHS = (0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49)


def boundary_texts() -> list[str]:
    out = []
    for n in LENGTHS:
        base = "".join(chr(ord("a") + i % 26) for i in range(n))
        for ch in SPECIALS:
            for i in sorted({0, n // 2, n}):
                out.append(base[:i] + ch + base[i:])
    return out
