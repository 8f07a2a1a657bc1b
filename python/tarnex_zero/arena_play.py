"""Playing the arena's games: a list of games, each with a player number per seat.

:func:`play_games` is the one entry point. Each game is ``(index, seats)``:
``seats[s]`` is the number (a position in ``players``) of the player in seat
``s``. Outcomes come back through ``on_outcome`` as each game finishes, in any
order; ``should_stop`` is polled between games so a caller can end early.

Games whose seats are all search-free (``random``, ``greedy``) are played here
in Python over ``tarnex``. The random choices of game ``index`` come from a
generator seeded with ``(seed, index)``, so a game is the same whenever and
wherever it is played.
"""
from __future__ import annotations

import random as _random
from dataclasses import dataclass
from typing import Callable, Sequence

from .arena_players import PlayerError, PlayerSpec, play_turn

PLAYERS = 4


@dataclass(frozen=True)
class GameOutcome:
    index: int
    seats: tuple[int, int, int, int]  # the player number in each seat
    payoff: tuple[float, float, float, float]  # by seat
    scores: tuple[int, int, int, int]  # by seat
    moves: int

    def as_dict(self) -> dict:
        return {"index": self.index, "seats": list(self.seats), "payoff": list(self.payoff),
                "scores": list(self.scores), "moves": self.moves}

    @staticmethod
    def from_dict(data: dict) -> "GameOutcome":
        seats, payoff, scores = tuple(data["seats"]), tuple(data["payoff"]), tuple(data["scores"])
        if len(seats) != PLAYERS or len(payoff) != PLAYERS or len(scores) != PLAYERS:
            raise ValueError("a game outcome needs four seats, payoffs and scores")
        return GameOutcome(int(data["index"]), tuple(int(s) for s in seats), tuple(float(p) for p in payoff),
                           tuple(int(s) for s in scores), int(data["moves"]))


class ArenaFailed(RuntimeError):
    """The games could not be played (a network or a game failed); the text is one line."""


def game_rng(seed: int, index: int) -> _random.Random:
    return _random.Random(f"arena/{seed}/{index}")


def play_search_free(players: Sequence[PlayerSpec], seats: Sequence[int], index: int, seed: int) -> GameOutcome:
    """One game between search-free players, in Python."""
    import tarnex

    rng = game_rng(seed, index)
    game = tarnex.Game()
    moves = 0
    while not game.over:
        moves += play_turn(players[seats[game.current_player]].kind, game, rng)
    return GameOutcome(index, tuple(seats), tuple(float(p) for p in game.payoff()),
                       tuple(int(s) for s in game.score()), moves)


def play_games(players: Sequence[PlayerSpec], games: Sequence[tuple[int, Sequence[int]]], *,
               on_outcome: Callable[[GameOutcome], None], should_stop: Callable[[], bool] = lambda: False,
               seed: int = 0, search=None, in_flight: int = 16) -> None:
    """Plays ``games`` and reports each outcome; raises ArenaFailed when they cannot be played."""
    for index, seats in games:
        if len(seats) != PLAYERS or any(not 0 <= s < len(players) for s in seats):
            raise ValueError(f"game {index}: seats must be four player numbers, got {list(seats)}")
    searching = [g for g in games if any(players[s].searches for s in g[1])]
    if searching:
        names = sorted({players[s].label for _, seats in searching for s in seats if players[s].searches})
        raise ArenaFailed(f"players with a search ({', '.join(names)}) need the native per-seat games, "
                          "which this build does not have")
    for index, seats in games:
        if should_stop():
            return
        try:
            outcome = play_search_free(players, seats, index, seed)
        except PlayerError as exc:
            raise ArenaFailed(f"game {index}: {exc}") from None
        on_outcome(outcome)
