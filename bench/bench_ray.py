"""Games per hour of a Ray run against the local run on the same cores (the cost of the cluster layer).

Each configuration runs ``python -m tarnex_zero selfplay`` in a fresh process pinned to the
same cores (sched_setaffinity; a Ray instance started by the run, its workers included,
inherits them): the local native run with ``--threads`` = cores, and Ray runs with the cores
split over workers (``--workers W --cpus-per-worker cores/W``; by default N workers of 1 CPU
and 1 worker of N CPUs). Every run has the same games in flight in all (``--in-flight`` per
core) and the same batch size per worker's games. Same games, settings, ``--game-seed`` and
network seed, so every run plays the same games.

Two rates per run: steady (games over the time from the first game's start to the last
game's end, by the games' own clocks in their records: what a long run gets) and whole (every game over the whole wall time, Ray's start-up
included, which a short run pays in full).

    python bench/bench_ray.py                 # 4 cores, uniform then resnet (when PyTorch is installed)
    python bench/bench_ray.py --cores 2 --games 24
    python bench/bench_ray.py --layouts 4x1,2x2,1x4
"""
from __future__ import annotations

import argparse
import datetime as _dt
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tarnex_zero import records


def run_once(label: str, extra: list[str], network: str, games: int, sims: int, cores: list[int], args,
             workdir: Path) -> dict:
    out = Path(tempfile.mkdtemp(prefix=f"{label}-{network}-", dir=workdir))
    summary = out / "summary.json"
    cmd = [sys.executable, "-m", "tarnex_zero", "selfplay", "--games", str(games), "--sims-per-move", str(sims),
           "--network", network, "--out", str(out / "records"),
           "--no-progress", "--summary-json", str(summary), "--seed", "1", "--game-seed", "1", *extra]
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    # The games' own clocks (every record says when its game started and finished): from the
    # first game's start to the last game's end, start-up excluded for every kind of run.
    spans = []
    for path in (out / "records").glob("game-*.npz"):
        meta = records.read_record(path).metadata
        finished = _dt.datetime.fromisoformat(meta["finished"]).timestamp()
        spans.append((finished - float(meta["seconds"]), finished))
    span = max(f for _, f in spans) - min(s for s, _ in spans)
    steady = 3600 * len(spans) / span if span > 0 else 0.0
    data = json.loads(summary.read_text())
    return {"label": label, "steady": steady, "whole": 3600 * games / wall, "wall": wall,
            "network_evaluations": data.get("network_evaluations", 0), "evaluations": data["evaluations"]}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    usable = sorted(os.sched_getaffinity(0))
    ap.add_argument("--cores", type=int, default=min(4, len(usable)))
    ap.add_argument("--games", type=int, default=48, help="games per run with the uniform network")
    ap.add_argument("--resnet-games", type=int, default=24, help="games per run with the residual network")
    ap.add_argument("--sims", type=int, default=32)
    ap.add_argument("--in-flight", type=int, default=8, help="games at once per core (a Ray worker of C CPUs: C times this)")
    ap.add_argument("--networks", default=None, help="comma-separated (default: uniform, and resnet with PyTorch)")
    ap.add_argument("--repeats", type=int, default=1,
                    help="rounds of every run, interleaved; the ratios' medians over the rounds close the table "
                         "(each ratio against the local run of its own round: steadier on a shared machine)")
    ap.add_argument("--layouts", default=None,
                    help="Ray layouts WORKERSxCPUS, comma-separated (default: Nx1,1xN for N cores)")
    args = ap.parse_args()
    cores = usable[:args.cores]
    n = len(cores)
    networks = args.networks.split(",") if args.networks else (
        ["uniform"] + (["resnet"] if importlib.util.find_spec("torch") else []))
    shapes = [tuple(int(x) for x in text.lower().split("x")) for text in args.layouts.split(",")] if args.layouts \
        else list(dict.fromkeys([(n, 1), (1, n)]))
    for workers, cpus in shapes:
        if workers * cpus != n:
            raise SystemExit(f"layout {workers}x{cpus} does not use the {n} cores")
    # Every run has in_flight games per core at once, batched per worker (the local run: one worker).
    total = args.in_flight * n
    layouts = [("local", ["--threads", str(n), "--in-flight", str(total), "--batch-size", str(total)])]
    for workers, cpus in shapes:
        per_worker = args.in_flight * cpus
        layouts.append((f"ray {workers}x{cpus}",
                        ["--backend", "ray", "--workers", str(workers), "--cpus-per-worker", str(cpus),
                         "--in-flight", str(per_worker), "--batch-size", str(per_worker)]))
    print(f"cores {cores}, {args.sims} simulations per move, native games; {args.in_flight} games at once per core "
          f"({total} in all)")
    with tempfile.TemporaryDirectory(prefix="bench-ray-") as tmp:
        for network in networks:
            games = args.games if network == "uniform" else args.resnet_games
            print(f"\n{network} network, {games} games a run:")
            print(f"  {'run':<10} {'steady games/h':>15} {'whole games/h':>14} {'wall s':>7} {'net evals':>10}  "
                  "steady ratio  whole ratio")
            ratios: dict[str, list[tuple[float, float]]] = {label: [] for label, _ in layouts[1:]}
            for round_ in range(args.repeats):
                base = None
                for label, extra in layouts:
                    r = run_once(label.split()[0], extra, network, games, args.sims, cores, args, Path(tmp))
                    base = base or r
                    if label in ratios:
                        ratios[label].append((r["steady"] / base["steady"], r["whole"] / base["whole"]))
                    print(f"  {label:<10} {r['steady']:15.0f} {r['whole']:14.0f} {r['wall']:7.1f} "
                          f"{r['network_evaluations']:10d}  {r['steady'] / base['steady']:12.2f} "
                          f"{r['whole'] / base['whole']:12.2f}", flush=True)
            if args.repeats > 1:
                for label, pairs in ratios.items():
                    steady = statistics.median(p[0] for p in pairs)
                    whole = statistics.median(p[1] for p in pairs)
                    print(f"  {label:<10} median of {args.repeats} rounds: steady {steady:.2f}, whole {whole:.2f} "
                          f"(steady {min(p[0] for p in pairs):.2f}..{max(p[0] for p in pairs):.2f})")

if __name__ == "__main__":
    main()
