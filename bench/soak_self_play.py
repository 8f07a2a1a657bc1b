"""Memory soak of generate_game_data: plays many games with few simulations
(including failing ones) and reports the growth of the resident memory.

  python bench/soak_self_play.py [--quick] [--games N] [--check]

--check exits with status 1 when the growth reaches the target (5 MB)."""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import sys
import time

import tarnex_self_play

TARGET_MB = 5.0


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / (1024 * 1024)


class Config:
    sims_per_move = 2
    sample_moves = 30
    c_base = 19652.0
    c_init = 1.25
    dirichlet_alpha = 0.3
    exploration_fraction = 0.25


class Responder:
    def __init__(self, fail_at=None) -> None:
        self.reply = ([0.0] * 400, [0.1, 0.2, 0.3, 0.4])
        self.fail_at = fail_at
        self.count = 0

    def put(self, request) -> None:
        self.count += 1
        if self.count == self.fail_at:
            raise RuntimeError("refused by the soak")

    def recv(self):
        return self.reply


def play(game: int) -> None:
    # Every tenth game fails at its root, every tenth in a simulation.
    fail_at = {3: 1, 7: 2}.get(game % 10)
    responder = Responder(fail_at)
    try:
        tarnex_self_play.generate_game_data(game, Config(), responder, responder)
    except BaseException:  # noqa: B036 - the internal-error class derives from BaseException
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="50 games instead of 200")
    parser.add_argument("--games", type=int, default=None)
    parser.add_argument("--check", action="store_true", help=f"fail when the growth reaches {TARGET_MB} MB")
    args = parser.parse_args()
    games = args.games or (50 if args.quick else 200)
    warmup = 10

    start = time.perf_counter()
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        saved = os.dup(1)
        os.dup2(devnull.fileno(), 1)  # the module writes its lines from C
        try:
            for game in range(warmup):
                play(game)
            gc.collect()
            before = rss_mb()
            for game in range(warmup, warmup + games):
                play(game)
            gc.collect()
            after = rss_mb()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    growth = after - before
    ok = growth < TARGET_MB
    print(f"soak: {games} games (after {warmup} warm-up games) in {time.perf_counter() - start:.1f} s")
    print(f"  resident memory {before:.1f} MB -> {after:.1f} MB, growth {growth:+.2f} MB "
          f"(target < {TARGET_MB} MB: {'met' if ok else 'MISSED'})")
    return 0 if ok or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
