"""What limits the Ray driver: records per second it takes and writes, and its memory
over a long run of tiny games.

1. The write path alone: one real game (1 simulation per move) written again and again
   with the record writer (replay check, compression, fsync, rename) into a fresh folder:
   the ceiling of one driver.
2. A Ray run of many tiny games (uniform network, 1 simulation per move) with enough
   workers to offer more games than one driver writes: records/s taken and written,
   the share of the driver's time inside the writer, and the driver's resident memory
   sampled through the run (it must stay flat: results are written and dropped as they
   come, with at most a few chunks in flight per worker).

    python bench/bench_ray_driver.py                  # 3,000 games, all cores but one as workers
    python bench/bench_ray_driver.py --games 500 --quick
    python bench/bench_ray_driver.py --check          # status 1 when the driver's memory grew
"""
from __future__ import annotations

import argparse
import logging
import os
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

import numpy as np

GROWTH_LIMIT_MB = 20.0


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / (1024 * 1024)


def one_tiny_game():
    import tarnex_self_play

    class Uniform:
        def put(self, request):
            pass

        def recv(self):
            return [0.0] * 400, [0.25] * 4

    cfg = types.SimpleNamespace(sims_per_move=1, sample_moves=30, c_base=19652.0, c_init=1.25,
                                dirichlet_alpha=0.3, exploration_fraction=0.25)
    return tarnex_self_play.generate_game_data(0, cfg, Uniform(), Uniform())


def write_path_ceiling(workdir: Path, count: int) -> float:
    from tarnex_zero import records

    history, policies, payoff = one_tiny_game()
    out = Path(tempfile.mkdtemp(prefix="write-path-", dir=workdir))
    start = time.perf_counter()
    for index in range(count):
        records.write_record(out, index, history, policies, payoff, {"bench": True})
    return count / (time.perf_counter() - start)


class Sampler:
    """The driver's resident memory every interval seconds, with the records on disk then."""

    def __init__(self, out: Path, interval: float = 0.25):
        self.out, self.interval = out, interval
        self.samples: list[tuple[float, int, float]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start = time.monotonic()
        while not self._stop.wait(self.interval):
            done = sum(1 for _ in self.out.glob("game-*.npz")) if self.out.is_dir() else 0
            self.samples.append((time.monotonic() - start, done, rss_mb()))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def ray_run(args, workdir: Path) -> dict:
    import ray

    from tarnex_zero import cluster, records
    from tarnex_zero.base import RayOptions
    from tarnex_zero.play import SearchSettings
    from tarnex_zero.selfplay import RunSettings

    cluster.init_local_ray(ray, num_cpus=args.workers, log_to_driver=False, logging_level=logging.WARNING)
    writer = records.write_record
    spent = [0.0]

    def timed_write(*a, **k):  # measures the writer inside the driver; it still does the writing
        t0 = time.perf_counter()
        try:
            return writer(*a, **k)
        finally:
            spent[0] += time.perf_counter() - t0

    records.write_record = timed_write
    out = workdir / "ray-records"
    settings = RunSettings(games=args.games, out=out, in_flight=args.in_flight, batch_size=args.in_flight,
                           network="uniform", progress=False, backend="ray", ray=RayOptions(workers=args.workers),
                           search=SearchSettings(sims_per_move=1))
    try:
        cpu0 = os.times()
        with Sampler(out) as sampler:
            summary = cluster.run_selfplay_on_ray(settings, echo=lambda line: None, redirect_output=False)
        cpu1 = os.times()
    finally:
        records.write_record = writer
        ray.shutdown()
    stamps = sorted(p.stat().st_mtime for p in out.glob("game-*.npz"))
    steady = (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else 0.0
    cpu = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
    return {"summary": summary, "steady": steady, "writer_seconds": spent[0], "samples": sampler.samples,
            "driver_cpu": cpu}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--games", type=int, default=3000)
    ap.add_argument("--workers", type=int, default=max(1, len(os.sched_getaffinity(0)) - 1))
    ap.add_argument("--in-flight", type=int, default=4, help="games at once per worker")
    ap.add_argument("--quick", action="store_true", help="a shorter write-path measurement")
    ap.add_argument("--check", action="store_true",
                    help=f"exit 1 when the driver's memory grew by {GROWTH_LIMIT_MB:g} MB or more after warm-up")
    ap.add_argument("--workdir", type=Path, default=None, help="where the records go (default: a temporary folder)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-ray-driver-", dir=args.workdir) as tmp:
        workdir = Path(tmp)
        ceiling = write_path_ceiling(workdir, 100 if args.quick else 400)
        print(f"write path alone (one thread, replay check + compression + fsync + rename): {ceiling:.0f} records/s")
        result = ray_run(args, workdir)
    s = result["summary"]
    wall = s.wall_seconds
    print(f"Ray run: {args.workers} workers x {args.in_flight} games at once, {s.finished} tiny games "
          f"(1 simulation per move, uniform network) in {wall:.1f} s")
    print(f"  records taken and written: {result['steady']:.0f} records/s steady "
          f"({s.finished / wall:.0f}/s over the whole run with start-up), "
          f"{1000 * result['writer_seconds'] / max(1, s.finished):.2f} ms a record in the writer, "
          f"writer {100 * result['writer_seconds'] / wall:.0f}% of wall time, "
          f"driver CPU {100 * result['driver_cpu'] / wall:.0f}% of one core")
    samples = [x for x in result["samples"] if x[1] > 0]
    if len(samples) < 4:
        print("  too few memory samples (a longer run: --games)")
        return
    warm = samples[len(samples) // 10]
    last = samples[-1]
    peak = max(x[2] for x in samples[len(samples) // 10:])
    marks = [samples[int(f * (len(samples) - 1))] for f in (0.1, 0.25, 0.5, 0.75, 1.0)]
    print("  driver RSS (records on disk: MB): " + ", ".join(f"{done}: {mb:.0f}" for _, done, mb in marks))
    growth = last[2] - warm[2]
    print(f"  growth from {warm[1]} to {last[1]} records: {growth:+.1f} MB (peak {peak - warm[2]:+.1f} MB)")
    if args.check and growth >= GROWTH_LIMIT_MB:
        print(f"FAIL: the driver's memory grew by {growth:.1f} MB (limit {GROWTH_LIMIT_MB:g} MB)")
        sys.exit(1)


if __name__ == "__main__":
    main()
