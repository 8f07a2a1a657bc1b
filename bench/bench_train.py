"""Training throughput in positions/s, beside PyTorch's forward-only rate on the same network and
batch, measured in the same process: pinned to two cores, then on every core.

Each configuration runs in a fresh process (pinned with sched_setaffinity, PyTorch's threads set to
the number of cores). The data are real records: a few self-play games with the uniform network,
read through the training window (mover's frame, bit-packed planes), so a step costs what it costs
in ``tarnex-zero train``: batch assembly, forward, both losses, backward, the optimizer, and the
checkpoint write as the trainer does it (its default: every step unless writing would take over a
tenth of the time).

    python bench/bench_train.py                  # the default network (4 blocks x 32 channels), batch 256
    python bench/bench_train.py --quick          # fewer steps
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


def records(folder: Path, games: int) -> None:
    if len(list(folder.glob("game-*.npz"))) >= games:
        return
    cmd = [sys.executable, "-m", "tarnex_zero", "selfplay", "--games", str(games), "--out", str(folder),
           "--network", "uniform", "--sims-per-move", "4", "--no-progress"]
    subprocess.run(cmd, check=True, capture_output=True)


def child(args) -> None:
    import torch

    from tarnex_zero.networks.resnet import ResNet
    from tarnex_zero.training import TrainSettings, batch_tensors, load_window, train

    cores = len(os.sched_getaffinity(0))
    torch.set_num_threads(cores)
    window = load_window([args.records], validation=0.0)
    # Forward only: the same network and batch, eval mode, no gradients.
    model = ResNet(args.blocks, args.channels).eval()
    rows = [torch.randint(0, window.train, (args.batch,)).numpy() for _ in range(4)]
    batches = [batch_tensors(window, r, torch, "cpu")[0] for r in rows]
    with torch.no_grad():
        for x in batches:
            model(x)
        forward = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            for i in range(args.forward_batches):
                model(batches[i % len(batches)])
            forward.append(args.forward_batches * args.batch / (time.perf_counter() - start))
    # Training: the trainer itself, in a fresh folder each repeat.
    rates = []
    for repeat in range(args.repeats):
        out = Path(tempfile.mkdtemp(prefix="bench-train-"))
        summary = train(TrainSettings(data=[args.records], out=out, blocks=args.blocks, channels=args.channels,
                                      batch_size=args.batch, steps=args.steps, reuse=1e6, validation=0.0,
                                      threads=cores, progress=False, onnx=False, plot=False,
                                      validate_every=10**9, log_every=10**9), echo=lambda line: None)
        rates.append(summary.positions_per_second)
    print(json.dumps({"cores": cores, "train": statistics.median(rates), "train_all": rates,
                      "forward": statistics.median(forward), "forward_all": forward}))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--blocks", type=int, default=4)
    ap.add_argument("--channels", type=int, default=32)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--steps", type=int, default=30)
    ap.add_argument("--forward-batches", type=int, default=30)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--games", type=int, default=6)
    ap.add_argument("--quick", action="store_true", help="10 steps, one repeat")
    ap.add_argument("--cores", type=int, nargs=2, default=None, metavar="CORE",
                    help="the two cores of the pinned case (default: the first two this process may use)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--records", type=Path, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.quick:
        args.steps, args.forward_batches, args.repeats = 10, 10, 1
    if args.child:
        child(args)
        return
    work = Path(tempfile.mkdtemp(prefix="bench-train-data-"))
    records(work / "records", args.games)
    every = sorted(os.sched_getaffinity(0))
    configs = [("2 cores", args.cores or every[:2]), (f"all {len(every)} cores", every)]
    print(f"network {args.blocks} blocks x {args.channels} channels, batch {args.batch}, {args.steps} steps, "
          f"median of {args.repeats}")
    print(f"{'cores':>14} {'train positions/s':>18} {'forward-only positions/s':>25} {'train / forward':>16}")
    for label, cores in configs:
        cmd = [sys.executable, __file__, "--child", "--records", str(work / "records"),
               *[f"--{k.replace('_', '-')}={getattr(args, k)}" for k in
                 ("blocks", "channels", "batch", "steps", "forward_batches", "repeats")]]
        proc = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=lambda c=cores: os.sched_setaffinity(0, c))
        if proc.returncode != 0:
            raise SystemExit(proc.stderr)
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        print(f"{label:>14} {r['train']:18.0f} {r['forward']:25.0f} {r['train'] / r['forward']:16.2f}")


if __name__ == "__main__":
    main()
