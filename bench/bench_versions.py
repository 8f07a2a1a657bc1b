"""Two installed versions of the runner on the same self-play commands, interleaved in one run.

A change that reorganises the runner must leave no path slower: this runs ``python -m
tarnex_zero selfplay`` with each version's interpreter (two virtual environments, e.g. one
with the main branch installed and one with the change), alternating between them round by
round on the same cores, and prints the median evaluations per second of each path and the
ratio new / old.

    python bench/bench_versions.py --old /path/to/old-venv/bin/python --new .venv/bin/python
    python bench/bench_versions.py --old ... --new ... --cores 8-11 --rounds 5 --paths native,inproc

Paths: native, inproc and mp with the uniform network (--sims simulations), and native-resnet
(the residual network, --resnet-sims simulations, when PyTorch is installed in both).
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import tempfile
from pathlib import Path

PATHS = {
    "native": ("native", "uniform"),
    "inproc": ("inproc", "uniform"),
    "mp": ("mp", "uniform"),
    "native-resnet": ("native", "resnet"),
}


def parse_cores(text: str | None) -> set[int] | None:
    if not text:
        return None
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def run(python: str, path: str, args, workdir: Path, cores: set[int] | None) -> float:
    transport, network = PATHS[path]
    out = Path(tempfile.mkdtemp(prefix=f"{path}-", dir=workdir))
    sims = args.resnet_sims if network == "resnet" else args.sims
    cmd = [python, "-m", "tarnex_zero", "selfplay", "--games", str(args.games), "--in-flight", str(args.in_flight),
           "--batch-size", str(args.in_flight), "--sims-per-move", str(sims), "--network", network,
           "--transport", transport, "--out", str(out / "records"), "--no-progress",
           "--summary-json", str(out / "summary.json"), "--seed", "1"]
    preexec = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    proc = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=preexec)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{proc.stderr}")
    return json.loads((out / "summary.json").read_text())["evaluations_per_second"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", required=True, help="the interpreter of the version to compare against")
    ap.add_argument("--new", required=True, help="the interpreter of the changed version")
    ap.add_argument("--paths", default=",".join(PATHS), help=f"comma-separated, of {', '.join(PATHS)}")
    ap.add_argument("--cores", default=None, help="run every command on these cores, e.g. 8-11")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--games", type=int, default=8)
    ap.add_argument("--in-flight", type=int, default=8)
    ap.add_argument("--sims", type=int, default=32)
    ap.add_argument("--resnet-sims", type=int, default=8)
    args = ap.parse_args()
    cores = parse_cores(args.cores)
    paths = [p for p in args.paths.split(",") if p]
    figures: dict[str, dict[str, list[float]]] = {p: {"old": [], "new": []} for p in paths}
    with tempfile.TemporaryDirectory(prefix="bench-versions-") as tmp:
        for r in range(args.rounds):
            for path in paths:
                order = ("old", "new") if r % 2 == 0 else ("new", "old")  # neither always goes first
                for which in order:
                    figures[path][which].append(run(getattr(args, which), path, args, Path(tmp), cores))
            print(f"round {r + 1}/{args.rounds} done", flush=True)
    where = f"cores {args.cores}" if args.cores else "all cores"
    print(f"\n# {args.games} games, {args.in_flight} in flight, {where}, median of {args.rounds} interleaved rounds")
    for path in paths:
        old, new = statistics.median(figures[path]["old"]), statistics.median(figures[path]["new"])
        print(f"  {path:14s} old {old:9.0f} evaluations/s   new {new:9.0f}   new / old {new / old:.3f}"
              f"   (old runs {', '.join(f'{x:.0f}' for x in figures[path]['old'])}; "
              f"new {', '.join(f'{x:.0f}' for x in figures[path]['new'])})")


if __name__ == "__main__":
    main()
