"""Evaluations per second of the whole self-play runner: in-process transport against
multiprocessing, in one run, on all cores, pinned to two cores, and on a restricted CPU set
of the kind a cluster's batch scheduler or taskset gives (two separate runs of cores, e.g.
3-8,12-14 of 15; the network must run as fast there as its share of cores allows, which is
what the "restricted / all" and "restricted / 2 cores" ratios show).

Each configuration runs ``python -m tarnex_zero selfplay`` in a fresh process
(pinned with sched_setaffinity when asked; worker processes inherit the
affinity) with the same games, simulations and games in flight, and reads the
run's JSON summary: evaluations per second over the run's wall time, mean batch
and the share of wall time spent inside the network.

    python bench/bench_runner.py            # uniform network, then resnet when PyTorch is installed
    python bench/bench_runner.py --quick    # fewer simulations, one repeat
    python bench/bench_runner.py --networks resnet --kinds native,inproc   # the restricted-set question
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path


# inproc: game threads share one core; inproc-unpinned: --no-pin-games.
KINDS = ("native", "inproc", "inproc-unpinned", "mp")


def restricted_set(cores: list[int]) -> list[int] | None:
    """Two separate runs of cores, about 60% of them (3-8,12-14 of 0-14), or None with fewer than 6."""
    n = len(cores)
    if n < 6:
        return None
    fifth = max(1, n // 5)
    return cores[fifth:fifth + 2 * fifth] + cores[n - fifth:]


def cpu_list(cores: list[int]) -> str:
    runs, start = [], None
    for i, c in enumerate(cores):
        if start is None:
            start = c
        if i + 1 == len(cores) or cores[i + 1] != c + 1:
            runs.append(f"{start}-{c}" if c != start else f"{c}")
            start = None
    return ",".join(runs)


def run_once(transport: str, network: str, cores: list[int] | None, args, workdir: Path) -> dict:
    extra = []
    if transport == "inproc-unpinned":
        transport, extra = "inproc", ["--no-pin-games"]
    out = Path(tempfile.mkdtemp(prefix=f"{transport}-{network}-", dir=workdir))
    summary = out / "summary.json"
    cmd = [
        sys.executable, "-m", "tarnex_zero", "selfplay",
        "--games", str(args.games), "--in-flight", str(args.in_flight), "--batch-size", str(args.in_flight),
        "--sims-per-move", str(args.sims), "--network", network, "--transport", transport,
        "--out", str(out / "records"), "--no-progress", "--summary-json", str(summary), "--seed", "1", *extra,
        *args.extra.split(),
    ]
    preexec = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    proc = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=preexec)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return json.loads(summary.read_text())


def measure(transport: str, network: str, cores, args, workdir) -> dict:
    runs = [run_once(transport, network, cores, args, workdir) for _ in range(args.repeats)]
    pick = sorted(runs, key=lambda r: r["evaluations_per_second"])[len(runs) // 2]
    pick["all_eps"] = [r["evaluations_per_second"] for r in runs]
    pick["median_eps"] = statistics.median(pick["all_eps"])
    return pick


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--games", type=int, default=8)
    ap.add_argument("--in-flight", type=int, default=8)
    ap.add_argument("--sims", type=int, default=32)
    ap.add_argument("--resnet-sims", type=int, default=8, help="simulations per move with the PyTorch network")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--networks", default=None, help="comma-separated, default uniform[,resnet]")
    ap.add_argument("--extra", default="", help='more selfplay options for every run, e.g. "--cache-mb 0"')
    ap.add_argument("--kinds", default=",".join(KINDS), help=f"comma-separated transports, of {', '.join(KINDS)}")
    args = ap.parse_args()
    if args.quick:
        args.sims, args.resnet_sims, args.repeats = 8, 2, 1

    have_torch = importlib.util.find_spec("torch") is not None
    networks = args.networks.split(",") if args.networks else (["uniform", "resnet"] if have_torch else ["uniform"])
    all_cores = sorted(os.sched_getaffinity(0))
    kinds = [k for k in args.kinds.split(",") if k]
    core_sets = [("all %d cores" % len(all_cores), None)]
    if len(all_cores) > 2:
        core_sets.append(("2 cores", all_cores[:2]))
    restricted = restricted_set(all_cores)
    if restricted:
        core_sets.append((f"restricted set {cpu_list(restricted)} ({len(restricted)} cores)", restricted))

    print(f"# self-play runner: {args.games} games, {args.in_flight} in flight, median of {args.repeats} runs")
    with tempfile.TemporaryDirectory(prefix="bench-runner-") as tmp:
        for network in networks:
            sims = args.sims if network == "uniform" else args.resnet_sims
            results = {}
            for label, cores in core_sets:
                base_args = argparse.Namespace(**{**vars(args), "sims": sims})
                res = {t: measure(t, network, cores, base_args, Path(tmp)) for t in kinds}
                results[label] = res
                print(f"\n{network} network, {sims} simulations per move, {label}:")
                for t in kinds:
                    r = res[t]
                    print(f"  {t:15s}: {r['median_eps']:9.0f} evaluations/s  (runs {', '.join(f'{x:.0f}' for x in r['all_eps'])})"
                          f"  mean batch {r['mean_batch']:.2f}  network {100 * r['network_share']:.0f}% of wall time"
                          f"  {r['moves_per_second']:.0f} moves/s  {r['wall_seconds']:.1f} s")
                if "inproc" in res and "mp" in res:
                    print(f"  inproc / mp = {res['inproc']['median_eps'] / res['mp']['median_eps']:.2f}x", end="")
                    if "inproc-unpinned" in res:
                        print(f"   (game threads not pinned: "
                              f"{res['inproc-unpinned']['median_eps'] / res['mp']['median_eps']:.2f}x)", end="")
                    print()
            if restricted:
                labels = [label for label, _ in core_sets]
                every, two, part = results[labels[0]], results.get("2 cores"), results[labels[-1]]
                print(f"\n{network} network on the restricted set ({len(restricted)} of {len(all_cores)} cores):")
                for t in kinds:
                    line = f"  {t:15s}: restricted / all = {part[t]['median_eps'] / every[t]['median_eps']:.2f}x"
                    if two is not None:
                        line += f", restricted / 2 cores = {part[t]['median_eps'] / two[t]['median_eps']:.2f}x"
                    print(line)


if __name__ == "__main__":
    main()
