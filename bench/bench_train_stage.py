"""A loop's training stage run by two versions of the runner on the same records, cores and seed,
one after the other: the stage's wall time (reading the window, the steps, validations, checkpoint
writes and curves, the ONNX export), the trainer's own positions/s over its steps, and the losses
each version ends with (the last training and validation lines of metrics.jsonl).

    python bench/bench_train_stage.py --old-python /tmp/venv-old/bin/python RECORDS...

The settings are loop_target.sh's training (2 blocks x 32 channels, batch 256, the improved policy
target, a window of up to 1M positions). Each version runs with the threads it gives a loop's
training on these cores (the old one --threads 6 of 8, scaled; the new one a thread a core), and
both with the same threads, so that the threads' share of the gain shows apart from the rest.
Run it pinned (taskset -c ...) on cores nothing else uses.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path


def run(python: str, records: list[Path], out: Path, threads: int, steps: int, seed: int) -> dict:
    shutil.rmtree(out, ignore_errors=True)
    summary = out.with_suffix(".summary.json")
    cmd = [python, "-m", "tarnex_zero", "train", *map(str, records), "--out", str(out), "--blocks", "2",
           "--channels", "32", "--batch-size", "256", "--steps", str(steps), "--window-min", "600000",
           "--window-max", "1000000", "--policy-target", "improved", "--seed", str(seed), "--threads", str(threads),
           "--no-progress", "--summary-json", str(summary)]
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
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    old_threads = max(1, round(6 * cores / 8))
    root = Path(tempfile.mkdtemp(prefix="bench-train-stage-"))
    runs = [("old", args.old_python, old_threads), ("new", args.new_python, cores)]
    if old_threads != cores:
        runs += [("old", args.old_python, cores), ("new", args.new_python, old_threads)]
    results = {}
    for name, python, threads in runs:
        results[(name, threads)] = run(python, args.records, root / f"{name}-{threads}", threads, args.steps,
                                       args.seed)
        r = results[(name, threads)]
        print(f"{name} {threads} threads: stage {r['stage_seconds']:.1f} s, {r['positions_per_second']:.0f} "
              f"positions/s over the steps; losses train {r['train_loss']:.5f} validation "
              f"{r['validation_loss']:.5f}", flush=True)
    first = results[("old", old_threads)]
    print(f"\n{cores} cores, {first['steps']} steps of 256 over a window of {first['window']} positions")
    print(f"{'version':>8} {'threads':>7} {'stage s':>8} {'stage pos/s':>12} {'steps pos/s':>12} "
          f"{'train loss':>11} {'valid. loss':>11}")
    for (name, threads), r in results.items():
        stage_rate = r["steps"] * 256 / r["stage_seconds"]
        print(f"{name:>8} {threads:>7} {r['stage_seconds']:8.1f} {stage_rate:12.0f} "
              f"{r['positions_per_second']:12.0f} {r['train_loss']:11.5f} {r['validation_loss']:11.5f}")

    def ratio(a, b, key):
        return results[a][key] / results[b][key]

    new, old = ("new", cores), ("old", old_threads)
    print(f"new ({cores} threads) / old ({old_threads} threads): stage "
          f"{ratio(old, new, 'stage_seconds'):.2f}x as fast, steps {ratio(new, old, 'positions_per_second'):.2f}x")
    for threads in sorted({cores, old_threads}):
        pair = (("new", threads), ("old", threads))
        if all(p in results for p in pair):
            a, b = results[pair[0]], results[pair[1]]
            same = [x["loss"] for x in a["rows"] if x["kind"] == "train"] == \
                   [x["loss"] for x in b["rows"] if x["kind"] == "train"]
            print(f"same {threads} threads: stage {b['stage_seconds'] / a['stage_seconds']:.2f}x as fast, steps "
                  f"{a['positions_per_second'] / b['positions_per_second']:.2f}x; every logged training loss "
                  f"{'the same' if same else 'differs'} (largest gap "
                  f"{max(abs(x['loss'] - y['loss']) for x, y in zip(a['rows'], b['rows'])):.2e})")


if __name__ == "__main__":
    main()
