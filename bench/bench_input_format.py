"""What input format 2 costs native self-play: games an hour of one network shape in format 1 and
in format 2, measured in one run on the same cores (target: format 2 keeps at least 90%).

    taskset -c 12-14 python bench/bench_input_format.py --cores 12,13,14
    python bench/bench_input_format.py --quick

Format 1 gets a randomly initialised network (default 4 blocks of 32 channels, the shape train and
loop make); format 2 the same network with zero weights on its extra inputs (the six extra planes
of the stem and the pieces-left layer), so that both answer alike and play the same games up to
float rounding: the figures differ only by what format 2 costs. Each is saved as a checkpoint
with its ONNX export beside it, so the run serves it as self-play does (ONNX Runtime, one thread
per pipeline). The two formats play
``tarnex-zero selfplay --transport native --game-seed 1`` in turn, ``--repeats`` times each (ABAB,
so that a drift of the machine falls on both), pinned to ``--cores``, one pipeline per core. The
figures are games an hour and moves an hour (random networks of the two formats play games of
different lengths where float rounding sends them apart: moves an hour is the fairer of the two)
and their ratios.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def make_networks(folder: Path, blocks: int, channels: int) -> dict[int, Path]:
    """A random format-1 network and the same network in format 2, blind to its extra inputs."""
    import torch
    from tarnex_zero.networks import resnet
    from tarnex_zero.networks.features import FORMAT_RICH, RICH_PLANES
    from tarnex_zero.networks.onnx_export import export_checkpoint
    from tarnex_zero.networks.planes import PLANES

    five = resnet.build(seed=1, blocks=blocks, channels=channels, threads=1)
    rich = resnet.build(seed=1, blocks=blocks, channels=channels, threads=1, input_format=FORMAT_RICH)
    state = {k: v.clone() for k, v in five.model.state_dict().items()}
    stem = state["stem.0.weight"]
    widened = torch.zeros(stem.shape[0], RICH_PLANES + 1, *stem.shape[2:])
    widened[:, :PLANES] = stem[:, :PLANES]
    widened[:, RICH_PLANES] = stem[:, PLANES]  # the plane of ones
    state["stem.0.weight"] = widened
    state["pieces.weight"] = torch.zeros_like(rich.model.pieces.weight)
    state["pieces.bias"] = torch.zeros_like(rich.model.pieces.bias)
    rich.model.load_state_dict(state, strict=True)
    rich.refresh()
    paths = {}
    for input_format, evaluator in ((1, five), (2, rich)):
        paths[input_format] = folder / f"format-{input_format}.pt"
        resnet.save(evaluator, paths[input_format])
        export_checkpoint(paths[input_format])
    return paths


def run(checkpoint: Path, cores: list[int], args, workdir: Path) -> dict:
    out = Path(tempfile.mkdtemp(prefix=checkpoint.stem + "-", dir=workdir))
    summary = out / "summary.json"
    cmd = [sys.executable, "-m", "tarnex_zero", "selfplay", "--games", str(args.games), "--out", str(out / "records"),
           "--network", "auto", "--checkpoint", str(checkpoint), "--transport", "native",
           "--threads", str(len(cores)), "--sims-per-move", str(args.sims), "--game-seed", "1", "--no-progress",
           "--summary-json", str(summary)]
    with open(out / "stderr.txt", "w") as err:
        start = time.monotonic()
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=err,
                              preexec_fn=lambda: os.sched_setaffinity(0, cores))
        wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{(out / 'stderr.txt').read_text()}")
    s = json.loads(summary.read_text())
    s["process_wall"] = wall
    return s


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cores", default=None, help="cores to pin to, e.g. 12,13,14 (default: 3 of this process's)")
    parser.add_argument("--games", type=int, default=24)
    parser.add_argument("--sims", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--blocks", type=int, default=4)
    parser.add_argument("--channels", type=int, default=32)
    parser.add_argument("--quick", action="store_true", help="6 games at 16 simulations, once each")
    args = parser.parse_args()
    if args.quick:
        args.games, args.sims, args.repeats = 6, 16, 1
    cores = [int(c) for c in args.cores.split(",")] if args.cores else sorted(os.sched_getaffinity(0))[:3]
    with tempfile.TemporaryDirectory(prefix="bench-input-format-") as folder:
        workdir = Path(folder)
        networks = make_networks(workdir, args.blocks, args.channels)
        runs: dict[int, list[dict]] = {1: [], 2: []}
        for _ in range(args.repeats):
            for f in (1, 2):
                runs[f].append(run(networks[f], cores, args, workdir))
        print(f"native self-play, {args.blocks}x{args.channels} network (ONNX), {args.sims} simulations per move, "
              f"{args.games} games a run, {args.repeats} runs a format, cores {','.join(map(str, cores))}")
        figures = {}
        for f in (1, 2):
            wall = sum(s["wall_seconds"] for s in runs[f])
            games = sum(s["finished"] for s in runs[f])
            moves = sum(s["moves"] for s in runs[f])
            evals = sum(s["network_evaluations"] for s in runs[f])
            requests = sum(s["evaluations"] for s in runs[f])
            figures[f] = (games / wall * 3600, moves / wall * 3600)
            print(f"  format {f}: {figures[f][0]:8.1f} games/h  {figures[f][1]:9.0f} moves/h  "
                  f"({games} games, {moves} moves, {wall:.1f} s; {evals} of {requests} requests reached the network)")
        games_ratio = figures[2][0] / figures[1][0]
        moves_ratio = figures[2][1] / figures[1][1]
        print(f"  format 2 / format 1: {games_ratio:.3f} games/h, {moves_ratio:.3f} moves/h "
              f"(target at least 0.90: {'met' if min(games_ratio, moves_ratio) >= 0.9 else 'missed'})")


if __name__ == "__main__":
    main()
