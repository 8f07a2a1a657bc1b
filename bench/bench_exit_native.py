"""A script that exits while a daemon thread plays native games with an ONNX network, repeated.

    python bench/bench_exit_native.py --runs 50 [--parallel 2] [--delay 0.7]

Each run starts a daemon thread calling ``play.native.play_games`` with the shipped network on
ONNX Runtime (64 games), then calls ``sys.exit(1)`` after ``--delay`` seconds; the interpreter
finalises while the thread's inference server may be inside ONNX Runtime's run. Prints how many
runs ended with the script's own status (1) and how many otherwise (e.g. 134, an abort), by status.
"""
from __future__ import annotations

import argparse
import collections
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SCRIPT = r"""
import sys, threading, time
from tarnex_zero.networks import make_evaluator
from tarnex_zero.play.native import play_games
from tarnex_zero.play.settings import SearchSettings

evaluator = make_evaluator("onnx", checkpoint="default")
threading.Thread(target=play_games, args=([evaluator], [(0, 0, 0, 0)] * 64, SearchSettings(sims_per_move=16)),
                 kwargs={"threads": 2}, daemon=True).start()
time.sleep(float(sys.argv[1]))
sys.exit(1)
"""


def one_run(delay: float) -> tuple[int, str]:
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(delay)], capture_output=True, text=True, timeout=300)
    return done.returncode, (done.stderr.strip().splitlines() or [""])[-1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--parallel", type=int, default=2)
    parser.add_argument("--delay", type=float, default=0.7)
    args = parser.parse_args()
    with ThreadPoolExecutor(args.parallel) as pool:
        results = list(pool.map(one_run, [args.delay] * args.runs))
    statuses = collections.Counter(status for status, _ in results)
    print(f"{statuses.get(1, 0)} of {args.runs} runs exited with the script's status 1; others by status: "
          f"{dict((s, n) for s, n in statuses.items() if s != 1)}")
    for status, line in results:
        if status != 1:
            print(f"  {status}: {line}")


if __name__ == "__main__":
    main()
