"""One self-play command with two installed versions, alternating: games/hour and how busy the cores were.

    python bench/bench_selfplay_busy.py --old /path/to/old-venv --new /path/to/new-venv --cores 0-7 \\
        --rounds 3 --out /tmp/busy -- --games 192 --checkpoint NET.pt --sims-per-move 16 --threads 7 \\
        --in-flight 112 --game-seed 5

Each round runs ``tarnex-zero selfplay <args> --no-progress --summary-json ... --out ...`` under
``taskset -c CORES`` with the old and then the new version (the next round the other way round), each
into a fresh folder under --out. Per run: games/hour (finished games over the summary's wall time), the
busy share of the cores given from /proc/stat (1 - idle/total over the run, whatever else runs there),
the run's own CPU utilisation and mean batch from its summary. At the end: the medians and the new
version's ratios to the old. With --game-seed the two versions' records can be compared afterwards
(their games are the same when nothing that decides a move changed).
"""
from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path


def parse_cores(text: str) -> set[int]:
    cores: set[int] = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def core_times(cores: set[int]) -> dict[int, tuple[int, int]]:
    """(total, idle) jiffies of each core given."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cores:
                values = [int(v) for v in fields[:8]]
                times[int(name[3:])] = (sum(values), values[3] + values[4])
    return times


def run_once(venv: Path, cores: str, args: list[str], folder: Path) -> dict:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    summary_path = folder / "summary.json"
    command = ["taskset", "-c", cores, str(venv / "bin" / "tarnex-zero"), "selfplay", *args, "--no-progress",
               "--summary-json", str(summary_path), "--out", str(folder / "records")]
    given = parse_cores(cores)
    before, start = core_times(given), time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    wall, after = time.monotonic() - start, core_times(given)
    if result.returncode != 0:
        sys.exit(f"{venv}: selfplay failed:\n{result.stderr[-2000:]}")
    total = sum(after[c][0] - before[c][0] for c in given)
    idle = sum(after[c][1] - before[c][1] for c in given)
    summary = json.loads(summary_path.read_text())
    return {"games_per_hour": summary["finished"] / summary["wall_seconds"] * 3600,
            "busy": 1.0 - idle / total if total else float("nan"), "wall": wall,
            "cpu_utilisation": summary.get("cpu_utilisation"), "mean_batch": summary.get("mean_batch"),
            "records": str(folder / "records")}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", type=Path, required=True, help="the venv of the version to compare against")
    parser.add_argument("--new", type=Path, required=True, help="the venv of the version measured")
    parser.add_argument("--cores", required=True, help="taskset's cores, e.g. 0-7")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path, required=True, help="a folder for the runs (replaced run by run)")
    parser.add_argument("selfplay", nargs=argparse.REMAINDER, help="-- then the selfplay arguments")
    options = parser.parse_args()
    args = options.selfplay[1:] if options.selfplay[:1] == ["--"] else options.selfplay
    runs: dict[str, list[dict]] = {"old": [], "new": []}
    for round_ in range(options.rounds):
        for name in ("old", "new") if round_ % 2 == 0 else ("new", "old"):
            row = run_once(getattr(options, name), options.cores, args, options.out / f"{name}-{round_}")
            runs[name].append(row)
            print(json.dumps({"version": name, "round": round_, **row}), flush=True)
    medians = {name: {key: statistics.median(r[key] for r in rows) for key in ("games_per_hour", "busy")}
               for name, rows in runs.items()}
    print(json.dumps({"medians": medians,
                      "ratios": {key: medians["new"][key] / medians["old"][key] for key in ("games_per_hour", "busy")}}))


if __name__ == "__main__":
    main()
