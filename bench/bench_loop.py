"""A small loop of bench/loop_target.sh's kind, run by two versions of the runner on the same cores,
one after the other: each generation's stage times, the CPU use of each stage (the share of the
cores the loop's process kept busy while the stage held the loop) and the generation's wall time
(the time it held the loop: with matches beside, its self-play and training; otherwise every stage),
and the ratios new / old.

    python bench/bench_loop.py --old-python /tmp/venv-old/bin/python     # this interpreter is the new

The old version's options are loop_target.sh's before the pipelines took their defaults, scaled to
the cores (--threads 6 --in-flight 64 on 8 cores: three quarters of the cores as pipelines of about
ten games each, and training on as many threads); the new one's are the script's own (--train-threads
6 of 8, scaled). Run it pinned (taskset -c ...) on cores nothing
else uses: the CPU figures are the loop process's, read from /proc every quarter of a second.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SMALL = ["--teacher", "greedy", "--sims", "16", "--blocks", "2", "--channels", "32", "--batch-size", "256",
         "--policy-target", "improved", "--first-play", "parent", "--no-gate", "--seed", "1", "--no-progress"]
STAGES = ("selfplay", "train", "gate", "anchor-greedy", "anchor-uniform")


def _cpu_seconds(pid: int) -> float | None:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def _state(out: Path) -> tuple[int, str] | None:
    try:
        data = json.loads((out / "loop.json").read_text())
        return int(data["generation"]), data["stage"]
    except (OSError, ValueError, KeyError):
        return None


def run_loop(python: str, out: Path, args: list[str], cores: int) -> dict:
    """Runs the loop to its end, sampling its CPU time by the stage that holds it."""
    cmd = [python, "-m", "tarnex_zero", "loop", "--out", str(out), *args]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    busy: dict[tuple[int, str], list[float]] = {}  # (generation, stage) -> [cpu seconds, wall seconds]
    last_cpu, last_wall, last_stage = 0.0, start, None
    while proc.poll() is None:
        time.sleep(0.25)
        cpu, now, stage = _cpu_seconds(proc.pid), time.monotonic(), _state(out)
        if cpu is None:
            break
        if last_stage is not None:
            spent = busy.setdefault(last_stage, [0.0, 0.0])
            spent[0] += cpu - last_cpu
            spent[1] += now - last_wall
        last_cpu, last_wall, last_stage = cpu, now, stage
    stdout, stderr = proc.communicate()
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{stderr[-3000:]}")
    generations = {}
    for folder in sorted(out.glob("gen-*")):
        g = int(folder.name.split("-")[1])
        timings = json.loads((folder / "timings.json").read_text())
        summary = json.loads((folder / "selfplay.json").read_text())
        use = {}
        for stage in STAGES:
            cpu, wall = busy.get((g, stage), (0.0, 0.0))
            if wall > 1.0:
                use[stage] = cpu / (wall * cores)
        stage_sum = sum(v for k, v in timings.items() if k != "wall")
        generations[g] = {"timings": timings, "wall": timings.get("wall", stage_sum), "cpu_use": use,
                          "selfplay_cpu_utilisation": summary.get("cpu_utilisation"),
                          "mean_batch": summary.get("mean_batch")}
    return {"elapsed": elapsed, "generations": generations, "command": cmd}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old-python", required=True, help="the interpreter of the old version's venv")
    parser.add_argument("--new-python", default=sys.executable)
    parser.add_argument("--generations", type=int, default=3)
    parser.add_argument("--first-games", type=int, default=400)
    parser.add_argument("--first-steps", type=int, default=300)
    parser.add_argument("--games", type=int, default=96)
    parser.add_argument("--steps", type=int, default=150)
    parser.add_argument("--gate-games", type=int, default=16)
    parser.add_argument("--anchor-games", type=int, default=64)
    parser.add_argument("--json", type=Path, default=None, help="also write the figures here")
    parser.add_argument("--keep", type=Path, default=None, help="keep the loop folders here")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    common = [*SMALL, "--generations", str(args.generations), "--first-games", str(args.first_games),
              "--first-steps", str(args.first_steps), "--games", str(args.games), "--steps", str(args.steps),
              "--window-min", str(args.first_games * 300), "--window-max", str(args.first_games * 500),
              "--gate-games", str(args.gate_games), "--anchor-games", str(args.anchor_games)]
    old_threads = max(1, round(6 * cores / 8))
    old_args = [*common, "--threads", str(old_threads), "--in-flight", str(max(1, round(64 * old_threads / 6)))]
    new_args = [*common, "--train-threads", str(old_threads)]
    root = Path(tempfile.mkdtemp(prefix="bench-loop-")) if args.keep is None else args.keep
    results = {}
    for name, python, extra in (("old", args.old_python, old_args), ("new", args.new_python, new_args)):
        out = root / name
        shutil.rmtree(out, ignore_errors=True)
        print(f"{name}: {' '.join(extra)}", flush=True)
        results[name] = run_loop(python, out, extra, cores)
        print(f"{name}: {results[name]['elapsed']:.0f} s", flush=True)
    print(f"\n{cores} cores; {args.generations} generations (1: the teacher's {args.first_games} games)")
    head = f"{'gen':>3} {'version':>7} " + " ".join(f"{k:>9}" for k in ("selfplay", "train", "gate", "anchors")) + \
           f" {'wall':>7}   CPU use (share of the cores) while each stage held the loop"
    print(head)
    for g in sorted(results["new"]["generations"]):
        for name in ("old", "new"):
            gen = results[name]["generations"][g]
            t = gen["timings"]
            use = ", ".join(f"{k} {v:.2f}" for k, v in gen["cpu_use"].items())
            print(f"{g:>3} {name:>7} " + " ".join(f"{t.get(k, 0.0):9.1f}" for k in ("selfplay", "train", "gate",
                                                                                        "anchors"))
                  + f" {gen['wall']:7.1f}   {use}; self-play's own figure {gen['selfplay_cpu_utilisation']:.2f}, "
                    f"mean batch {gen['mean_batch']:.1f}")
        ratio = results["new"]["generations"][g]["wall"] / results["old"]["generations"][g]["wall"]
        print(f"{g:>3}   new/old wall {ratio:.2f}")
    later = [g for g in results["new"]["generations"] if g > 1]
    old_later = sum(results["old"]["generations"][g]["wall"] for g in later)
    new_later = sum(results["new"]["generations"][g]["wall"] for g in later)
    print(f"generations {later[0]}-{later[-1]} (the network's own games): old {old_later:.0f} s, new {new_later:.0f} s,"
          f" new/old {new_later / old_later:.2f}")
    print(f"the whole loop (the last generation's matches too): old {results['old']['elapsed']:.0f} s, "
          f"new {results['new']['elapsed']:.0f} s, new/old {results['new']['elapsed'] / results['old']['elapsed']:.2f}")
    if args.json is not None:
        args.json.write_text(json.dumps(results, indent=2, default=str))


if __name__ == "__main__":
    main()
