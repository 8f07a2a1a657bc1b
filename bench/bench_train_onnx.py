"""ONNX Runtime against the PyTorch evaluator: positions/s of ``evaluate`` on the same weights and
the same positions, pinned to two cores (two threads each), measured in one run with the two
alternating round by round (so a noisy neighbour hurts both alike).

The positions come from random games (mover's frame transform included, as in self-play). The
PyTorch evaluator is the runner's: batch norms folded, channels-last, inference mode.

    python bench/bench_train_onnx.py                      # batch 32, the default network
    python bench/bench_train_onnx.py --batches 8 32 128   # several batch sizes
"""
from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np


def positions(count: int, seed: int = 0) -> np.ndarray:
    import tarnex

    rng = np.random.default_rng(seed)
    planes = []
    while len(planes) < count:
        game = tarnex.Game()
        while not game.over and len(planes) < count:
            planes.append(np.asarray(game.planes()))
            game.apply(int(rng.choice(game.legal_tiles())))
    return np.stack(planes).reshape(-1, 5, 20, 20)


def rate(evaluator, batch: np.ndarray, seconds: float) -> float:
    evaluator.evaluate(batch)
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        evaluator.evaluate(batch)
        done += 1
    return done * len(batch) / (time.perf_counter() - start)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batches", type=int, nargs="+", default=[32])
    ap.add_argument("--blocks", type=int, default=4)
    ap.add_argument("--channels", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=1.0, help="per round and runtime")
    ap.add_argument("--all-cores", action="store_true", help="do not pin to two cores")
    ap.add_argument("--cores", type=int, nargs=2, default=None, metavar="CORE",
                    help="the two cores to pin to (default: the first two this process may use)")
    args = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    if not args.all_cores:
        cores = args.cores or cores[:2]
        os.sched_setaffinity(0, cores)
    threads = len(cores)

    from tarnex_zero.networks import make_evaluator, save_checkpoint
    from tarnex_zero.networks.onnx_export import export_checkpoint

    work = Path(tempfile.mkdtemp(prefix="bench-onnx-"))
    torch_eval = make_evaluator("resnet", seed=1, blocks=args.blocks, channels=args.channels, threads=threads)
    save_checkpoint(torch_eval, work / "net.pt")
    export_checkpoint(work / "net.pt")
    onnx_eval = make_evaluator("onnx", checkpoint=work / "net.pt", threads=threads)
    pool = positions(max(args.batches) * 4)
    print(f"network {args.blocks} blocks x {args.channels} channels, {threads} threads on cores {cores}, "
          f"median of {args.rounds} alternating rounds of {args.seconds:g} s")
    print(f"{'batch':>6} {'PyTorch positions/s':>20} {'ONNX Runtime positions/s':>25} {'ONNX / PyTorch':>15}")
    for size in args.batches:
        batch = pool[np.random.default_rng(size).choice(len(pool), size, replace=False)]
        torch_rates, onnx_rates = [], []
        for _ in range(args.rounds):
            torch_rates.append(rate(torch_eval, batch, args.seconds))
            onnx_rates.append(rate(onnx_eval, batch, args.seconds))
        t, o = statistics.median(torch_rates), statistics.median(onnx_rates)
        print(f"{size:>6} {t:20.0f} {o:25.0f} {o / t:15.2f}")


if __name__ == "__main__":
    main()
