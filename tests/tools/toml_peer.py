"""Reads TOML files with Python's tomllib and prints one JSON document per
file (one per line), for comparison with the core's TOML reader.

Datetimes are written as RFC 3339 text the way the core writes them: "T"
between date and time, fractional seconds without trailing zeros, a zero
offset as "Z" (tomllib does not keep how the offset was written). A file
that does not parse prints {"error": "..."}. Exits with 77 when tomllib is
unavailable (Python before 3.11, without tomli, the package it was taken
from), so callers can skip.
"""
import datetime
import json
import sys

try:
    import tomllib
except ImportError:  # pragma: no cover - depends on the interpreter
    try:
        import tomli as tomllib
    except ImportError:
        sys.exit(77)


def _time_text(t):
    text = f"{t.hour:02}:{t.minute:02}:{t.second:02}"
    if t.microsecond:
        text += f".{t.microsecond:06}".rstrip("0")
    return text


def _convert(value):
    if isinstance(value, dict):
        return {k: _convert(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_convert(v) for v in value]
    if isinstance(value, datetime.datetime):
        text = f"{value.date().isoformat()}T{_time_text(value.time())}"
        offset = value.utcoffset()
        if offset is not None:
            minutes = int(offset.total_seconds()) // 60
            if minutes == 0:
                text += "Z"
            else:
                sign = "-" if minutes < 0 else "+"
                text += f"{sign}{abs(minutes) // 60:02}:{abs(minutes) % 60:02}"
        return text
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, datetime.time):
        return _time_text(value)
    return value


def main(paths):
    for path in paths:
        try:
            with open(path, "rb") as f:
                doc = _convert(tomllib.load(f))
        except (tomllib.TOMLDecodeError, ValueError) as e:
            doc = {"error": str(e)}
        print(json.dumps(doc, allow_nan=True))


if __name__ == "__main__":
    main(sys.argv[1:])
