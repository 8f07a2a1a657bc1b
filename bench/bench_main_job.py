"""The README's main job, as it is and as the project was at an older commit, timed in one run.

    python bench/bench_main_job.py --old OLD_PYTHON [--new PYTHON] [--cores 0-1] [--rounds 2] [--games 4]

Each round runs ``tarnex-zero selfplay --games G --sims 64`` with each interpreter in a fresh
process pinned to the same cores (sched_setaffinity, as ``taskset``), alternating which goes
first, and reports the median games/hour of each and the ratio new / old:

* old: the main job with its own default network of that commit (``--network auto``: there the
  4 x 32 residual network, randomly initialised, evaluated by PyTorch);
* new: the same 4 x 32 residual network (randomly initialised, seed 1), exported to ONNX and
  served by ONNX Runtime (``--network onnx``), the way this version serves a trained one;
* new, as installed: the main job exactly as the README gives it (``--network auto``: the
  network that comes with the package).

Building the old version (here 2e2623c, the last commit that served networks with PyTorch only):

    git worktree add /tmp/tarnex-old 2e2623c
    python3 -m venv /tmp/tarnex-old-venv
    /tmp/tarnex-old-venv/bin/pip install torch==2.13.0 /tmp/tarnex-old
    python bench/bench_main_job.py --old /tmp/tarnex-old-venv/bin/python --cores 0-1
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_cores import make_network, parse_cores  # bench/ is the script's folder, so on the path


def timed(python: str, args: list[str], cores: list[int], out: Path) -> float:
    """Seconds of wall time of one selfplay run into a fresh folder."""
    command = [python, "-m", "tarnex_zero", "selfplay", "--out", str(out), "--no-progress", *args]
    start = time.monotonic()
    proc = subprocess.run(command, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{proc.stderr[-2000:]}")
    return seconds


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", required=True, help="the interpreter of the old version")
    ap.add_argument("--new", default=sys.executable, help="the interpreter of this version")
    ap.add_argument("--cores", default="0-1")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--games", type=int, default=4)
    args = ap.parse_args()
    cores = parse_cores(args.cores)
    with tempfile.TemporaryDirectory(prefix="bench-main-job-") as tmp:
        work = Path(tmp)
        net = make_network(args.new, work)
        common = ["--games", str(args.games), "--sims-per-move", "64"]
        runs = {
            "old (PyTorch, 4 x 32)": (args.old, common),
            "new (ONNX, 4 x 32)": (args.new, [*common, "--network", "onnx", "--checkpoint", str(net)]),
            "new (as installed: its own network)": (args.new, common),
        }
        seconds: dict[str, list[float]] = {name: [] for name in runs}
        for round_ in range(args.rounds):
            order = list(runs) if round_ % 2 == 0 else list(reversed(runs))
            for name in order:
                python, extra = runs[name]
                seconds[name].append(timed(python, extra, cores, work / f"run-{round_}-{len(seconds[name])}-"
                                                                         f"{abs(hash(name))}"))
                print(f"  round {round_ + 1}: {name}: {seconds[name][-1]:.1f} s", flush=True)
        print(f"\nmain job, {args.games} games, 64 simulations, cores {cores}, median of {args.rounds} rounds:")
        rate = {name: 3600 * args.games / statistics.median(s) for name, s in seconds.items()}
        old = rate["old (PyTorch, 4 x 32)"]
        for name, r in rate.items():
            print(f"  {name:38s} {r:8.1f} games/hour  {r / old:5.2f} x old")


if __name__ == "__main__":
    main()
