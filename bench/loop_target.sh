#!/usr/bin/env bash
# The loop run behind the strength target: within 90 minutes of wall time on at most 8 cores, a
# network whose 1-vs-3 share at 16 simulations has its 95% interval above 0.25 against greedy
# (400 games) and is at least 0.60 against the uniform network at the same simulations.
#
#   bash bench/loop_target.sh [OUT]      (default OUT: runs/loop-target)
#
# The loop resumes, so the run may be spread over several sessions: run the same
# command again and it continues where it stopped. Needs the package with its
# training extras (pip install ".[train]"). Progress: OUT/loop.log, OUT/loop.json,
# OUT/strength.png; wall time per stage in OUT/gen-NNNN/timings.json. Run here on
# 8 of the machine's cores (taskset -c 0-7) with no other heavy work on them.
#
# Why these settings (a CPU, no GPU, 90 minutes):
#  * --teacher greedy: without it, five generations of self-play from the uniform network stayed
#    far below greedy (0.08 -> 0.17 against it). In a placement game with this many moves a plain
#    heuristic is hard to find by search and learning from nothing; given its knowledge, the learner
#    starts where it is. Generation 1's games are greedy's in every seat: no network, so 3,200 of
#    them cost about 3 minutes (writing the records is most of it), and their one-hot policy
#    targets (greedy's chosen cells) and outcomes train the first network to play like greedy and
#    to value its positions. From generation 2 the network plays its own games with a search,
#    which is where it can get past its teacher.
#  * --first-steps 2000: the first network starts from nothing and imitates 1M positions; the later
#    ones go on from it with --steps 1000 each (about a quarter of a pass over the window).
#  * --first-play parent: with an unvisited child valued at 0 (a loss) and nearly flat priors, a
#    search keeps to the first child it tried, so 16 simulations compare two or three children
#    and the value decides almost nothing; valued at the mean of its visited siblings, a child is
#    tried again only while it looks better than they do, and the same simulations compare about ten.
#  * --policy-target improved: the visit fractions of a 16-simulation search say little more
#    than where the root noise went; the improved policy (training.improved_policies) carries
#    what the value found about each child the search visited (a teacher's moves keep their one-hot
#    targets).
#  * The network (2 blocks x 32 channels, about 0.36M weights with its heads) has a pooled value
#    head and training-only ownership and score heads. Network evaluation is nearly all of a
#    self-play generation's time here (ONNX Runtime, batches of about 45 with 64 games in flight):
#    a larger network buys fewer games and generations.
#  * --games 768 --sims 16: about 7 minutes of self-play a generation, so that four generations
#    (the teacher's and three of the network's own) fit with their training and anchors.
#  * --window-min 600000 --window-max 1000000: generation 1 trains on all of greedy's 1M positions;
#    from generation 2 the newest network games push the oldest teacher games out.
#  * --no-gate: every candidate plays the next generation's games; --gate-games 64 still plays
#    each candidate against the last one (a link between generations in the ladder).
#  * --anchor-games 400: every game of both anchor matches is played and looked at once (no
#    early stop), an interval of about +-0.035: enough to tell one generation from the next.
#  * Self-play and the arena's matches take their defaults: a pipeline a core with 16 games each
#    (8 x 16 = 128 games at once on 8 cores). A pipeline's game thread and its network's thread take
#    turns, so a pipeline keeps its core busy only while it has enough games to batch: --threads 6
#    --in-flight 64 (about ten games a pipeline) kept 45% of the 8 cores busy, 8 x 16 keeps 92%.
#  * --train-threads 6 on 8 cores: PyTorch's pool waits for its slowest thread at every layer, so
#    that one thread without a core slows every step: with 8 threads on 8 cores of a busy machine
#    the first generation's training ran at 2 s a step, 0.3-0.4 s with fewer. (Self-play's pipelines
#    share cores at little cost: they take every core, and the anchors play beside them.)
#  Started in the background, the loop is stopped with SIGTERM (a background job ignores
#  SIGINT); it loses at most the game or training step in progress either way.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="${1:-runs/loop-target}"
exec tarnex-zero loop --out "$OUT" --generations 4 --teacher greedy --first-games 3200 --first-steps 2000 \
  --games 768 --sims 16 --blocks 2 --channels 32 --steps 1000 --batch-size 256 --window-min 600000 \
  --window-max 1000000 --policy-target improved --first-play parent --no-gate --gate-games 64 --anchor-games 400 \
  --train-threads 6 --seed 1
