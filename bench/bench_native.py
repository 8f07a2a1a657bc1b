"""Native self-play against the module's transports, measured in one run, with the targets as ratios.

    python bench/bench_native.py            # everything (resnet parts when PyTorch is installed)
    python bench/bench_native.py --quick    # fewer games and simulations
    python bench/bench_native.py --only uniform,search,resnet,memory

Parts:
* uniform: ``tarnex-zero selfplay`` with the uniform network, 64 simulations per move, 16 games in
  flight, ``--transport inproc`` against ``--transport native``, on all cores and on two
  (sched_setaffinity, as ``taskset -c 0,1``): evaluations/s, the ratio (targets 4x on all cores,
  2x on two) and the CPU utilisation of the run (process CPU time / (wall time x cores)).
* search: microseconds per simulation of the search itself with an instant C++ network: one
  thread calling it directly, and the native runner through the batch exchange with a C++
  server thread (per simulation per thread: wall x threads / simulations); beside them the
  module's figure, ``generate_game_data`` with an instant Python responder (target 3 us).
  The C++ side is the bench-only program ``native_search_speed`` (bench/native_search_speed.cpp,
  never part of a module); without ``--search-speed-exe`` it is built with CMake into
  build/bench-native first.
* resnet: the residual network on two cores at 64 simulations: network evaluations / requests
  of the native run (target 0.35) and games per hour, native against inproc without the cache
  (the module's transport as it was) and with it (target 3x).
* memory: resident memory with the cache full stays within --cache-mb of a run without a
  cache, and is flat over 1,000 native games (sampled every 100 games).
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path


def run_cli(transport: str, network: str, cores, args, workdir: Path, games: int, sims: int,
            extra=()) -> dict:
    out = Path(tempfile.mkdtemp(prefix=f"{transport}-{network}-", dir=workdir))
    summary = out / "summary.json"
    cmd = [sys.executable, "-m", "tarnex_zero", "selfplay", "--games", str(games),
           "--in-flight", str(args.in_flight), "--batch-size", str(args.in_flight),
           "--sims-per-move", str(sims), "--network", network, "--transport", transport,
           "--out", str(out / "records"), "--no-progress", "--summary-json", str(summary), "--seed", "1",
           *map(str, extra)]
    if transport == "native":
        cmd += ["--batch-wait-ms", str(args.native_wait_ms)]
        if cores:
            cmd += ["--threads", str(len(cores))]
    preexec = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    with open(out / "stderr.txt", "w") as err:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, preexec_fn=preexec)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{(out / 'stderr.txt').read_text()}")
    s = json.loads(summary.read_text())
    n_cores = len(cores) if cores else len(os.sched_getaffinity(0))
    s["cpu_utilisation"] = (usage.ru_utime + usage.ru_stime) / (wall * n_cores)
    s["games_per_hour"] = s["finished"] / s["wall_seconds"] * 3600 if s["wall_seconds"] else 0.0
    return s


def part_uniform(args, workdir):
    print(f"## uniform network, {args.sims} simulations per move, {args.in_flight} games in flight, "
          f"{args.games} games")
    for label, cores, target in core_sets():
        runs = {t: run_cli(t, "uniform", cores, args, workdir, args.games, args.sims) for t in ("inproc", "native")}
        ratio = runs["native"]["evaluations_per_second"] / runs["inproc"]["evaluations_per_second"]
        for t, s in runs.items():
            print(f"  {label:12s} {t:7s} {s['evaluations_per_second']:9.0f} evaluations/s "
                  f"({s['network_evaluations']} network, {100 * s['cache_hits'] / max(s['evaluations'], 1):.0f}% "
                  f"cache hits), CPU utilisation {100 * s['cpu_utilisation']:.0f}%")
        print(f"  {label:12s} native / inproc = {ratio:.2f}x  (target {target}x: "
              f"{'met' if ratio >= target else 'missed'})")


def core_sets():
    all_cores = sorted(os.sched_getaffinity(0))
    sets = [(f"all {len(all_cores)} cores", None, 4.0)]
    if len(all_cores) > 2:
        sets.append(("2 cores", all_cores[:2], 2.0))
    return sets


MODULE_SPEED = textwrap.dedent("""
    import sys, time, types, numpy as np, tarnex_self_play
    sims, games = int(sys.argv[1]), int(sys.argv[2])
    cfg = types.SimpleNamespace(sims_per_move=sims, sample_moves=30, c_base=19652.0, c_init=1.25,
                                dirichlet_alpha=0.3, exploration_fraction=0.25)
    reply = (np.zeros(400, np.float32), np.full(4, 0.25, np.float32))
    class Instant:
        n = 0
        def put(self, request): self.n += 1
        def recv(self): return reply
    r = Instant()
    start = time.perf_counter()
    moves = 0
    for g in range(games):
        history, _, _ = tarnex_self_play.generate_game_data(g, cfg, r, r)
        moves += len(history)
    print((time.perf_counter() - start) / (moves * sims) * 1e6)
""")


ROOT = Path(__file__).resolve().parent.parent


def search_speed_exe(args) -> str:
    """The native_search_speed program: the one given, or built here (Release, no Python)."""
    if args.search_speed_exe:
        return args.search_speed_exe
    build = ROOT / "build" / "bench-native"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARNEX_BUILD_PYTHON=OFF", "-DTARNEX_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "native_search_speed", "-j", "8"], check=True,
                   stdout=subprocess.DEVNULL)
    return str(build / "bench" / "native_search_speed")


def search_speed(exe, cfg: dict, games, threads, in_flight, through_exchange, cache_bytes, seed, cores=None):
    """(simulations, requests, wall seconds, process CPU seconds) of native_search_speed."""
    cmd = [exe, str(games), str(threads), str(in_flight), str(int(through_exchange)), str(cache_bytes), str(seed),
           *(f"{k}={v}" for k, v in cfg.items())]
    pre = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, preexec_fn=pre).stdout.split()
    return int(out[0]), int(out[1]), float(out[2]), float(out[3])


def part_search(args, workdir):
    cfg = dict(sims_per_move=args.sims, sample_moves=30, c_base=19652.0, c_init=1.25, dirichlet_alpha=0.3,
               exploration_fraction=0.25)
    exe = search_speed_exe(args)
    print(f"## the search's own cost, instant network, {args.sims} simulations per move")
    res = subprocess.run([sys.executable, "-c", MODULE_SPEED, str(args.sims), str(args.search_games)],
                         capture_output=True, text=True, check=True)
    module_us = float(res.stdout.strip().splitlines()[-1])
    sims, _, wall, cpu = search_speed(exe, cfg, args.search_games, 1, 1, False, 0, 1)
    direct = wall / sims * 1e6
    print(f"  module (generate_game_data, instant Python responder, 1 thread): {module_us:6.2f} us/simulation")
    print(f"  native search, instant C++ network, 1 thread:                    {direct:6.2f} us/simulation "
          f"({module_us / direct:.1f}x faster than the module; target 3 us: "
          f"{'met' if direct <= 3 else 'missed'})")
    for label, cores, _ in core_sets():
        n = len(cores) if cores else len(os.sched_getaffinity(0))
        for cache_mb in (0, 256):
            sims, requests, wall, cpu = search_speed(exe, cfg, 2 * n, n, 2 * n, True, cache_mb << 20, 1, cores)
            print(f"  native runner through the exchange, {label}, {n} threads, {2 * n} games in flight, "
                  f"cache {cache_mb} MiB: {wall * n / sims * 1e6:6.2f} us/simulation/thread, "
                  f"CPU {cpu / sims * 1e6:.2f} us/simulation, utilisation {100 * cpu / (wall * n):.0f}%")


def part_resnet(args, workdir):
    if importlib.util.find_spec("torch") is None:
        print("## resnet: skipped (PyTorch is not installed)")
        return
    all_cores = sorted(os.sched_getaffinity(0))
    cores = all_cores[:2]
    print(f"## residual network, 2 cores, {args.sims} simulations per move, {args.in_flight} games in flight, "
          f"{args.resnet_games} games")
    runs = {t: run_cli(t, "resnet", cores, args, workdir, args.resnet_games, args.sims) for t in ("inproc", "native")}
    # The module's transport as it was before the cache: every request goes to the network.
    runs["inproc, no cache"] = run_cli("inproc", "resnet", cores, args, workdir, args.resnet_games, args.sims,
                                       extra=("--cache-mb", 0))
    for t, s in runs.items():
        print(f"  {t:16s} {s['games_per_hour']:8.1f} games/hour, {s['evaluations_per_second']:7.0f} requests/s, "
              f"network evaluations / requests = {s['network_evaluations'] / max(s['evaluations'], 1):.3f}, "
              f"CPU utilisation {100 * s['cpu_utilisation']:.0f}%")
    share = runs["native"]["network_evaluations"] / max(runs["native"]["evaluations"], 1)
    print(f"  native network evaluations / requests = {share:.3f} (target 0.35: {'met' if share <= 0.35 else 'missed'})")
    for base in ("inproc, no cache", "inproc"):
        ratio = runs["native"]["games_per_hour"] / max(runs[base]["games_per_hour"], 1e-9)
        print(f"  native / {base} games per hour = {ratio:.2f}x (target 3x: {'met' if ratio >= 3 else 'missed'})")


MEMORY = textwrap.dedent("""
    import json, os, sys
    from tarnex_zero.base import usable_cpus
    from tarnex_zero.play import native
    from tarnex_zero.networks import UniformEvaluator
    from tarnex_zero.play import SearchSettings
    games, sims, cache_mb = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    page = os.sysconf("SC_PAGE_SIZE")
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page / 2**20
    class Served:
        # The uniform network's replies from a server, through the cache (the pipelines answer the
        # uniform network itself without one).
        name, checksum = "served-uniform", "3" * 64
        evaluate = UniformEvaluator().evaluate
    samples, done = [], 0
    threads = usable_cpus()
    # Finished games are dropped as they come (play_games would keep all of them: 450 KB each).
    with native.NativeDriver([Served()], SearchSettings(sims_per_move=sims), in_flight=2 * threads,
                             threads=threads, cache_mb=cache_mb) as run:
        run.start([(i, (0, 0, 0, 0), native.game_seed(1, i)) for i in range(games)])
        while not run.done:
            if run.next_result(0.1) is not None:
                done += 1
                if done % 100 == 0:
                    samples.append((done, rss()))
        cache = run.caches[0]
        full = (len(cache), cache.capacity)
    print(json.dumps({"samples": samples, "peak": rss(), "cache": full}))
""")



def part_memory(args, workdir):
    from tarnex_zero.inference.cache import cache_entries

    print(f"## memory: {args.memory_games} native games at {args.memory_sims} simulations per move")
    results = {}
    for cache_mb in (0, args.memory_cache_mb):
        out = subprocess.run([sys.executable, "-c", MEMORY, str(args.memory_games), str(args.memory_sims),
                              str(cache_mb)], capture_output=True, text=True, check=True).stdout
        results[cache_mb] = json.loads(out.strip().splitlines()[-1])
    with_cache, without = results[args.memory_cache_mb], results[0]
    extra = with_cache["samples"][-1][1] - without["samples"][-1][1]
    print(f"  cache of {args.memory_cache_mb} MiB ({cache_entries(args.memory_cache_mb)} positions): resident "
          f"memory {with_cache['samples'][-1][1]:.0f} MiB against {without['samples'][-1][1]:.0f} MiB without a cache: "
          f"+{extra:.1f} MiB ({'within' if extra <= args.memory_cache_mb * 1.05 else 'above'} the budget)")
    first, last = with_cache["samples"][0], with_cache["samples"][-1]
    print(f"  cache entries at the end: {with_cache['cache'][0]} of {with_cache['cache'][1]}")
    print("  resident MiB after every 100 games: " + " ".join(f"{m:.0f}" for _, m in with_cache["samples"]))
    print(f"  growth from game {first[0]} to game {last[0]}: {last[1] - first[1]:+.1f} MiB")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--games", type=int, default=16)
    ap.add_argument("--in-flight", type=int, default=16)
    ap.add_argument("--sims", type=int, default=64)
    ap.add_argument("--native-wait-ms", type=float, default=0.05,
                    help="--batch-wait-ms of the native runs (the inproc runs keep the default)")
    ap.add_argument("--search-games", type=int, default=4)
    ap.add_argument("--resnet-games", type=int, default=8)
    ap.add_argument("--memory-games", type=int, default=1000)
    ap.add_argument("--memory-sims", type=int, default=4)
    ap.add_argument("--memory-cache-mb", type=float, default=64)
    ap.add_argument("--search-speed-exe", default=None,
                    help="the native_search_speed program of the search part (default: build it into build/bench-native)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="uniform,search,resnet,memory")
    args = ap.parse_args()
    if args.quick:
        args.games, args.search_games, args.resnet_games, args.memory_games = 8, 2, 2, 300
    parts = args.only.split(",")
    with tempfile.TemporaryDirectory(prefix="bench-native-") as tmp:
        for name in ("uniform", "search", "resnet", "memory"):
            if name in parts:
                globals()[f"part_{name}"](args, Path(tmp))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
