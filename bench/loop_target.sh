#!/usr/bin/env bash
# The loop run behind the strength target: within 90 minutes of wall time on at most 8 cores, a
# network whose 1-vs-3 share at 16 simulations has its 95% interval above 0.25 against greedy
# (400 games) and is at least 0.65 against the uniform network at the same simulations.
#
#   bash bench/loop_target.sh [OUT]      (default OUT: runs/loop-target)
#
# The loop resumes, so the run may be spread over several sessions: run the same
# command again and it continues where it stopped. Needs the package with its
# training extras (pip install ".[train]"). Progress: OUT/loop.log, OUT/loop.json,
# OUT/strength.png; wall time per stage in OUT/gen-NNNN/timings.json. Run here on
# 8 of the machine's cores (taskset -c 0-7).
#
# Why these settings (a CPU, no GPU, 90 minutes):
#  * --input-format 2: the network sees the piece in progress, every player's corners and pieces
#    left and the cells the mover may not cover, besides the five planes.
#  * --policy-head conv --global-pool: a logit a cell from 1x1 convolutions with a bias pooled over
#    the board (instead of a dense 800 -> 400 layer that held 88% of the weights), and a residual
#    block that adds a bias pooled over the board to its channels. Generation 1 alone, same games
#    and steps: format 1 dense 0.145, format 2 dense 0.155, format 2 conv 0.206 against greedy.
#  * --teacher greedy: generation 1's games are greedy's in every seat (3,200 of them take 20 s):
#    their one-hot targets (greedy's chosen cells) and outcomes train the first network to play like
#    greedy and to value its positions; from generation 2 the network plays its own games with a
#    search, which is where it gets past its teacher. (--teacher-target placement, the cells of
#    greedy's whole piece as the target, starts higher still: 0.253 against 0.187 at generation 1.)
#  * --first-steps 2000: the first network starts from nothing and imitates 1M positions; the later
#    ones go on from it with --steps 1000 each (about a quarter of a pass over the window).
#  * --first-play parent: with an unvisited child valued at 0 (a loss) and nearly flat priors, a
#    search keeps to the first child it tried, so 16 simulations compare two or three children;
#    valued at the mean of its visited siblings, a child is tried again only while it looks better.
#  * --policy-target improved: the visit fractions of a 16-simulation search say little more than
#    where the root noise went; the improved policy carries what the value found about each child.
#  * --games 768 --sims 16: about 4.5 minutes a generation on 8 cores with its training and anchors,
#    so that 18 generations fit in 90 minutes.
#  * --window-min 600000 --window-max 1000000: generation 1 trains on all of greedy's 1M positions;
#    from generation 2 the newest network games push the oldest teacher games out.
#  * --no-gate --gate-games 32, --anchor-games 100: every candidate plays the next generation's
#    games; the small matches only follow the run (an interval of about +-0.07). The network to
#    ship is measured afterwards with 400-game matches (tarnex-zero arena ... --no-early-stop).
#  * --threads 7 --in-flight 112 --train-threads 7: the run that made the shipped network was
#    played with these on 8 cores of a machine shared with other work.
#  Started in the background, the loop is stopped with SIGTERM (a background job ignores
#  SIGINT); it loses at most the game or training step in progress either way.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/loop-target}"
exec tarnex-zero loop --out "$OUT" --generations 18 --teacher greedy --first-games 3200 --first-steps 2000 \
  --games 768 --sims 16 --blocks 2 --channels 32 --input-format 2 --policy-head conv --global-pool --teacher-target placement --steps 1000 \
  --batch-size 256 --window-min 600000 --window-max 1000000 --policy-target improved --first-play parent --no-gate \
  --gate-games 32 --anchor-games 100 --threads 7 --in-flight 112 --train-threads 7 --seed 1
