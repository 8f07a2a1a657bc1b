"""What a computer move of ``tarnex-zero play`` costs: one pick (a cell) and one turn (a whole piece)
of each kind of player from positions of a game in progress, as the play server runs them (the search
of one position, one evaluation at a time); beside it, in the same run, the same network's moves in a
native self-play game (batched evaluations over many games at once is what the game threads do; one
game alone is the comparable case). The network gets one thread and an evaluation cache, as the play server gives it.

    taskset -c 8-14 python bench/bench_play.py [--sims 64] [--network resnet|uniform|default|CHECKPOINT]
"""
from __future__ import annotations

import argparse
import statistics
import time
from dataclasses import replace

import tarnex
from tarnex_zero import networks
from tarnex_zero.arena.games import make_player_evaluator
from tarnex_zero.arena.players import parse_player
from tarnex_zero.arena.settings import ARENA_SEARCH
from tarnex_zero.play import native
from tarnex_zero.web.play import CachedNetwork


def positions(count: int = 6) -> list[list[int]]:
    """Positions at turn starts of a greedy game, spread over its length."""
    picks: list[int] = []
    starts = []
    game = tarnex.Game()
    left = 84
    while not game.over:
        cell = native.search_free_cell("greedy", picks, seed=len(picks))
        game.apply(cell)
        picks.append(cell)
        now = sum(len(game.board.pieces(p)) for p in range(4))
        if now < left and not game.over:
            starts.append(list(picks))
        left = now
    step = max(1, len(starts) // count)
    return starts[::step][:count]


def turn(picks: list[int], choose) -> tuple[float, int]:
    """Seconds and picks of the whole turn of the player to move after ``picks``."""
    game = tarnex.Game.from_picks(picks)
    player = game.current_player
    picks = list(picks)
    pieces = len(game.board.pieces(player))
    t0 = time.perf_counter()
    count = 0
    while not game.over and game.current_player == player and len(game.board.pieces(player)) == pieces:
        cell = choose(picks)
        game.apply(cell)
        picks.append(cell)
        count += 1
    return time.perf_counter() - t0, count


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sims", type=int, default=64)
    parser.add_argument("--network", default="resnet")
    args = parser.parse_args()
    config = replace(ARENA_SEARCH, sims_per_move=args.sims)
    at = positions()
    if args.network in ("resnet", "uniform"):  # a fresh residual network of the default shape
        raw = networks.make_evaluator(args.network, seed=0, host=True, log=lambda line: None, threads=1)
    else:  # a player as the arena names it: a checkpoint, or the package's network (default)
        raw = make_player_evaluator(parse_player(args.network, args.sims), threads=1)
    net = CachedNetwork(raw)  # as the play server serves it
    players = {
        "greedy": lambda picks: native.search_free_cell("greedy", picks, seed=1),
        f"uniform@{args.sims}": lambda picks: native.search_position(picks, config, networks.UniformEvaluator(),
                                                                     seed=1).cell,
        f"{args.network}@{args.sims}": lambda picks: native.search_position(picks, config, net, seed=1).cell,
    }
    print(f"positions at moves {[len(p) for p in at]}; {args.sims} simulations a pick")
    for name, choose in players.items():
        choose(at[0])  # warm up
        per_turn, per_pick = [], []
        for picks in at:
            seconds, count = turn(picks, choose)
            per_turn.append(seconds)
            per_pick.append(seconds / count)
        print(f"{name:>20}: a pick {statistics.median(per_pick) * 1e3:9.2f} ms, a turn "
              f"{statistics.median(per_turn) * 1e3:9.2f} ms (medians over {len(at)} positions)")
    t0 = time.perf_counter()
    game, = native.play_games([raw], seats=[(0, 0, 0, 0)], config=config, game_seed=1, threads=1, in_flight=1)
    seconds = time.perf_counter() - t0
    moves = len(game.history)
    print(f"{'baseline':>20}: {args.network}@{args.sims} in one native self-play game: a pick "
          f"{seconds / moves * 1e3:9.2f} ms ({moves} picks in {seconds:.1f} s)")


if __name__ == "__main__":
    main()
