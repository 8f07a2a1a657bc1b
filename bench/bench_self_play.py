"""Speed of a whole self-play game through generate_game_data, against the
bare evaluation exchange written as a plain Python loop, measured in one run.

  python bench/bench_self_play.py [--quick] [--sims N] [--repeat R]

Figures (medians of R runs):
  * microseconds per simulation of a whole game with an instant in-process
    responder whose reply holds Python lists, and the same with NumPy float32
    arrays, each beside the per-exchange cost of the Python loop that builds
    the request from 2,000 prebuilt zeros and ones with two shared floats,
    calls put and recv and reads the reply into array('f');
  * a game with 100 simulations per move: simulations per second and the
    peak resident memory of a process that plays it (measured in a child
    process so earlier runs do not count).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
from array import array

import tarnex_self_play

TARGET_RATIO = 0.25


class Config:
    def __init__(self, sims_per_move: int, sample_moves: int = 30) -> None:
        self.sims_per_move = sims_per_move
        self.sample_moves = sample_moves
        self.c_base = 19652.0
        self.c_init = 1.25
        self.dirichlet_alpha = 0.3
        self.exploration_fraction = 0.25


class InstantResponder:
    """put stores the request; recv returns one prebuilt reply."""

    def __init__(self, reply) -> None:
        self.reply = reply
        self.request = None
        self.count = 0

    def put(self, request) -> None:
        self.request = request
        self.count += 1

    def recv(self):
        return self.reply


def list_reply(seed: int = 7):
    rng = random.Random(seed)
    return ([rng.gauss(0.0, 1.0) for _ in range(400)], [0.1, 0.2, 0.3, 0.4])


def numpy_reply(seed: int = 7):
    import numpy as np

    logits, values = list_reply(seed)
    return (np.asarray(logits, dtype=np.float32), np.asarray(values, dtype=np.float32))


def python_loop_us(reply, exchanges: int) -> float:
    """Microseconds per exchange of the bare exchange as a Python loop."""
    rng = random.Random(3)
    rows = [[rng.random() < 0.2 for _ in range(400)] for _ in range(5)]
    zero, one = 0.0, 1.0
    responder = InstantResponder(reply)
    put, recv = responder.put, responder.recv
    ident = 1
    start = time.perf_counter()
    for _ in range(exchanges):
        request = (ident, [[one if b else zero for b in row] for row in rows])
        put(request)
        answer = recv()
        logits = array("f", answer[0])
        values = array("f", answer[1])
    elapsed = time.perf_counter() - start
    del logits, values
    return elapsed / exchanges * 1e6


def game_us_per_sim(reply, sims: int):
    """(microseconds per simulation, moves, exchanges, seconds) of one whole
    game; the module's summary line is sent to /dev/null."""
    responder = InstantResponder(reply)
    config = Config(sims)
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        start = time.perf_counter()
        history, _policies, _payoff = tarnex_self_play.generate_game_data(1, config, responder, responder)
        elapsed = time.perf_counter() - start
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    simulations = len(history) * sims
    return elapsed / simulations * 1e6, len(history), responder.count, elapsed


def memory_child(sims: int) -> None:
    """Plays one game and prints its figures as JSON (run in a child process)."""
    import resource

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    us, moves, exchanges, elapsed = game_us_per_sim(list_reply(), sims)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"moves": moves, "sims": moves * sims, "seconds": elapsed,
                      "peak_kb": peak, "before_kb": before}))


def compare(label: str, reply, sims: int, repeat: int) -> bool:
    loop = statistics.median(python_loop_us(reply, 3000) for _ in range(repeat))
    runs = [game_us_per_sim(reply, sims) for _ in range(repeat)]
    per_sim = statistics.median(r[0] for r in runs)
    per_exchange = statistics.median(r[3] / r[2] * 1e6 for r in runs)
    ratio = per_sim / loop
    ok = ratio <= TARGET_RATIO
    print(f"{label}:")
    print(f"  Python loop, per exchange        {loop:8.2f} us")
    print(f"  module, per simulation           {per_sim:8.2f} us  "
          f"(per exchange {per_exchange:.2f} us, {sims} sims/move, {runs[0][1]} moves)")
    print(f"  ratio module/loop                {ratio:8.3f}  (target <= {TARGET_RATIO}: {'met' if ok else 'MISSED'})")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="short run (fewer simulations and repeats)")
    parser.add_argument("--sims", type=int, default=None, help="simulations per move for the ratio figures")
    parser.add_argument("--repeat", type=int, default=None, help="runs per figure (median)")
    parser.add_argument("--memory-child", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child is not None:
        memory_child(args.memory_child)
        return 0

    sims = args.sims or (16 if args.quick else 64)
    repeat = args.repeat or (1 if args.quick else 5)
    ok = compare("list reply (400 logits and 4 values as Python lists)", list_reply(), sims, repeat)
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("numpy reply: skipped (NumPy not installed)")
    else:
        ok &= compare("numpy reply (1-D float32 arrays)", numpy_reply(), sims, repeat)

    mem_sims = 20 if args.quick else 100
    out = subprocess.run([sys.executable, __file__, "--memory-child", str(mem_sims)],
                         check=True, capture_output=True, text=True).stdout
    figures = json.loads(out.strip().splitlines()[-1])
    print(f"game with {mem_sims} simulations per move:")
    print(f"  {figures['sims'] / figures['seconds']:10.0f} simulations/s "
          f"({figures['moves']} moves in {figures['seconds']:.2f} s)")
    print(f"  peak RSS {figures['peak_kb'] / 1024:8.1f} MB "
          f"(process before the game {figures['before_kb'] / 1024:.1f} MB, "
          f"growth {(figures['peak_kb'] - figures['before_kb']) / 1024:.1f} MB)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
