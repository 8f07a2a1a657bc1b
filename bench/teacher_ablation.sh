#!/usr/bin/env bash
# Teacher or not, at the same budget: one loop generation each, from the same seed, whose games are
# greedy's in every seat (--teacher greedy) or the uniform network's at 16 simulations (the loop's
# generation 1 without a teacher), trained alike, then measured alike by the loop's anchors (greedy,
# and the uniform network at 16 simulations, every game played). Prints both rows side by side.
#
#   bash bench/teacher_ablation.sh [OUT] [GAMES] [STEPS]   (defaults: runs/teacher-ablation 1000 400)
#
# Small by default (minutes, not the 90 of bench/loop_target.sh): the question is only which of
# the two first generations starts stronger. With GAMES 3200 and STEPS 2000 each arm is the first
# generation of bench/loop_target.sh. ARMS="uniform" plays only the arm without a teacher (OUT/teacher
# may then be a link to a loop_target run folder, whose first generation is that arm). Needs the
# training extras (pip install ".[train]").
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/teacher-ablation}"
GAMES="${2:-1000}"
STEPS="${3:-400}"
common=(--generations 1 --first-games "$GAMES" --first-steps "$STEPS" --sims 16 --blocks 2 --channels 32
        --batch-size 256 --window-min 600000 --window-max 1000000 --policy-target improved --first-play parent
        --no-gate --anchor-games 400 --in-flight 64 --threads 6 --seed 1 --no-progress)
for arm in ${ARMS:-teacher uniform}; do
  case "$arm" in
    teacher) tarnex-zero loop --out "$OUT/teacher" --teacher greedy "${common[@]}" ;;
    uniform) tarnex-zero loop --out "$OUT/uniform" "${common[@]}" ;;
  esac
done
python3 - "$OUT" <<'EOF'
import json, sys
from pathlib import Path
out = Path(sys.argv[1])
print(f"{'generation 1 from':<22} {'vs greedy':>24} {'vs uniform@16':>24} {'self-play s':>12} {'train s':>8}")
for arm, label in (("teacher", "greedy's games"), ("uniform", "uniform@16's games")):
    entry = json.loads((out / arm / "loop.json").read_text())["history"][0]
    cells = []
    for name in ("greedy", "uniform"):
        a = entry["anchors"][name]
        cells.append(f"{a['share']:.3f} [{a['interval'][0]:.3f}, {a['interval'][1]:.3f}]")
    t = entry["timings"]
    print(f"{label:<22} {cells[0]:>24} {cells[1]:>24} {t['selfplay']:>12.0f} {t['train']:>8.0f}")
EOF
