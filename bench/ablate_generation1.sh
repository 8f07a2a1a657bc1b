#!/usr/bin/env bash
# Network levers one at a time on the same first generation: the 3,200 greedy games of a loop's
# generation 1 (bench/loop_target.sh makes them in its first 20 s), trained alike (2,000 steps of
# 256, seed 1, the loop's window), then 400 arena games of each network against greedy at 16
# simulations (first play at the parent's value, seed 7, every game played). Prints one row an arm.
#
#   bash bench/ablate_generation1.sh RECORDS [OUT]   (RECORDS: e.g. runs/loop-target/gen-0001/records)
#
# Arms: format 1 with the dense policy head (the network of before), format 2 dense, format 2 with
# the convolutional policy head, that and a pooling block, and that with whole-piece teacher
# targets. Each arm resumes (a finished one is skipped). Needs pip install ".[train]".
set -euo pipefail
REC="${1:?the generation-1 records folder}"
OUT="${2:-runs/ablate-generation1}"
THREADS="${THREADS:-2}"
mkdir -p "$OUT"
arms=(
  "f1-dense:--input-format 1"
  "f2-dense:--input-format 2"
  "f2-conv:--input-format 2 --policy-head conv"
  "f2-conv-gpool:--input-format 2 --policy-head conv --global-pool"
  "f2-conv-gpool-placement:--input-format 2 --policy-head conv --global-pool --teacher-target placement"
)
for arm in "${arms[@]}"; do
  name=${arm%%:*}; read -r -a opts <<< "${arm#*:}"
  if [[ ! -f "$OUT/$name/checkpoint.onnx" ]]; then
    tarnex-zero train "$REC" --out "$OUT/$name" --blocks 2 --channels 32 "${opts[@]}" --steps 2000 --batch-size 256 \
      --window-min 600000 --window-max 1000000 --policy-target improved --seed 1 --threads "$THREADS" --no-progress \
      --summary-json "$OUT/$name.train.json" > "$OUT/$name.train.log"
  fi
  if [[ ! -f "$OUT/$name.arena16.json" ]]; then
    tarnex-zero arena "$OUT/$name/checkpoint.pt" greedy --games 400 --sims 16 --no-early-stop --first-play parent \
      --seed 7 --threads "$THREADS" --no-progress --json "$OUT/$name.arena16.json" > "$OUT/$name.arena16.log"
  fi
done
python3 - "$OUT" "${arms[@]}" <<'PY'
import json, sys
from pathlib import Path
out = Path(sys.argv[1])
print("| arm | policy accuracy (validation) | vs greedy at 16 simulations |")
for arm in sys.argv[2:]:
    name = arm.split(":")[0]
    train = json.loads((out / f"{name}.train.json").read_text())["last_validation"]
    arena = json.loads((out / f"{name}.arena16.json").read_text())
    print(f"| {name} | {train['policy_accuracy']:.3f} | {arena['share']:.3f} [{arena['interval'][0]:.3f}, "
          f"{arena['interval'][1]:.3f}] |")
PY
