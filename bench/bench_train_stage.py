"""A loop's training stage run by two versions of the runner on the same records, cores and seed:
the stage's wall time (reading the window, the steps, validations, checkpoint writes and curves,
the ONNX export), the trainer's own positions/s over its steps, and the losses each version logs.

    python bench/bench_train_stage.py --old-python /tmp/venv-old/bin/python RECORDS...
    python bench/bench_train_stage.py --old-python ... --variant=--bfloat16 RECORDS...

The settings are loop_target.sh's training (2 blocks x 32 channels, input format 2, the
convolutional policy head with a pooling block, batch 256, the improved policy target, a window of
up to 1M positions). The runs take turns (old, new, each variant; then again, ``--rounds`` times),
so that a machine shared with other work slows them alike; the table gives each one's median. With
several ``--threads`` every count runs in every round. Run it pinned (taskset -c ...) on cores
nothing else uses.
"""
from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

SETTINGS = ["--blocks", "2", "--channels", "32", "--input-format", "2", "--policy-head", "conv", "--global-pool",
            "--teacher-target", "placement", "--batch-size", "256", "--window-min", "600000", "--window-max",
            "1000000", "--policy-target", "improved"]


def run(python: str, records: list[Path], out: Path, threads: int, steps: int, seed: int, extra: list[str]) -> dict:
    shutil.rmtree(out, ignore_errors=True)
    summary = out.with_suffix(".summary.json")
    cmd = [python, "-m", "tarnex_zero", "train", *map(str, records), "--out", str(out), *SETTINGS,
           "--steps", str(steps), "--seed", str(seed), "--threads", str(threads), "--no-progress",
           "--summary-json", str(summary), *extra]
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}:\n{proc.stderr[-3000:]}")
    data = json.loads(summary.read_text())
    rows = [json.loads(line) for line in (out / "metrics.jsonl").read_text().splitlines()]
    last = {kind: next(r for r in reversed(rows) if r["kind"] == kind) for kind in ("train", "validation")}
    return {"stage_seconds": seconds, "positions_per_second": data["positions_per_second"],
            "steps": data["steps"], "window": data["window"], "train_loss": last["train"]["loss"],
            "validation_loss": last["validation"]["loss"], "rows": rows}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records", type=Path, nargs="+")
    parser.add_argument("--old-python", required=True)
    parser.add_argument("--new-python", default=os.environ.get("PYTHON", "python"))
    parser.add_argument("--variant", action="append", default=[],
                        help="options of another run of the new version (e.g. --variant=--bfloat16)")
    parser.add_argument("--threads", type=int, action="append", default=None,
                        help="PyTorch threads of the runs (repeatable; default: the cores)")
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    root = Path(tempfile.mkdtemp(prefix="bench-train-stage-"))
    versions = [("old", args.old_python, []), ("new", args.new_python, [])]
    versions += [(f"new {v}", args.new_python, shlex.split(v)) for v in args.variant]
    results: dict[tuple[str, int], list[dict]] = {}
    for round_ in range(args.rounds):
        for threads in args.threads or [cores]:
            for index, (name, python, extra) in enumerate(versions):
                r = run(python, args.records, root / f"{index}-{threads}", threads, args.steps, args.seed, extra)
                results.setdefault((name, threads), []).append(r)
                print(f"round {round_ + 1} {name}, {threads} threads: stage {r['stage_seconds']:.1f} s, "
                      f"{r['positions_per_second']:.0f} positions/s over the steps; losses train "
                      f"{r['train_loss']:.5f} validation {r['validation_loss']:.5f}", flush=True)

    def median(name, threads, key):
        return statistics.median(r[key] for r in results[(name, threads)])

    first = next(iter(results.values()))[0]
    print(f"\n{cores} cores, {first['steps']} steps of 256 over a window of {first['window']} positions, "
          f"medians of {args.rounds} rounds")
    print(f"{'version':>28} {'threads':>7} {'stage s':>8} {'stage pos/s':>12} {'steps pos/s':>12} "
          f"{'train loss':>11} {'valid. loss':>11} {'stage x':>8} {'steps x':>8}")
    for (name, threads), runs in results.items():
        stage = median(name, threads, "stage_seconds")
        steps = median(name, threads, "positions_per_second")
        print(f"{name:>28} {threads:>7} {stage:8.1f} {first['steps'] * 256 / stage:12.0f} {steps:12.0f} "
              f"{runs[0]['train_loss']:11.5f} {runs[0]['validation_loss']:11.5f} "
              f"{median('old', threads, 'stage_seconds') / stage:8.2f} "
              f"{steps / median('old', threads, 'positions_per_second'):8.2f}")
    for (name, threads), runs in results.items():
        if name == "old":
            continue
        a, b = runs[0]["rows"], results[("old", threads)][0]["rows"]
        same = [x["loss"] for x in a if x["kind"] == "train"] == [x["loss"] for x in b if x["kind"] == "train"]
        print(f"{name}, {threads} threads: every logged training loss {'the same as' if same else 'differs from'} "
              f"old's (largest gap {max(abs(x['loss'] - y['loss']) for x, y in zip(a, b)):.2e})")


if __name__ == "__main__":
    main()
