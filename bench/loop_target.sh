#!/usr/bin/env bash
# The loop run behind the strength target: a network that beats the uniform
# network at the same simulations (and, if it gets there, greedy) with a 1-vs-3
# share whose 95% interval lies above 0.25, within 90 minutes of wall time.
#
#   bash bench/loop_target.sh [OUT]      (default OUT: runs/loop-target)
#
# The loop resumes, so the run may be spread over several sessions: run the same
# command again and it continues where it stopped. Needs the package with its
# training extras (pip install ".[train]"). Progress: OUT/loop.log, OUT/loop.json,
# OUT/strength.png; wall time per stage in OUT/gen-NNNN/timings.json.
#
# Why these settings (a 15-core CPU, no GPU, 90 minutes):
#  * --blocks 4 --channels 32 (the default network, about 0.3M weights): small enough that
#    ONNX Runtime serves it at thousands of positions a second on the CPU and a training
#    step of 256 positions takes well under a second, so a generation fits in about 15 minutes.
#  * --sims 32: enough for the network's value to steer the search (the uniform network's
#    search has nothing to go on but the end of the game), half the self-play default so
#    that 256 games a generation fit.
#  * --games 256, --window-min 100000: a generation writes about 75,000 positions; the
#    window holds everything up to 100,000 positions and then grows slowly, so early, weak
#    games leave it. The value target is one payoff per game: a first trial with 128 games
#    a generation and 300 steps fitted the training games' values (validation value loss far
#    above the training one) and drew level with uniform, so this run takes more games and
#    passes over them fewer times.
#  * --steps 300 of 256: about 77,000 positions, one pass over a generation's new data.
#  * --gate-games 200, --anchor-games 200: at most 25 cycles each, stopped early as soon
#    as the interval is clear of 0.25 (a clearly weaker or stronger candidate takes 7 cycles).
#  * --threads 8: the game threads and the trainer's threads; more than the cores that are
#    really free makes PyTorch's training steps many times slower.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/loop-target}"
exec tarnex-zero loop --out "$OUT" --generations 6 --games 256 --sims 32 --blocks 4 --channels 32 \
  --steps 300 --batch-size 256 --window-min 100000 --window-max 300000 \
  --gate-games 200 --anchor-games 200 --in-flight 64 --threads 8 --seed 1
