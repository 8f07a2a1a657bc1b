"""int8 against float: self-play speed of one trained network's two ONNX files, measured in one run.

    python bench/bench_int8.py CHECKPOINT [--rounds 3] [--games 8] [--sims 16] [--threads 3]

CHECKPOINT is a checkpoint with its float export and int8 export beside it (``train --int8``). Each
round plays the same seeded self-play games (native transport, ``--threads`` game threads,
``--network-threads`` threads of ONNX Runtime) once with the float network and once with the int8
one, alternating which goes first, and the figure is the median over rounds of games/hour and
network evaluations/s; then each network alone on one thread at batches 1, 8, 16 and 32 (positions/s,
the two alternated, medians); the int8 network's agreement with the float one is measured on the
positions of the float run's records (the best legal cell, the largest value difference). Run it
under taskset on the cores it should use.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np


def play(checkpoint: Path, precision: str, out: Path, args) -> dict:
    summary = out.with_suffix(".json")
    command = [sys.executable, "-m", "tarnex_zero", "selfplay", "--games", str(args.games), "--out", str(out),
               "--checkpoint", str(checkpoint), "--precision", precision, "--sims-per-move", str(args.sims),
               "--game-seed", "11", "--threads", str(args.threads), "--in-flight", str(args.in_flight),
               "--network-threads", str(args.network_threads), "--no-progress", "--summary-json", str(summary)]
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    data = json.loads(summary.read_text())
    data["games_per_hour"] = data["finished"] / max(data["wall_seconds"], 1e-9) * 3600
    data["process_seconds"] = time.monotonic() - started
    return data


def _requests(folder: Path, input_format: int) -> tuple[np.ndarray, np.ndarray]:
    """Every position of the records in ``folder`` as the network's requests (its input format, in the
    board's orientation, as the native games send them) and the player to move at each."""
    from tarnex_zero import records
    from tarnex_zero.networks.features import position_features

    requests, players = [], []
    for path in sorted(folder.glob("game-*.npz")):
        record = records.read_record(path)
        requests.append(position_features(record.history[:, 1], input_format).astype(np.float32))
        players.append(record.history[:, 0])
    return np.concatenate(requests), np.concatenate(players)


def _positions(folder: Path, input_format: int, count: int = 64) -> np.ndarray:
    requests, _ = _requests(folder, input_format)
    return requests[np.linspace(0, len(requests) - 1, count).astype(np.int64)]


def agreement(checkpoint: Path, folder: Path) -> dict:
    from tarnex_zero.networks import make_evaluator
    from tarnex_zero.networks.features import legal_cells

    networks = {p: make_evaluator("onnx", checkpoint=checkpoint, precision=p, threads=1) for p in ("float", "int8")}
    requests, players = _requests(folder, networks["float"].input_format)
    answers = {p: network.evaluate(requests, player=players) for p, network in networks.items()}
    legal = legal_cells(requests) > 0
    best = {p: np.argmax(np.where(legal, answers[p][0], -np.inf), axis=1) for p in answers}
    return {"positions": int(len(requests)), "agreement": float((best["float"] == best["int8"]).mean()),
            "max_value_gap": float(np.abs(answers["float"][1] - answers["int8"][1]).max())}


def standalone(checkpoint: Path, planes: np.ndarray, batches=(1, 8, 16, 32), rounds: int = 5, seconds: float = 1.0):
    """Positions/s of each network's evaluate on one thread at each batch, the two alternated round by
    round; medians."""
    from tarnex_zero.networks import make_evaluator

    networks = {p: make_evaluator("onnx", checkpoint=checkpoint, precision=p, threads=1) for p in ("float", "int8")}
    rates = {(p, b): [] for p in networks for b in batches}
    for _ in range(rounds):
        for batch in batches:
            x = planes[:batch]
            for precision, network in networks.items():
                network.evaluate(x)
                done, start = 0, time.perf_counter()
                while time.perf_counter() - start < seconds:
                    network.evaluate(x)
                    done += batch
                rates[(precision, batch)].append(done / (time.perf_counter() - start))
    return {f"batch {b}": {p: statistics.median(rates[(p, b)]) for p in networks} | {
        "int8_over_float": statistics.median(rates[("int8", b)]) / statistics.median(rates[("float", b)])}
        for b in batches}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--games", type=int, default=8)
    parser.add_argument("--sims", type=int, default=16)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--in-flight", type=int, default=16)
    parser.add_argument("--network-threads", type=int, default=1)
    args = parser.parse_args()
    runs = {"float": [], "int8": []}
    with tempfile.TemporaryDirectory(prefix="bench-int8-") as folder:
        for round_ in range(args.rounds):
            order = ("float", "int8") if round_ % 2 == 0 else ("int8", "float")
            for precision in order:
                runs[precision].append(play(args.checkpoint, precision, Path(folder) / f"{precision}-{round_}", args))
                last = runs[precision][-1]
                print(f"round {round_ + 1} {precision:5}: {last['games_per_hour']:7.0f} games/h, "
                      f"{last['network_evaluations'] / max(last['network_seconds'], 1e-9):7.0f} network evaluations/s "
                      f"of network time, {last['evaluations_per_second']:7.0f} evaluations/s", flush=True)
        check = agreement(args.checkpoint, Path(folder) / "float-0")
        from tarnex_zero.networks import make_evaluator

        input_format = make_evaluator("onnx", checkpoint=args.checkpoint, threads=1).input_format
        alone = standalone(args.checkpoint, _positions(Path(folder) / "float-0", input_format))
    figures = {}
    for precision, rows in runs.items():
        figures[precision] = {"games_per_hour": statistics.median(r["games_per_hour"] for r in rows),
                              "evaluations_per_second": statistics.median(r["evaluations_per_second"] for r in rows),
                              "network_evaluations_per_network_second": statistics.median(
                                  r["network_evaluations"] / max(r["network_seconds"], 1e-9) for r in rows)}
    ratio = figures["int8"]["games_per_hour"] / figures["float"]["games_per_hour"]
    print(json.dumps({"settings": vars(args) | {"checkpoint": str(args.checkpoint)}, "figures": figures,
                      "int8_over_float_games": ratio, "agreement": check, "standalone_one_thread": alone},
                     indent=1))
    print(f"int8 {figures['int8']['games_per_hour']:.0f} games/h against float {figures['float']['games_per_hour']:.0f}"
          f" (baseline, same run): {ratio:.2f}x; best legal cell agrees on {check['agreement']:.1%} of "
          f"{check['positions']} positions, values within {check['max_value_gap']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
