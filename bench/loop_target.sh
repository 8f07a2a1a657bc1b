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
# Why these settings (a 15-core CPU shared with other work, no GPU, 90 minutes):
#  * --blocks 2 --channels 32 (about 0.1M weights): on this machine, busy with other jobs,
#    a training step of 256 positions took 4 s with the default 4 blocks and 1.5 s with
#    2; the network only has to tell good positions from bad ones better than nothing.
#  * --games 1024 --sims 16: the value target is one payoff per game, and a first trial
#    with 256 games a generation fitted the training games' payoffs within one pass
#    (validation value loss 2.2 against 0.3 in training) and drew level with uniform;
#    many cheap games matter more than deep searches at this size. 16 simulations are
#    enough for the value to choose among the searched children.
#  * --window-min 300000 --window-max 600000: about one generation's positions in full,
#    then a slowly growing window so the first, uniform-search games leave it.
#  * --steps 250 of 256: about 64,000 positions, a fifth of a pass over the window, so the
#    value is not fitted game by game.
#  * --gate-games 200, --anchor-games 200: at most 25 cycles each, stopped early as soon
#    as the interval is clear of 0.25 (a clearly weaker or stronger candidate takes 7 cycles).
#  * --threads 8: the game threads and the trainer's threads; more than the cores that are
#    really free makes PyTorch's training steps many times slower.
#  Started in the background, the loop is stopped with SIGTERM (a background job ignores
#  SIGINT); it loses at most the game or training step in progress either way.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/loop-target}"
exec tarnex-zero loop --out "$OUT" --generations 6 --games 1024 --sims 16 --blocks 2 --channels 32 \
  --steps 250 --batch-size 256 --window-min 300000 --window-max 600000 \
  --gate-games 200 --anchor-games 200 --in-flight 64 --threads 8 --seed 1
