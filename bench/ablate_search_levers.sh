#!/usr/bin/env bash
# Self-play search levers one at a time on the same first generation: a loop's generation-1 network
# plays generation 2's 768 games three ways at the same budget of 16 simulations a move on average,
# each arm's network is trained alike from generation 1 (1,000 steps of 256, seed 1, the loop's
# window over generation 1's records and the arm's), then plays 400 arena games against greedy at
# 16 and at 64 simulations (seed 7, every game played). Prints one row an arm.
#
#   bash bench/ablate_search_levers.sh LOOP [OUT]   (LOOP: a folder of bench/loop_target.sh's run)
#
# Arms: puct (the loop's own search: PUCT root with Dirichlet noise, first play at the parent's
# value, improved policy targets); gumbel (a Gumbel root over 8 sampled actions with sequential
# halving); cap (a full search of 40 simulations on a quarter of the moves, 8 on the others, so
# 0.25 x 40 + 0.75 x 8 = 16 a move; only the full searches train the policy). Each arm resumes (a
# finished step is skipped). Run it under taskset on the cores it should use; THREADS (default:
# every core this process may use) sets the pipelines, training and arena threads.
set -euo pipefail
LOOP="${1:?a loop folder with gen-0001}"
OUT="${2:-runs/ablate-search}"
THREADS="${THREADS:-$(nproc)}"
G1="$LOOP/gen-0001"
mkdir -p "$OUT"
arms=(
  "puct:--sims-per-move 16"
  "gumbel:--sims-per-move 16 --root gumbel --gumbel-k 8"
  "cap:--sims-per-move 40 --playout-cap 0.25 --fast-sims 8"
)
for arm in "${arms[@]}"; do
  name=${arm%%:*}; read -r -a opts <<< "${arm#*:}"
  if [[ ! -f "$OUT/$name.selfplay.json" ]]; then
    tarnex-zero selfplay --games 768 --out "$OUT/$name/records" --checkpoint "$G1/train/checkpoint.pt" \
      "${opts[@]}" --first-play parent --game-seed 1000005 --threads "$THREADS" --in-flight $((16 * THREADS)) \
      --no-progress --summary-json "$OUT/$name.selfplay.json" > "$OUT/$name.selfplay.log"
  fi
  if [[ ! -f "$OUT/$name.train.json" ]]; then
    tarnex-zero train "$G1/records" "$OUT/$name/records" --out "$OUT/$name/train" --init "$G1/train/checkpoint.pt" \
      --steps 1000 --batch-size 256 --window-min 600000 --window-max 1000000 --policy-target improved \
      --teacher-target placement --seed 1 --threads "$THREADS" --no-progress \
      --summary-json "$OUT/$name.train.json" > "$OUT/$name.train.log"
  fi
  for sims in 16 64; do
    if [[ ! -f "$OUT/$name.greedy$sims.json" ]]; then
      tarnex-zero arena "$OUT/$name/train/checkpoint.pt" greedy --games 400 --sims "$sims" --no-early-stop --seed 7 \
        --threads "$THREADS" --no-progress --json "$OUT/$name.greedy$sims.json" > "$OUT/$name.greedy$sims.log"
    fi
  done
done
python3 - "$OUT" "${arms[@]}" <<'PY'
import json, sys
from pathlib import Path
out = Path(sys.argv[1])
def share(path):
    data = json.loads(path.read_text())
    return f"{data['share']:.3f} [{data['interval'][0]:.3f}, {data['interval'][1]:.3f}]"
print("| arm | self-play s | policy accuracy (validation) | vs greedy at 16 | vs greedy at 64 |")
for arm in sys.argv[2:]:
    name = arm.split(":")[0]
    selfplay = json.loads((out / f"{name}.selfplay.json").read_text())
    train = json.loads((out / f"{name}.train.json").read_text())["last_validation"]
    print(f"| {name} | {selfplay['wall_seconds']:.0f} | {train['policy_accuracy']:.3f} | "
          f"{share(out / f'{name}.greedy16.json')} | {share(out / f'{name}.greedy64.json')} |")
PY
