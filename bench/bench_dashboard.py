"""What the run dashboard's two-second refresh costs the server on a long loop: the time to build
``/api/run`` from a folder of G generations, with the reader's cache of parsed files (the page's
every refresh) beside the same build with a fresh reader that parses every file (the baseline,
measured in the same run), and after one line is appended to the log (what a live run costs).

The folder is made from a real tiny loop of two generations (run here with the loop command,
about half a minute), whose generation folders are copied until there are G of them and whose
state file lists them all.

    python bench/bench_dashboard.py                     # 200 generations
    python bench/bench_dashboard.py --generations 50
"""
from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TINY = ["--games", "2", "--sims", "2", "--blocks", "1", "--channels", "8", "--steps", "3", "--batch-size", "32",
        "--window-min", "200", "--gate-games", "8", "--anchor-games", "8", "--in-flight", "4", "--threads", "2",
        "--no-progress"]


def long_loop(base: Path, generations: int) -> Path:
    seed = base / "seed"
    subprocess.run([sys.executable, "-m", "tarnex_zero", "loop", "--out", str(seed), "--generations", "2", *TINY],
                   check=True, capture_output=True)
    run = base / "run"
    run.mkdir()
    state = json.loads((seed / "loop.json").read_text())
    history = []
    for g in range(1, generations + 1):
        source = seed / f"gen-{1 + (g - 1) % 2:04d}"
        shutil.copytree(source, run / f"gen-{g:04d}", ignore=shutil.ignore_patterns("*.pt", "*.onnx"))
        entry = json.loads((source / "generation.json").read_text())
        history.append({**entry, "generation": g})
        (run / f"gen-{g:04d}" / "generation.json").write_text(json.dumps(history[-1]))
    state.update(history=history, generation=generations + 1)
    (run / "loop.json").write_text(json.dumps(state))
    shutil.copy(seed / "loop.log", run / "loop.log")
    shutil.copy(seed / "strength.png", run / "strength.png")
    return run


def timed(work, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generations", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    from tarnex_zero.web.dashboard import RunReader

    with tempfile.TemporaryDirectory() as scratch:
        run = long_loop(Path(scratch), args.generations)

        def body(reader: RunReader) -> bytes:
            return json.dumps(reader.view(), separators=(",", ":")).encode()

        fresh = timed(lambda: body(RunReader(run)), args.repeats)
        reader = RunReader(run)
        size = len(body(reader))
        cached = timed(lambda: body(reader), args.repeats)

        def after_a_line() -> None:
            with open(run / "loop.log", "a") as log:
                log.write("a line\n")
            body(reader)

        written = timed(after_a_line, args.repeats)
    print(f"/api/run of a loop of {args.generations} generations ({size / 1024:.0f} KiB of JSON), median of "
          f"{args.repeats}:")
    print(f"  every file parsed (baseline):   {1000 * fresh:7.1f} ms")
    print(f"  cached, nothing changed:        {1000 * cached:7.1f} ms  ({fresh / cached:.1f}x faster)")
    print(f"  cached, one log line appended:  {1000 * written:7.1f} ms")


if __name__ == "__main__":
    main()
