"""Self-play on several cores: two installed versions side by side, interleaved in one run.

    python bench/bench_cores.py --old /path/to/old-venv/bin/python --new .venv/bin/python
    python bench/bench_cores.py --old ... --new ... --cores 8-14 --rounds 3 --only onnx,uniform

Each figure is the median over --rounds rounds in which the old and the new version run the
same ``tarnex-zero selfplay`` command one after the other on the same cores
(sched_setaffinity, as ``taskset``); the process's CPU time comes from the kernel (wait4).

Parts:
* onnx: the 4 x 32 residual network exported to ONNX (random weights, seed 1), 16 simulations
  per move, on 3 cores: games/hour of each version, the ratio (target 3x), and the bound that
  the network allows: its standalone one-thread positions/s at its best batch (measured here,
  on one of the cores) x the cores / the network evaluations a game needs (the new run's);
  the new run's share of it (target 80%), and each run's CPU utilisation
  (CPU time / (wall x cores); target 90%).
* uniform: the uniform network, 16 simulations, --uniform-games games (cheap games of about
  0.01 s of a core each, so that writing their records is a real share of the work): evaluations/s
  on 1, 3 and every given core; the ratios 3 cores / 1 core (target 2.7) and all / (cores x one
  core) (target 0.7) of each version, the new version's evaluations/s over the old's on each core
  count, and the CPU utilisation.
* runner: the native driver alone (no records, no CLI) with the uniform network, 16 simulations,
  64 games per core (--runner-games-per-core), 16 games per pipeline: evaluations/s and
  evaluations per CPU second on 1, 3 and every given core. On cores that other work shares, a run gets only part of each core; the
  evaluations per CPU second then show whether the runner itself scales (a hand-off or lock that
  grows with the pipelines would lower them).
* handoff: CPU per request spent outside the search and the network, for the ONNX runs: CPU per
  request minus the new uniform run's on one core (the search and its records, the pipelines
  answering the uniform network in place) minus the network's (its standalone one-thread cost
  per position at the run's mean batch). Target 10 us.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def parse_cores(text: str) -> list[int]:
    cores: list[int] = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


def selfplay(python: str, cores: list[int], workdir: Path, *, network: list[str], games: int, sims: int,
             extra: list[str]) -> dict:
    """Runs one selfplay command on cores; its summary with the process's CPU seconds added."""
    out = Path(tempfile.mkdtemp(prefix="run-", dir=workdir))
    cmd = [python, "-m", "tarnex_zero", "selfplay", "--games", str(games), "--sims-per-move", str(sims),
           *network, "--out", str(out / "records"), "--no-progress", "--summary-json", str(out / "summary.json"),
           *extra]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - start
    err = proc.stderr.read()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{err}")
    s = json.loads((out / "summary.json").read_text())
    s["cpu_seconds"] = usage.ru_utime + usage.ru_stime
    s["process_wall"] = wall
    s["cores"] = len(cores)
    return s


def figures(s: dict, games: int) -> dict:
    wall = s["wall_seconds"]
    return {
        "games_per_hour": games * 3600.0 / wall,
        "evaluations_per_second": s["evaluations"] / wall,
        "utilisation": s["cpu_seconds"] / (s["process_wall"] * s["cores"]),
        "cpu_us_per_request": 1e6 * s["cpu_seconds"] / max(1, s["evaluations"]),
        "network_evaluations_per_game": s["network_evaluations"] / games,
        "network_per_request": s["network_evaluations"] / max(1, s["evaluations"]),
        "mean_batch": s["mean_batch"],
    }


RUNNER_CODE = """
import json, sys, time
from tarnex_zero.play import native, SearchSettings
from tarnex_zero.networks import UniformEvaluator
t, games = int(sys.argv[1]), int(sys.argv[2])
t0, c0 = time.perf_counter(), time.process_time()
d = native.NativeDriver([UniformEvaluator()], SearchSettings(sims_per_move=16), in_flight=16 * t, threads=t)
d.start([(i, (0, 0, 0, 0), native.game_seed(1, i)) for i in range(games)])
while not d.done:
    d.next_result(0.1)
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
f = d.figures()
d.close()
print(json.dumps({"evaluations_per_second": f.evaluations / wall, "per_cpu_second": f.evaluations / cpu,
                  "utilisation": cpu / (wall * t)}))
"""


def runner_run(python: str, cores: list[int], games_per_core: int) -> dict:
    proc = subprocess.run([python, "-c", RUNNER_CODE, str(len(cores)), str(games_per_core * len(cores))], capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if proc.returncode != 0:
        raise SystemExit(proc.stderr)
    return json.loads(proc.stdout)


def medians(runs: list[dict]) -> dict:
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def network_speed(python: str, onnx: Path, core: int) -> dict[int, float]:
    """Positions/s of the ONNX network on one thread and one core, per batch size."""
    code = f"""
import json, time, numpy as np
from tarnex_zero.networks import make_evaluator
ev = make_evaluator("onnx", checkpoint={str(onnx)!r}, threads=1)
rng = np.random.default_rng(0)
out = {{}}
for b in (1, 2, 4, 8, 12, 16, 24, 32, 48, 64):
    x = (rng.random((b, 5, 20, 20)) < 0.2).astype(np.float32)
    ev.evaluate(x)
    best = 0.0
    for _ in range(3):
        n, t = 0, time.perf_counter()
        while time.perf_counter() - t < 0.4:
            ev.evaluate(x)
            n += b
        best = max(best, n / (time.perf_counter() - t))
    out[b] = best
print(json.dumps(out))
"""
    proc = subprocess.run([python, "-c", code], capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    if proc.returncode != 0:
        raise SystemExit(proc.stderr)
    return {int(k): v for k, v in json.loads(proc.stdout).items()}


def make_network(python: str, workdir: Path) -> Path:
    code = f"""
from tarnex_zero.networks import make_evaluator, save_checkpoint
from tarnex_zero.networks.onnx_export import export_checkpoint
ev = make_evaluator("resnet", seed=1, blocks=4, channels=32, threads=1)
save_checkpoint(ev, {str(workdir / 'net.pt')!r})
export_checkpoint({str(workdir / 'net.pt')!r})
"""
    subprocess.run([python, "-c", code], check=True)
    return workdir / "net.pt"


def rate_at(speed: dict[int, float], batch: float) -> float:
    """The standalone positions/s at a (mean) batch size, interpolated between measured sizes."""
    sizes = sorted(speed)
    if batch <= sizes[0]:
        return speed[sizes[0]]
    for a, b in zip(sizes, sizes[1:]):
        if batch <= b:
            return speed[a] + (speed[b] - speed[a]) * (batch - a) / (b - a)
    return speed[sizes[-1]]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", required=True, help="the interpreter of the version to compare against")
    ap.add_argument("--new", default=sys.executable, help="the interpreter of the version measured")
    ap.add_argument("--cores", default=None, help="the cores to use (default: this process's)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="runner,uniform,onnx",
                    help="parts: runner, uniform, onnx (handoff comes with the last two)")
    ap.add_argument("--onnx-games", type=int, default=24)
    ap.add_argument("--uniform-games", type=int, default=720,
                    help="games of each uniform run: at 240 the 3-core runs last 0.7 s and their start and "
                         "end take 0.1 of the 3/1 ratio off")
    ap.add_argument("--runner-games-per-core", type=int, default=64,
                    help="games of the runner part per core given (the same tail share on any core count)")
    ap.add_argument("--new-args", default="", help="extra selfplay options of the new runs (space separated)")
    ap.add_argument("--old-args", default="", help="extra selfplay options of the old runs")
    args = ap.parse_args()
    cores = parse_cores(args.cores) if args.cores else sorted(os.sched_getaffinity(0))
    parts = set(args.only.split(","))
    work = Path(tempfile.mkdtemp(prefix="bench-cores-"))
    versions = {"old": (args.old, args.old_args.split()), "new": (args.new, args.new_args.split())}
    print(f"cores {cores}, {args.rounds} rounds, old {args.old}, new {args.new}")
    report: dict = {}

    if "runner" in parts:
        sets = {1: cores[:1], 3: cores[:3], len(cores): cores}
        runs = {(v, n): [] for v in versions for n in sets}
        for _ in range(args.rounds):
            for n, cs in sets.items():
                for v, (python, _) in versions.items():
                    runs[(v, n)].append(runner_run(python, cs, args.runner_games_per_core))
        print("\nthe native driver alone, uniform network, 16 simulations: evaluations/s, per CPU second "
              "(utilisation of the cores)")
        for v in versions:
            m = {n: medians(runs[(v, n)]) for n in sets}
            print(f"  {v}: " + "  ".join(f"{n} cores {m[n]['evaluations_per_second']:8.0f}/s "
                                          f"{m[n]['per_cpu_second']:8.0f}/CPU s ({100 * m[n]['utilisation']:3.0f}%)"
                                          for n in sets))
            report[f"runner_{v}"] = {str(n): m[n] for n in sets}

    uniform_search_us = None
    if "uniform" in parts:
        sets = {1: cores[:1], 3: cores[:3], len(cores): cores}
        runs: dict = {(v, n): [] for v in versions for n in sets}
        for _ in range(args.rounds):
            for n, cs in sets.items():
                for v, (python, extra) in versions.items():
                    # As many games in flight per core as the network part (the old runner's threads searching
                    # at once are the cores given, as its own default).
                    s = selfplay(python, cs, work, network=["--network", "uniform"], games=args.uniform_games,
                                 sims=16, extra=["--in-flight", str(8 * len(cs)), *extra])
                    runs[(v, n)].append(figures(s, args.uniform_games))
        print("\nuniform network, 16 simulations: evaluations/s (CPU utilisation)")
        for v in versions:
            m = {n: medians(runs[(v, n)]) for n in sets}
            one = m[1]["evaluations_per_second"]
            row = "  ".join(f"{n} cores {m[n]['evaluations_per_second']:8.0f} ({100 * m[n]['utilisation']:3.0f}%)"
                            for n in sets)
            all_n = len(cores)
            print(f"  {v}: {row}   3/1 {m[3]['evaluations_per_second'] / one:.2f} (target 2.7)   "
                  f"all/(n x 1) {m[all_n]['evaluations_per_second'] / (all_n * one):.2f} (target 0.7)")
            report[f"uniform_{v}"] = {str(n): m[n] for n in sets}
        new_m = {n: medians(runs[("new", n)]) for n in sets}
        old_m = {n: medians(runs[("old", n)]) for n in sets}
        print("  new / old evaluations/s, same run: " + "  ".join(
            f"{n} cores {new_m[n]['evaluations_per_second'] / old_m[n]['evaluations_per_second']:.2f}" for n in sets))
        uniform_search_us = new_m[1]["cpu_us_per_request"]
        old_us = old_m[1]["cpu_us_per_request"]
        print(f"  CPU per request on 1 core (the search, the records, the runner): old {old_us:.1f} us, "
              f"new {uniform_search_us:.1f} us: {old_us - uniform_search_us:.1f} us less")

    if "onnx" in parts:
        net = make_network(args.new, work)
        speed = network_speed(args.new, net.with_suffix(".onnx"), cores[0])
        best_batch = max(speed, key=speed.get)
        three = cores[:3]
        runs = {v: [] for v in versions}
        for _ in range(args.rounds):
            for v, (python, extra) in versions.items():
                s = selfplay(python, three, work, network=["--network", "onnx", "--checkpoint", str(net)],
                             games=args.onnx_games, sims=16, extra=extra)
                runs[v].append(figures(s, args.onnx_games))
        m = {v: medians(runs[v]) for v in versions}
        per_game = m["new"]["network_evaluations_per_game"]
        bound = speed[best_batch] * len(three) / per_game * 3600.0
        print(f"\n4 x 32 ONNX network, 16 simulations, {len(three)} cores {three}")
        print(f"  standalone one thread: {speed[best_batch]:.0f} positions/s at batch {best_batch} "
              f"({', '.join(f'{b}: {r:.0f}' for b, r in sorted(speed.items()))})")
        print(f"  bound: {bound:.0f} games/hour ({per_game:.0f} network evaluations a game)")
        for v in versions:
            f = m[v]
            net_us = 1e6 / rate_at(speed, f["mean_batch"]) * f["network_per_request"]
            handoff = (f"hand-off {f['cpu_us_per_request'] - net_us - uniform_search_us:5.1f} us/request"
                       if uniform_search_us is not None else "")
            print(f"  {v}: {f['games_per_hour']:7.0f} games/hour ({100 * f['games_per_hour'] / bound:3.0f}% of the "
                  f"bound), mean batch {f['mean_batch']:5.1f}, CPU utilisation {100 * f['utilisation']:3.0f}%, "
                  f"CPU {f['cpu_us_per_request']:.1f} us/request {handoff}")
        print(f"  new / old: {m['new']['games_per_hour'] / m['old']['games_per_hour']:.2f} (target 3)")
        report["onnx"] = {"speed": speed, "bound": bound, **m}
    (work / "report.json").write_text(json.dumps(report, indent=1))
    print(f"\nfigures in {work / 'report.json'}")


if __name__ == "__main__":
    main()
