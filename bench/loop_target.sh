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
# OUT/strength.png; wall time per stage in OUT/gen-NNNN/timings.json. Run here on
# 10 of the machine's cores (taskset -c 0-9) with no other heavy work on them.
#
# Why these settings (a CPU, no GPU, 90 minutes):
#  * The search picks at each node the child with the largest Q + C * prior, with no
#    visit-count term, so at the root its simulations go down the few children whose
#    (noisy) prior puts them ahead and the value decides between those: what improves
#    play from one generation to the next is mostly the value head. In games of the
#    uniform network the winner is hard to tell until late (in 1,024 such games the
#    player with the most squares down wins 30% of the time at 50-100 squares, 65% at
#    250+), so the value needs many games: with 1,024 a generation the value's validation
#    loss stayed at ln 4 (it fitted the games it saw) and no network got past uniform.
#  * --first-games 6144: generation 1 is played by the uniform network, which needs no
#    network evaluation, so 6,144 games cost about 5 minutes, as much as 1,024 games of
#    a network; they give the first value head six times the outcomes.
#  * The network (2 blocks x 32 channels, about 0.1M weights) has a pooled value head and
#    training-only ownership and score heads (the final board and scores are far more
#    signal per game than one payoff); on the same 1,024 games it reached 0.267 against
#    uniform where the earlier conv value head reached 0.213.
#  * --games 1024 --sims 16: with this selection rule more simulations mostly deepen the
#    same few lines; games (outcomes for the value) matter more.
#  * --window-min 1000000 --window-max 1500000: generation 1 whole, then a slowly
#    growing window in which the uniform games give way to the network's.
#  * --steps 800 of 256: about 0.2 passes over the window a generation.
#  * --no-gate: every candidate plays the next generation's games (a gate that waits for
#    a 95% interval over 0.25 kept the uniform network for six generations, so the
#    data never improved); --gate-games 64 still shows each step against the last one.
#  * --anchor-games 400: enough for an interval of about +-0.045 at a share of 0.3.
#  Started in the background, the loop is stopped with SIGTERM (a background job ignores
#  SIGINT); it loses at most the game or training step in progress either way.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/loop-target}"
exec tarnex-zero loop --out "$OUT" --generations 9 --first-games 6144 --games 1024 --sims 16 \
  --blocks 2 --channels 32 --steps 800 --batch-size 256 --window-min 1000000 --window-max 1500000 \
  --no-gate --gate-games 64 --anchor-games 400 --in-flight 64 --threads 10 --seed 1
