"""What importing the module costs, library by library (Linux).

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/bench_import.py [--runs N] [--also LIB ...]

For every library the built module names as needed (readelf -d), and for
the extra ones given with --also (for example libraries it no longer links),
opens that library alone with ctypes in fresh interpreters and prints the
median time; then the same for all of them together and for the import
itself against `python -c pass`. Libraries share their own dependencies
(libstdc++ above all), so the parts add up to more than the whole.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time

OPEN = "import ctypes, sys, time\nt = time.perf_counter()\nfor l in sys.argv[1:]: ctypes.CDLL(l)\nprint(time.perf_counter() - t)"


def needed(path: str) -> list[str]:
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    libs = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    # The C runtime is in every interpreter already.
    return [lib for lib in libs if not lib.startswith(("libc.so", "libm.so", "ld-linux", "libgcc_s"))]


def open_ms(libs: list[str], runs: int) -> float:
    times = [float(subprocess.run([sys.executable, "-c", OPEN, *libs], capture_output=True, text=True,
                                  check=True).stdout) for _ in range(runs)]
    return statistics.median(times) * 1e3


def import_ms(runs: int) -> tuple[float, float]:
    base, with_import = [], []
    for _ in range(runs):
        for code, out in (("pass", base), ("import orvan_ai_py", with_import)):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True)
            out.append(time.perf_counter() - t0)
    return statistics.median(base) * 1e3, statistics.median(with_import) * 1e3


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--also", nargs="*", default=[])
    args = ap.parse_args()
    import orvan_ai_py

    libs = needed(orvan_ai_py.__file__)
    print(f"module: {orvan_ai_py.__file__}")
    print(f"{'library':<28} {'open alone':>11}")
    for lib in libs + args.also:
        print(f"{lib:<28} {open_ms([lib], args.runs):8.2f} ms" + ("   (not linked)" if lib in args.also else ""))
    print(f"{'all linked ones together':<28} {open_ms(libs, args.runs):8.2f} ms")
    base, total = import_ms(args.runs)
    print(f"python -c pass {base:.1f} ms; with the import {total:.1f} ms; the import adds {total - base:.1f} ms")


if __name__ == "__main__":
    main()
