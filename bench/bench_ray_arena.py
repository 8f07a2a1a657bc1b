"""Games per hour of an arena match on Ray against the same match played locally on the same cores.

Each run is ``python -m tarnex_zero arena A B --no-early-stop`` in a fresh process pinned to
the same cores (sched_setaffinity; the Ray instance started by the run, its workers included,
inherits them): the local match with ``--threads`` = cores and ``--in-flight`` games at once,
then the match on Ray with one worker of 1 CPU per core, each playing ``--in-flight`` games.
The same seed and players, so both play the same games (the uniform network and the
search-free players play a game the same way wherever it runs); the bench checks that the two
games logs agree.

Two rates for the Ray run: whole (every game over the whole wall time, Ray's start-up
included) and after start-up (the wall time less that of a one-cycle match on Ray, which is
almost all start-up).

    python bench/bench_ray_arena.py                       # 4 cores, uniform@16 against greedy, 64 games
    python bench/bench_ray_arena.py --cores 2 --games 32 --players uniform@8 random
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


def run_once(players: list[str], games: int, cores: list[int], extra: list[str], log: Path) -> float:
    cmd = [sys.executable, "-m", "tarnex_zero", "arena", *players, "--games", str(games), "--no-early-stop",
           "--seed", "1", "--games-log", str(log), "--no-progress", *extra]
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return wall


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
    load = os.getloadavg()[0]
    print(f"{args.players[0]} against {args.players[1]}, {args.games} games, cores {cores} "
          f"(load {load:.1f} on {os.cpu_count()} CPUs)")
    local = run_once(args.players, args.games, cores,
                     ["--threads", str(args.cores), "--in-flight", str(args.in_flight * args.cores)], work / "local.jsonl")
    ray_extra = ["--backend", "ray", "--workers", str(args.cores), "--in-flight", str(args.in_flight)]
    start_up = run_once(args.players, 8, cores, ray_extra, work / "ray-start.jsonl")
    on_ray = run_once(args.players, args.games, cores, ray_extra, work / "ray.jsonl")
    same = outcomes(work / "local.jsonl") == outcomes(work / "ray.jsonl")
    rate = lambda seconds: 3600 * args.games / seconds  # noqa: E731
    print(f"  local, {args.cores} threads:            {rate(local):9.0f} games/h ({local:.1f} s)")
    print(f"  Ray, {args.cores} workers of 1 CPU, whole: {rate(on_ray):9.0f} games/h ({on_ray:.1f} s), "
          f"{on_ray / local:.2f} x the local time")
    steady = max(on_ray - start_up, 1e-9)
    print(f"  Ray after start-up ({start_up:.1f} s):     {rate(steady):9.0f} games/h, "
          f"{rate(steady) / rate(local):.2f} x the local rate")
    print(f"  the two games logs {'agree game for game' if same else 'DIFFER'}")


if __name__ == "__main__":
    main()
