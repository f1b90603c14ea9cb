"""Checks that each line of a file equals Python's compact, key-sorted dump
of the value it holds (json.dumps with sort_keys=True, separators (",", ":")
and ensure_ascii=False). Used by the C++ writer tests; exits 1 on the first
difference."""
import json
import sys


def main(path: str) -> int:
    count = 0
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip(b"\n").decode("utf-8")
            expected = json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            if line != expected:
                print(f"line {number} differs:\n ours:   {line!r}\n python: {expected!r}", file=sys.stderr)
                return 1
            count += 1
    print(f"{count} documents identical")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
