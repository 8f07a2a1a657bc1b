#!/usr/bin/env bash
# The 400-game tables of one network (the shipped one's in the README): against greedy at 16 and
# 64 simulations (a value the search can use shows as a higher share at 64), at 16 with first play
# at the parent's value and with a Gumbel root, and against the uniform network at 16.
#
#   bash bench/measure_network.sh [CHECKPOINT] [OUT]   (defaults: default, runs/measure-default)
#
# Every game is played (--no-early-stop); a finished match is skipped when run again.
set -euo pipefail
NET="${1:-default}"
OUT="${2:-runs/measure-default}"
mkdir -p "$OUT"
match() {
  local tag=$1; shift
  [[ -f "$OUT/$tag.json" ]] || tarnex-zero arena "$NET" "$@" --games 400 --no-early-stop --no-progress \
    --json "$OUT/$tag.json" > "$OUT/$tag.log"
  grep "A's share" "$OUT/$tag.log" | sed "s/^ */$tag: /"
}
match greedy16 greedy --sims 16
match greedy64 greedy --sims 64
match greedy16-parent greedy --sims 16 --first-play parent
match greedy16-gumbel8 greedy --sims 16 --root gumbel --gumbel-k 8
match uniform16 uniform --sims 16
