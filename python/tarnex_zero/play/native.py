"""Native games: the tree search on C++ threads, with the interpreter lock released for the whole game.

The games of ``tarnex_zero._native.GameRunner`` never touch Python. They are
shared out over pipelines, each one C++ thread that runs its games as fibers:
an evaluation asks the evaluation cache of its network first and on a miss
writes its planes into the game's float32 slot of the pipeline's exchange for
that network and gives the thread to the next game. Once every game of the
pipeline waits, their requests go out as one batch per network and the games
resume when the replies are there. One ``InferenceServer`` thread per pipeline
and network serves those batches (through the same cache) as for the in-process
transport; a network in the mover's frame with a bare run (ONNX) is served on
the server's frame path, its requests turned and its replies turned back and
checked in C++ (:mod:`tarnex_zero.inference.server`). The uniform network is
answered on the pipeline's thread without a server or a cache (its answer costs
less than a lookup). Finished games come back as NumPy arrays.

A game gives each of the four seats a network: the search for a move evaluates
every position of its tree with the network of the seat to move at the root.
Self-play uses one network for all four seats; :func:`play_games` plays games
with any seat-to-network assignment (an arena's matches).

Pipelines: ``threads`` of them (default: the usable CPUs), sharing ``in_flight``
games; a game's search uses only its own random generator (seeded per game
with ``--game-seed``), so a seeded game plays the same whatever the pipeline
count.
"""
from __future__ import annotations

import sys
import threading
from dataclasses import dataclass
from typing import Callable, Iterable, Sequence

import numpy as np

from .. import _native
from ..base.cpus import usable_cpus
from ..inference.cache import DEFAULT_CACHE_MB, make_cache
from ..inference.figures import NetworkFigures
from ..inference.host import NetworkHost, host_evaluators
from ..inference.server import InferenceServer, checked_replies
from ..networks.features import input_floats, input_format_of
from ..networks.uniform import UniformEvaluator
from ..records import RootStats
from .driver import (DRIVERS, FailedGame, FinishedGame, GameDriver, GameOrder, GameResult, StoppedGame, finished_now,
                     play_all)
from .settings import NATIVE_BATCH_WAIT_MS, SearchSettings

__all__ = ["NativeDriver", "play_games", "game_seed", "SEARCH_FREE_SEATS", "PositionSearch", "search_position",
           "search_free_cell"]

# Seats played without a search (runner/src/search_free_players.hpp): a seat given
# one of these names instead of a network number picks its cells with that player.
SEARCH_FREE_SEATS = ("random", "greedy")
# The generator seed of game index in a run with --game-seed S: game_seed(S, index).
game_seed = _native.game_seed


# While native games run, the interpreter hands its lock on every 0.5 ms instead of every 5 ms. An
# inference server back from the network (which runs without the lock) must take the lock again to
# answer its pipeline, whose games all wait meanwhile, and the other servers and this process's
# driver and record writers hold it in turns. With 2 pipelines on 2 cores, 16 simulations and the
# 2 x 32 network, three paired runs gave int8 self-play 4-14% more games an hour and float 0-3%.
SWITCH_INTERVAL = 0.0005
_switching = threading.Lock()
_switch_users = 0
_switch_before = 0.0


def _quick_switching(on: bool) -> None:
    """Counts a native driver in (on) or out; the first in shortens the switch interval, the last
    out puts back the one it found."""
    global _switch_users, _switch_before
    with _switching:
        if on:
            if _switch_users == 0:
                _switch_before = sys.getswitchinterval()
                sys.setswitchinterval(min(_switch_before, SWITCH_INTERVAL))
            _switch_users += 1
        else:
            _switch_users -= 1
            if _switch_users == 0:
                sys.setswitchinterval(_switch_before)


def _seat(s):
    """A seat of an order: a search-free player's name, or a network number."""
    return s if isinstance(s, str) else int(s)


class NativeDriver(GameDriver):
    """Native games of a set of networks (see the module text and :class:`~.driver.GameDriver`).

    evaluators: one per network number (``evaluate(planes) -> (logits, values)``); search: the
    search settings; in_flight: games at once; threads: pipelines (default: the usable CPUs, at
    most in_flight); cache_mb: the cache budget of the whole driver, split evenly over the networks
    that servers answer (0: no cache; the uniform network, answered on the pipelines, has none); batch_size: largest batch per pipeline and network (default: the pipeline's games).
    Each pipeline has an inference server per network, so an evaluator is called from as many threads
    at once as there are pipelines (ONNX Runtime sessions take concurrent runs; PyTorch networks on a
    ``NetworkHost`` take their turns on its thread).
    """

    def __init__(self, evaluators: Sequence, search: SearchSettings, *, in_flight: int, threads: int | None = None,
                 cache_mb: float = DEFAULT_CACHE_MB, batch_size: int | None = None,
                 batch_wait_ms: float = NATIVE_BATCH_WAIT_MS, game_core: int | None = None):
        del game_core  # native game threads are placed by the C++ runner
        if not evaluators:
            raise ValueError("a native run needs at least one network")
        formats = [input_format_of(ev) for ev in evaluators]
        direct = [_is_uniform(ev) for ev in evaluators]
        # A network the pipelines answer themselves has no cache: its answer costs less than a lookup.
        served = direct.count(False)
        self.caches = [make_cache(0 if d else cache_mb / served, input_floats(f)) for d, f in zip(direct, formats)]
        self._runner = _native.GameRunner(search, self.caches, in_flight, threads or usable_cpus(), direct, formats)
        self.servers = [
            InferenceServer.for_network(self._runner.source(k, p), ev,
                                        batch_size=min(batch_size or in_flight, self._runner.pipeline_games(p)),
                                        batch_wait_ms=batch_wait_ms, cache=self.caches[k])
            for p in range(self._runner.pipelines) for k, ev in enumerate(evaluators) if not direct[k]
        ]
        self._seats: dict[int, tuple] = {}
        self._closed = False
        self._switching = False

    # -- lifecycle -------------------------------------------------------------
    def start(self, orders: Iterable[GameOrder] = (), *, more: bool = False) -> None:
        orders = self._orders(orders)
        if not self._switching:
            self._switching = True
            _quick_switching(True)
        for server in self.servers:
            server.start()
        self._runner.start(orders, more)

    def add(self, orders: Iterable[GameOrder]) -> None:
        self._runner.add(self._orders(orders))

    def end_orders(self) -> None:
        self._runner.end_orders()

    def _orders(self, orders) -> list:
        orders = [(int(i), tuple(_seat(s) for s in seats), seed) for i, seats, seed in orders]
        for index, seats, _ in orders:
            self._seats[index] = seats
        return orders

    def next_result(self, timeout: float = 0.1) -> GameResult | None:
        item = self._runner.next_finished(timeout)
        if item is None:
            return None
        index, ok, stopped, error, history, policies, payoff, scores, seconds, *roots, full = item
        seats = self._seats.pop(index, (0, 0, 0, 0))
        if not ok:
            return StoppedGame(index, error) if stopped else FailedGame(index, error)
        started, finished = finished_now(seconds)
        return FinishedGame(index, history, policies, payoff, scores, seats, seconds, started, finished, 0,
                            RootStats(*roots, full_search=full.astype(bool)))

    @property
    def done(self) -> bool:
        return self._runner.done

    @property
    def stopping(self) -> bool:
        return self._runner.stopping

    @property
    def stop_message(self) -> str:
        return self._runner.stop_message

    def stop(self, message: str) -> None:
        """No new game starts, and every game waiting for a reply ends (stopped)."""
        self._runner.stop(message)

    @property
    def pipelines(self) -> int:
        return self._runner.pipelines

    def close(self) -> None:
        """Stops the games, waits for their pipelines, then stops the servers."""
        self._runner.close()
        if not self._closed:
            self._closed = True
            for server in self.servers:
                server.stop(timeout=10.0)
        if self._switching:
            self._switching = False
            _quick_switching(False)

    # -- figures -------------------------------------------------------------
    @property
    def error(self) -> str | None:
        for server in self.servers:
            if server.error is not None:
                return server.error
        return None

    def figures(self) -> NetworkFigures:
        """Requests (evaluations) and moves as the pipelines count them, cache hits there and by the
        servers, the uniform network's answers there, and the servers' own figures."""
        moves, requests, game_hits, direct = self._runner.counters
        served = NetworkFigures.total(s.figures() for s in self.servers)
        return NetworkFigures(evaluations=requests, network_evaluations=served.network_evaluations + direct,
                              cache_hits=game_hits + served.cache_hits, served=served.served, batches=served.batches,
                              network_seconds=served.network_seconds, moves=moves)


DRIVERS["native"] = NativeDriver


def _is_uniform(evaluator) -> bool:
    """The uniform network, which the pipelines answer themselves."""
    return isinstance(getattr(evaluator, "unwrapped", evaluator), UniformEvaluator)


def play_games(evaluators: Sequence, seats: Sequence[Sequence[int]], config: SearchSettings | None = None, *,
               indices: Sequence[int] | None = None, game_seed: int | None = None, threads: int | None = None,
               in_flight: int | None = None, cache_mb: float = DEFAULT_CACHE_MB, batch_size: int | None = None,
               batch_wait_ms: float = NATIVE_BATCH_WAIT_MS, on_game: Callable[[FinishedGame], None] | None = None,
               timeout: float | None = None, should_stop: Callable[[], bool] | None = None) -> list[FinishedGame]:
    """Plays len(seats) native games and returns them (:class:`~.driver.FinishedGame`), in the order given.

    evaluators: the networks, each an object with ``evaluate(planes) -> (logits, values)``
    (``tarnex_zero.networks`` evaluators); network k has its own batch queue,
    inference thread and cache.
    seats: per game, four network numbers: ``seats[g][p]`` is the network that
    plays seat (player) p of game g. The search for a move evaluates every
    position of its tree with the network of the seat to move at the root.
    A seat may instead be ``"random"`` or ``"greedy"`` (``SEARCH_FREE_SEATS``):
    it plays without a search.
    config: the search settings (default ``SearchSettings()``).
    indices: a number per game (default 0..N-1); game_seed: makes the games
    reproducible (game i's generator is seeded with ``game_seed(game_seed, i)``;
    same seed, networks and settings give the same games); threads: games
    searching at once (default: usable cores); in_flight: games at once
    (default: 2 x threads, at most N); cache_mb: the run's cache budget in MiB,
    split over the networks that servers answer (0: no cache); batch_size: largest batch per network
    (default: in_flight); on_game: called on this thread with each game as it finishes.

    Every PyTorch network not already served from a ``NetworkHost`` is evaluated on one
    thread made for the call, whatever inference thread asks (PyTorch keeps a thread pool
    per calling thread, and pools that together outnumber the CPUs slow every layer down);
    networks built on a host (``networks.make_evaluator(..., host=...)``) stay on it, so
    building them there too leaves one pool in all.

    Raises NetworkFailed when a network fails, RuntimeError when a game fails, TimeoutError
    after ``timeout`` seconds, PlayStopped soon after ``should_stop()`` says so; KeyboardInterrupt
    stops every game first. The threads are
    always joined before the call returns or raises.
    """
    config = config or SearchSettings()
    config.check()
    n = len(seats)
    if n == 0:
        return []
    indices = list(range(n)) if indices is None else [int(i) for i in indices]
    if len(indices) != n or len(set(indices)) != n:
        raise ValueError("indices must be one distinct number per game")
    for g, row in enumerate(seats):
        if len(row) != 4 or any(s not in SEARCH_FREE_SEATS if isinstance(s, str) else not 0 <= int(s) < len(evaluators)
                                for s in row):
            raise ValueError(f"game {g}: seats must be four network numbers in 0..{len(evaluators) - 1}")
    threads = threads or usable_cpus()
    in_flight = min(in_flight or 2 * threads, n)
    orders = [GameOrder(indices[g], tuple(_seat(s) for s in seats[g]),
                        None if game_seed is None else _native.game_seed(game_seed, indices[g])) for g in range(n)]
    host = NetworkHost("play-games-network")
    try:
        driver = NativeDriver(host_evaluators(evaluators, host), config, in_flight=in_flight, threads=threads,
                              cache_mb=cache_mb, batch_size=batch_size, batch_wait_ms=batch_wait_ms)
        return play_all(driver, orders, on_game=on_game, timeout=timeout, should_stop=should_stop)
    finally:
        host.close(wait=10.0)


# --- one position ------------------------------------------------------------------


@dataclass(frozen=True)
class PositionSearch:
    """The search of one position: the cell it plays, the network's value for the mover at the
    root, the root's visits, and per root child its cell, prior (before noise), visits and mean
    value for the mover (NaN without a visit), in the root's order."""

    cell: int
    value: float
    root_visits: int
    cells: np.ndarray
    priors: np.ndarray
    visits: np.ndarray
    q_values: np.ndarray


def search_position(picks: Sequence[int], config: SearchSettings, evaluator, *, noise: bool | None = None,
                    seed: int | None = None, pieces: Sequence[int] = ()) -> PositionSearch:
    """The search of the native games for the player to move after ``picks`` (cells from the start),
    as move ``len(picks) + 1`` of a game (so the move is sampled while the game's first
    ``config.sample_moves`` moves last). ``evaluator``: a network (``evaluate(planes)``), asked on
    this thread one position at a time; noise: the root's noise as ``config`` gives it (the
    default: Dirichlet noise when its exploration fraction is above 0, and then a Gumbel root's noise
    in the sampling phase), or none. ``pieces``: empty, or per pick -1 or the position (in the mover's
    remaining pieces) of the piece that ended its turn there, for a whole piece laid that also begins
    a bigger one. ValueError for a position that is over or cannot be reached."""
    config.check()
    if noise is None:
        noise = config.exploration_fraction > 0
    def evaluate(requests, players=None):
        # The checks of every reply a search takes (the inference servers' own).
        replies = evaluator.evaluate(requests) if players is None else evaluator.evaluate(requests, players)
        return checked_replies(replies, len(requests), evaluator)

    found = _native.search_position([int(c) for c in picks], config, evaluate, bool(noise), seed,
                                    input_format_of(evaluator), [int(p) for p in pieces])
    cell, value, visits, cells, priors, child_visits, q_values = found
    return PositionSearch(int(cell), float(value), int(visits), cells, priors, child_visits, q_values)


def search_free_cell(name: str, picks: Sequence[int], seed: int | None = None, pieces: Sequence[int] = ()) -> int:
    """The next pick of ``random`` or ``greedy`` after ``picks`` (``pieces`` as for search_position);
    ValueError for a position that is over or cannot be reached."""
    if name not in SEARCH_FREE_SEATS:
        raise ValueError(f"{name!r} is not one of the players without a search {SEARCH_FREE_SEATS}")
    return int(_native.search_free_cell(name, [int(c) for c in picks], seed, [int(p) for p in pieces]))
