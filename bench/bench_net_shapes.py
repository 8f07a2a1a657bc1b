"""Network shapes side by side: weights, and ONNX Runtime float inference speed against 2x32 dense.

    taskset -c 12-14 python bench/bench_net_shapes.py [--shapes 2x32,2x32c,2x32cg,4x32c,6x48c]
        [--threads 1,3] [--batches 1,16,64] [--rounds 5] [--seconds 0.5] [--json FILE]

A shape is BLOCKSxCHANNELS, then ``c`` for the convolutional policy head (else the dense one) and
``g`` for global pooling in every other residual block, as ``train --policy-head conv
--global-pool`` makes them. Each shape is built with random weights (the speed does not depend on
them), exported with the same code as training's ONNX file and served with the options of the
serving sessions (optimisation level ALL, one inter-op thread). The timed call is the session's
run on a batch of real positions; every (threads, batch) cell is measured round by round with the
shapes in turn, and the figure is the median over rounds. Ratios are against the first shape (the
baseline, 2x32 dense by default) measured in the same run. Run it under taskset on the cores it
should use: at least as many as the largest thread count.
"""
from __future__ import annotations

import argparse
import json
import re
import statistics
import sys
import time

import numpy as np

DEFAULT_SHAPES = "2x32,2x32c,2x32cg,4x32c,6x48c"


def parse_shape(text: str) -> dict:
    match = re.fullmatch(r"(\d+)x(\d+)(c?)(g?)", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"a shape is BLOCKSxCHANNELS[c][g], e.g. 4x32cg, not {text!r}")
    blocks, channels = int(match.group(1)), int(match.group(2))
    return {"name": text, "blocks": blocks, "channels": channels,
            "policy_head": "conv" if match.group(3) else "dense", "global_pool": bool(match.group(4))}


def build(shape: dict):
    """(the network, its serialized ONNX graph)."""
    import torch

    from tarnex_zero.networks import onnx_export, resnet
    from tarnex_zero.networks.shape import pooling_blocks

    torch.manual_seed(0)
    model = resnet.ResNet(blocks=shape["blocks"], channels=shape["channels"], policy_head=shape["policy_head"],
                          global_pool_blocks=pooling_blocks(shape["blocks"], shape["global_pool"])).eval()
    return model, onnx_export.build_model(model).SerializeToString()


def weights(model) -> dict:
    """Weights of the network as played (the training-only ownership and score heads left out), and
    those of its policy head."""
    played = sum(p.numel() for name, p in model.named_parameters() if not name.startswith(("ownership.", "score.")))
    policy = sum(p.numel() for p in model.policy.parameters())
    return {"weights": played, "policy_weights": policy}


def positions(count: int) -> np.ndarray:
    """Planes of positions along random games, as the module sends them."""
    import tarnex

    rng = np.random.default_rng(0)
    planes = []
    while len(planes) < count:
        game = tarnex.Game()
        while not game.over and len(planes) < count:
            planes.append(np.asarray(game.planes(), np.float32).reshape(5, 20, 20))
            game.apply(int(rng.choice(game.legal_tiles())))
    return np.stack(planes)


def session(serialized: bytes, threads: int):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(serialized, options, providers=["CPUExecutionProvider"])


def rate(run, x: np.ndarray, seconds: float) -> float:
    run(None, {"planes": x})
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        run(None, {"planes": x})
        done += len(x)
    return done / (time.perf_counter() - start)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shapes", default=DEFAULT_SHAPES, help="comma-separated; the first is the baseline")
    parser.add_argument("--threads", default="1,3", help="ONNX Runtime intra-op threads, comma-separated")
    parser.add_argument("--batches", default="1,16,64", help="batch sizes, comma-separated")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.5, help="timed seconds of each measurement")
    parser.add_argument("--json", default=None, metavar="FILE", help="also write the figures here")
    args = parser.parse_args()
    try:
        shapes = [parse_shape(s) for s in args.shapes.split(",")]
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    threads = [int(t) for t in args.threads.split(",")]
    batches = [int(b) for b in args.batches.split(",")]
    planes = positions(max(batches))
    built = {s["name"]: build(s) for s in shapes}
    sessions = {(s["name"], t): session(built[s["name"]][1], t) for s in shapes for t in threads}
    rates = {(s["name"], t, b): [] for s in shapes for t in threads for b in batches}
    for round_ in range(args.rounds):
        for t in threads:
            for b in batches:
                order = shapes if round_ % 2 == 0 else shapes[::-1]
                for s in order:
                    rates[(s["name"], t, b)].append(rate(sessions[(s["name"], t)].run, planes[:b], args.seconds))
        print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    base = shapes[0]["name"]
    figures = []
    for s in shapes:
        row = {"shape": s["name"], **weights(built[s["name"]][0])}
        for t in threads:
            for b in batches:
                median = statistics.median(rates[(s["name"], t, b)])
                row[f"t{t}_b{b}"] = median
                row[f"t{t}_b{b}_ratio"] = median / statistics.median(rates[(base, t, b)])
        figures.append(row)
    header = f"{'shape':8} {'weights':>8} {'policy':>8}" + "".join(
        f" {f't{t} b{b}':>16}" for t in threads for b in batches)
    print(f"positions/s of ONNX Runtime float (ratio against {base}, same run); t: threads, b: batch")
    print(header)
    for row in figures:
        print(f"{row['shape']:8} {row['weights']:8d} {row['policy_weights']:8d}" + "".join(
            f" {row[f't{t}_b{b}']:9.0f} ({row[f't{t}_b{b}_ratio']:4.2f})" for t in threads for b in batches))
    if args.json is not None:
        with open(args.json, "w") as handle:
            json.dump({"settings": vars(args), "figures": figures}, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
