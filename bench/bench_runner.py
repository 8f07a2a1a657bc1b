"""Evaluations per second of the whole self-play runner: in-process transport against
multiprocessing, in one run, on all cores and pinned to two cores.

Each configuration runs ``python -m tarnex_zero selfplay`` in a fresh process
(pinned with sched_setaffinity when asked; worker processes inherit the
affinity) with the same games, simulations and games in flight, and reads the
run's JSON summary: evaluations per second over the run's wall time, mean batch
and the share of wall time spent inside the network.

    python bench/bench_runner.py            # uniform network, then resnet when PyTorch is installed
    python bench/bench_runner.py --quick    # fewer simulations, one repeat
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


# inproc: the default (game threads share one core); inproc-unpinned: --no-pin-games.
KINDS = ("inproc", "inproc-unpinned", "mp")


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
    args = ap.parse_args()
    if args.quick:
        args.sims, args.resnet_sims, args.repeats = 8, 2, 1

    have_torch = importlib.util.find_spec("torch") is not None
    networks = args.networks.split(",") if args.networks else (["uniform", "resnet"] if have_torch else ["uniform"])
    all_cores = sorted(os.sched_getaffinity(0))
    core_sets = [("all %d cores" % len(all_cores), None)]
    if len(all_cores) > 2:
        core_sets.append(("2 cores", all_cores[:2]))

    print(f"# self-play runner: {args.games} games, {args.in_flight} in flight, median of {args.repeats} runs")
    with tempfile.TemporaryDirectory(prefix="bench-runner-") as tmp:
        for network in networks:
            sims = args.sims if network == "uniform" else args.resnet_sims
            for label, cores in core_sets:
                base_args = argparse.Namespace(**{**vars(args), "sims": sims})
                res = {t: measure(t, network, cores, base_args, Path(tmp)) for t in KINDS}
                ratio = res["inproc"]["median_eps"] / res["mp"]["median_eps"]
                print(f"\n{network} network, {sims} simulations per move, {label}:")
                for t in KINDS:
                    r = res[t]
                    print(f"  {t:15s}: {r['median_eps']:9.0f} evaluations/s  (runs {', '.join(f'{x:.0f}' for x in r['all_eps'])})"
                          f"  mean batch {r['mean_batch']:.2f}  network {100 * r['network_share']:.0f}% of wall time"
                          f"  {r['moves_per_second']:.0f} moves/s  {r['wall_seconds']:.1f} s")
                print(f"  inproc / mp = {ratio:.2f}x   (game threads not pinned: "
                      f"{res['inproc-unpinned']['median_eps'] / res['mp']['median_eps']:.2f}x)")


if __name__ == "__main__":
    main()
