"""Games per hour of an arena match on Ray against the same match played locally on the same cores.

Each run is ``python -m tarnex_zero arena A B --no-early-stop`` in a fresh process pinned to
the same cores (sched_setaffinity; the Ray instance started by the run, its workers included,
inherits them): the local match with ``--threads`` = cores and ``--in-flight`` games at once,
then the match on Ray with one worker of 1 CPU per core, each playing ``--in-flight`` games.
The same seed and players, so both play the same games (the uniform network and the
search-free players play a game the same way wherever it runs); the bench checks that the two
games logs agree.

Two rates per run: whole (every game over the whole wall time, Ray's start-up included) and
steady (the games after the first over the time from the first game's line in the games log
to the last one's, as the bench sees them arrive: what a long match gets).

    python bench/bench_ray_arena.py                       # 4 cores, uniform@16 against greedy, 64 games
    python bench/bench_ray_arena.py --cores 2 --games 32 --players uniform@8 random
    python bench/bench_ray_arena.py --players resnet@16 uniform@16   # a fresh residual network (4 x 32, the loop's)

(A player named ``resnet`` is a checkpoint of a randomly initialised residual network that the
bench writes first; its games may differ in the last bits of the network's float arithmetic
between batches of different sizes, so the two logs need not agree game for game then.)
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def run_once(players: list[str], games: int, cores: list[int], extra: list[str], log: Path) -> tuple[float, float]:
    """(whole, steady) games per hour."""
    cmd = [sys.executable, "-m", "tarnex_zero", "arena", *players, "--games", str(games), "--no-early-stop",
           "--seed", "1", "--games-log", str(log), "--no-progress", *extra]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))
    seen, first, last = 0, None, None
    while True:
        done = proc.poll() is not None
        lines = len(log.read_bytes().split(b"\n")) - 2 if log.exists() else 0  # less the header and the end
        if lines > seen:
            now = time.monotonic()
            if first is None:
                first, first_count = now, lines
            seen, last = lines, now
        if done:
            break
        time.sleep(0.01)
    wall = time.monotonic() - start
    stdout, stderr = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{stdout}\n{stderr}")
    steady = 3600 * (seen - first_count) / (last - first) if last is not None and last > first else 0.0
    return 3600 * games / wall, steady


def outcomes(log: Path) -> dict:
    return {g["index"]: g for g in map(json.loads, log.read_text().splitlines()[1:])}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    usable = sorted(os.sched_getaffinity(0))
    ap.add_argument("--cores", type=int, default=min(4, len(usable)))
    ap.add_argument("--games", type=int, default=64)
    ap.add_argument("--in-flight", type=int, default=4, help="games at once per Ray worker")
    ap.add_argument("--players", nargs=2, default=["uniform@16", "greedy"])
    args = ap.parse_args()
    cores = usable[-args.cores:]
    work = Path(tempfile.mkdtemp(prefix="bench-ray-arena-"))
    for k, player in enumerate(args.players):
        name, at, sims = player.partition("@")
        if name == "resnet":
            from tarnex_zero.networks import make_evaluator, save_checkpoint

            path = work / f"resnet-{k}.pt"
            save_checkpoint(make_evaluator("resnet", seed=k, blocks=4, channels=32, threads=1), path)
            args.players[k] = str(path) + at + sims
    load = os.getloadavg()[0]
    print(f"{args.players[0]} against {args.players[1]}, {args.games} games, cores {cores} "
          f"(load {load:.1f} on {os.cpu_count()} CPUs)")
    local = run_once(args.players, args.games, cores,
                     ["--threads", str(args.cores), "--in-flight", str(args.in_flight * args.cores)], work / "local.jsonl")
    on_ray = run_once(args.players, args.games, cores,
                      ["--backend", "ray", "--workers", str(args.cores), "--in-flight", str(args.in_flight)],
                      work / "ray.jsonl")
    same = outcomes(work / "local.jsonl") == outcomes(work / "ray.jsonl")
    print(f"  local, {args.cores} threads:          whole {local[0]:8.0f} games/h, steady {local[1]:8.0f} games/h")
    print(f"  Ray, {args.cores} workers of 1 CPU:   whole {on_ray[0]:8.0f} games/h, steady {on_ray[1]:8.0f} games/h")
    print(f"  Ray / local:                whole {on_ray[0] / local[0]:8.2f},         steady "
          f"{on_ray[1] / max(local[1], 1e-9):8.2f}")
    print(f"  the two games logs {'agree game for game' if same else 'DIFFER'}")


if __name__ == "__main__":
    main()
