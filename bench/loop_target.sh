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
# 7 of the machine's 8 cores (taskset -c 0-6) with no other heavy work on them.
#
# Why these settings (a CPU, no GPU, 90 minutes):
#  * --first-play parent: with an unvisited child valued at 0 (a loss) and nearly flat priors, a
#    search keeps to the first child it tried, so 16 simulations compare two or three children
#    (those the root noise lifts) and the value decides almost nothing: a loop run that way
#    stayed within noise of uniform for four generations. Valued at the mean of its visited
#    siblings, a child is tried again only while it looks better than they do, and the same
#    simulations compare about ten: the generation-2 network of such a run, which was at 0.250
#    against uniform with first play at 0, reached 0.449 [0.362, 0.536] with first play at the
#    parent's value (both players searching alike).
#  * --policy-target improved: the visit fractions of a 16-simulation search say little more
#    than where the root noise went; the improved policy (training.improved_policies) carries
#    what the value found about each child the search visited, so the policy learns from it.
#  * In games of the uniform network the winner is hard to tell until late (in 1,024 such games
#    the player with the most squares down wins 30% of the time at 50-100 squares, 65% at 250+),
#    so the value needs many games: --first-games 6144 (generation 1 is played by the uniform
#    network, which needs no network evaluation: about 5 minutes on 7 cores, as much as 1,024
#    games of a network) gives the first value head six times the outcomes.
#  * The network (2 blocks x 32 channels, about 0.1M weights) has a pooled value head and
#    training-only ownership and score heads (the final board and scores are far more signal
#    per game than one payoff).
#  * --games 1024 --sims 16: games (outcomes for the value, positions for the policy) matter
#    more here than deeper searches of the same few children.
#  * --window-min 600000 --window-max 900000: generation 1 trains on half of its 1.8 million
#    positions; from generation 2 the window is mostly the networks' own games, whose improved
#    targets carry a value (the uniform network's do not: its values are all equal, so there
#    the improved policy is its flat prior), and by generation 4 it holds only theirs.
#  * --steps 1000 of 256: about a quarter of a pass over the window a generation.
#  * --no-gate: every candidate plays the next generation's games (a gate that waits for a 95%
#    interval over 0.25 kept the uniform network for six generations, so the data never
#    improved); --gate-games 32 still shows each step against the last one.
#  * --anchor-games 400: enough for an interval of about +-0.045 at a share of 0.3.
#  Started in the background, the loop is stopped with SIGTERM (a background job ignores
#  SIGINT); it loses at most the game or training step in progress either way.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/loop-target}"
exec tarnex-zero loop --out "$OUT" --generations 9 --first-games 6144 --games 1024 --sims 16 \
  --blocks 2 --channels 32 --steps 1000 --batch-size 256 --window-min 600000 --window-max 900000 \
  --policy-target improved --first-play parent --no-gate --gate-games 32 --anchor-games 400 --in-flight 64 --threads 7 --seed 1
