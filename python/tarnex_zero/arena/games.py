"""Playing the arena's games: a list of games, each with a player number per seat.

:func:`play_games` is the one entry point. Each game is ``(index, seats)``:
``seats[s]`` is the number (a position in ``players``) of the player in seat
``s``. Outcomes come back through ``on_outcome`` as each game finishes, in any
order; ``should_stop`` is asked after every game and between them (every tenth of a second) so
a caller can end early.

Every game is a native game (:mod:`tarnex_zero.play.native`): a searching player's
seats search with its network, ``random`` and ``greedy`` seats play without a search
(the C++ players of runner/src/search_free_players). The random choices of game
``index`` come from a generator seeded with ``(seed, index)``, so a game is the
same whenever and wherever it is played.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Sequence

from .. import networks
from ..base.cpus import default_network_threads
from ..inference.host import NetworkHost
from ..networks import UniformEvaluator
from ..play import native
from ..play.driver import PlayStopped
from ..play.settings import SearchSettings
from .players import ArenaPlayer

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


class PlayerUnusable(ArenaFailed):
    """A player's network cannot be built from its file (damaged, of another kind, or needing a
    library that is not installed): bad input rather than a failure; the text is one line."""


def make_player_evaluator(entrant: ArenaPlayer, threads: int | None = None, host: NetworkHost | None = None):
    """The network of a searching player: the uniform one, or its checkpoint's (ONNX Runtime
    when an ONNX file is there and it is installed, on one thread per run; else PyTorch with
    ``threads`` threads).

    A PyTorch network is built on ``host`` (a new one of its own when None) and evaluates there;
    see :mod:`tarnex_zero.inference.host`. Give every network of a match the same host: the
    inference thread of each network then hands its batches to that one thread, and PyTorch keeps
    one thread pool.
    """
    if entrant.kind == "uniform":
        return networks.make_evaluator("uniform")
    if networks.serves_onnx("auto", entrant.path):
        # The native pipelines run it side by side, one thread each.
        threads = 1
    try:
        return networks.make_evaluator("auto", checkpoint=entrant.path, threads=threads, log=lambda line: None,
                                       host=True if host is None else host)
    except ValueError as exc:
        raise PlayerUnusable(f"player {entrant.label}: {str(exc).splitlines()[0]}") from None


class _StopPlaying(Exception):
    """Raised out of a game's outcome once should_stop says so."""


def play_games(players: Sequence[ArenaPlayer], games: Sequence[tuple[int, Sequence[int]]], *,
               on_outcome: Callable[[GameOutcome], None], should_stop: Callable[[], bool] = lambda: False,
               seed: int = 0, search=None, in_flight: int = 16, threads: int | None = None,
               network_threads: int | None = None) -> None:
    """Plays ``games`` and reports each outcome; raises ArenaFailed when they cannot be played.

    threads: games searching at once (default: the usable cores); network_threads: PyTorch
    threads of the networks (default: as for self-play, ``base.default_network_threads``:
    their threads spin between layers and must leave CPUs to the game threads)."""
    for index, seats in games:
        if len(seats) != PLAYERS or any(not 0 <= s < len(players) for s in seats):
            raise ValueError(f"game {index}: seats must be four player numbers, got {list(seats)}")
    if not games:
        return

    def report(outcome: GameOutcome) -> None:
        on_outcome(outcome)
        if should_stop():
            raise _StopPlaying

    try:
        _play_native(players, [(i, tuple(seats)) for i, seats in games], on_outcome=report, seed=seed,
                     search=search, in_flight=in_flight, threads=threads, network_threads=network_threads,
                     should_stop=should_stop)
    except (_StopPlaying, PlayStopped):
        pass


def _play_native(players, games, *, on_outcome, seed, search, in_flight, threads, network_threads,
                 should_stop=None) -> None:
    base = search if search is not None else SearchSettings()
    if network_threads is None:
        network_threads = default_network_threads()
    by_sims = parts_by_sims(players, games)
    # Every network of the games is built and evaluated on this one thread: one PyTorch thread pool.
    host = NetworkHost("arena-network")
    try:
        _play_parts(native, players, by_sims, base, on_outcome=on_outcome, seed=seed, in_flight=in_flight,
                    threads=threads, network_threads=network_threads, host=host, should_stop=should_stop)
    finally:
        host.close(wait=10.0)


def parts_by_sims(players: Sequence[ArenaPlayer], games) -> dict[int | None, list]:
    """The games by the simulations of their searching players, in playing order: the
    simulations belong to the player, so games whose searching players differ in simulations
    are played in separate runs (games without a searching player make a part of their own,
    sims None). ArenaFailed for a game whose searching players differ."""
    by_sims: dict[int | None, list] = {}
    for index, seats in games:
        sims = {players[s].sims for s in seats if players[s].searches} or {None}
        if len(sims) != 1:
            raise ArenaFailed(f"game {index}: searching players with different simulation counts "
                              f"({sorted(sims)}) cannot share a game")
        by_sims.setdefault(sims.pop(), []).append((index, seats))
    return dict(sorted(by_sims.items(), key=lambda item: -1 if item[0] is None else item[0]))


def part_setup(players: Sequence[ArenaPlayer], part, part_sims: int | None, base: SearchSettings):
    """What a native run needs for one part: the searching player numbers (network k of the run
    is player used[k]'s), each game's seats as network numbers or search-free names, and the
    search settings with the part's simulations."""
    used = sorted({s for _, seats in part for s in seats if players[s].searches})
    slot = {s: k for k, s in enumerate(used)}
    rows = [[slot[s] if players[s].searches else _search_free_seat(native, players[s]) for s in seats]
            for _, seats in part]
    config = base if part_sims is None else SearchSettings(**{**base.as_dict(), "sims_per_move": part_sims})
    return used, rows, config


def outcome_of(game, seats) -> GameOutcome:
    """The outcome of a finished native game whose seats were these player numbers."""
    return GameOutcome(int(game.index), tuple(seats), tuple(float(x) for x in game.payoff),
                       tuple(int(x) for x in game.scores), int(len(game.history)))


def _play_parts(native, players, by_sims, base, *, on_outcome, seed, in_flight, threads, network_threads,
                host, should_stop=None) -> None:
    evaluators: dict[int, object] = {}
    for part_sims, part in by_sims.items():
        used, seat_slots, config = part_setup(players, part, part_sims, base)
        for s in used:
            if s not in evaluators:
                evaluators[s] = make_player_evaluator(players[s], network_threads, host)
        # A part of search-free players only asks no network; the game runner still takes one.
        networks = [evaluators[s] for s in used] or [UniformEvaluator()]
        by_index = {index: seats for index, seats in part}

        def take(game) -> None:
            on_outcome(outcome_of(game, by_index[int(game.index)]))

        try:
            native.play_games(networks, seat_slots, config,
                              indices=[index for index, _ in part], game_seed=seed, threads=threads,
                              in_flight=min(in_flight, len(part)), on_game=take, should_stop=should_stop)
        except (RuntimeError, ValueError) as exc:
            raise ArenaFailed(str(exc).splitlines()[0] if str(exc) else type(exc).__name__) from None


def _search_free_seat(native, entrant: ArenaPlayer) -> str:
    if entrant.kind not in native.SEARCH_FREE_SEATS:
        raise ArenaFailed(f"{entrant.kind} cannot share a game with a searching player")
    return entrant.kind
