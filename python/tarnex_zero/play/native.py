"""Native games: the tree search on C++ threads, with the interpreter lock released for the whole game.

Each game runs on a C++ thread of ``tarnex_zero._native.GameRunner`` and never
touches Python: an evaluation asks the evaluation cache of its network first
and on a miss writes its planes straight into its float32 slot of that
network's batch exchange, where it waits. One ``InferenceServer`` thread per
network serves the batches (through the same cache) exactly as for the
in-process transport. Finished games come back as NumPy arrays.

A game gives each of the four seats a network: the search for a move evaluates
every position of its tree with the network of the seat to move at the root.
Self-play uses one network for all four seats; :func:`play_games` plays games
with any seat-to-network assignment (an arena's matches).

Game threads: every game in flight has a thread of its own and plays one game
at a time, so a game's search stays on one thread (its random generator is
that thread's, seeded per game with ``--game-seed``); at most ``threads`` of
them search at the same moment, the others wait for a reply or for a turn.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable, Iterable, Sequence

import numpy as np

from .. import _native
from ..base.cpus import usable_cpus
from ..inference.cache import DEFAULT_CACHE_MB, make_cache
from ..inference.host import NetworkHost, host_evaluators
from ..inference.server import InferenceServer
from ..records import RootStats
from .settings import NATIVE_BATCH_WAIT_MS, SearchSettings

__all__ = ["NativeGame", "NativeRun", "play_games", "game_seed", "NetworkFailed", "SEARCH_FREE_SEATS"]

# Seats played without a search (runner/src/search_free_players.hpp): a seat given
# one of these names instead of a network number picks its cells with that player.
SEARCH_FREE_SEATS = ("random", "greedy")
# The generator seed of game index in a run with --game-seed S: game_seed(S, index).
game_seed = _native.game_seed


def _seat(s):
    """A seat of an order: a search-free player's name, or a network number."""
    return s if isinstance(s, str) else int(s)


class NetworkFailed(RuntimeError):
    """An inference server failed; every game of the run was stopped."""




@dataclass
class NativeGame:
    """One finished game.

    history (M, 2) int32 (player, cell) per move; policies (M, 400) float32, the
    root's visit fractions per move (0 off the root's children); payoff (4,)
    float32 and scores (4,) int32 by player number; seats: the network of each
    seat; seconds: the game's wall time.
    """

    index: int
    history: np.ndarray
    policies: np.ndarray
    payoff: np.ndarray
    scores: np.ndarray
    seats: tuple[int | str, int | str, int | str, int | str]
    seconds: float
    roots: RootStats | None = None


@dataclass
class StoppedGame:
    """A game that did not finish: failed (its own error) or stopped with the run."""

    index: int
    stopped: bool
    error: str


class NativeRun:
    """One set of networks serving native games; use as a context manager.

    evaluators: one per network slot (``evaluate(planes) -> (logits, values)``);
    config: the search settings; in_flight: games at once; threads: games
    searching at once; cache_mb: the cache budget of the whole run, split
    evenly over the networks (0: no cache).
    """

    def __init__(self, evaluators: Sequence, config: SearchSettings, *, in_flight: int, threads: int,
                 cache_mb: float = DEFAULT_CACHE_MB, batch_size: int | None = None,
                 batch_wait_ms: float = NATIVE_BATCH_WAIT_MS):
        if not evaluators:
            raise ValueError("a native run needs at least one network")
        self.caches = [make_cache(cache_mb / len(evaluators)) for _ in evaluators]
        self.runner = _native.GameRunner(config, self.caches, in_flight, threads)
        self.servers = [
            InferenceServer(self.runner.source(k), ev, max_batch=batch_size or in_flight,
                            gather_timeout=batch_wait_ms / 1000.0, cache=self.caches[k])
            for k, ev in enumerate(evaluators)
        ]
        self._seats: dict[int, tuple[int, int, int, int]] = {}
        self._started = False

    # -- lifecycle -------------------------------------------------------------
    def start(self, orders: Iterable[tuple[int, Sequence[int], int | None]], *, more: bool = False) -> None:
        """orders: (index, seats (network of seat 0..3), seed or None) per game, played in order.

        more: the run takes further games with :meth:`add` while it plays (its game threads wait
        for them) and is done only after :meth:`end_orders`; without it, these games are the run."""
        orders = self._orders(orders)
        for server in self.servers:
            server.start()
        self._started = True
        self.runner.start(orders, more)

    def add(self, orders: Iterable[tuple[int, Sequence[int], int | None]]) -> None:
        """Appends games (as :meth:`start` takes them) to a run started with ``more=True``, behind
        the games still waiting. RuntimeError, adding nothing, after :meth:`end_orders` and once
        the run is stopped or closed."""
        self.runner.add(self._orders(orders))

    def end_orders(self) -> None:
        """No game will be added: the run is done once the games it holds are."""
        self.runner.end_orders()

    def _orders(self, orders) -> list:
        orders = [(int(i), tuple(_seat(s) for s in seats), seed) for i, seats, seed in orders]
        for index, seats, _ in orders:
            self._seats[index] = seats
        return orders

    def next_result(self, timeout: float = 0.1) -> NativeGame | StoppedGame | None:
        """The next game that ended (waiting up to timeout seconds), or None."""
        item = self.runner.next_finished(timeout)
        if item is None:
            return None
        index, ok, stopped, error, history, policies, payoff, scores, seconds, *roots = item
        seats = self._seats.pop(index, (0, 0, 0, 0))
        if not ok:
            return StoppedGame(index, stopped, error)
        return NativeGame(index, history, policies, payoff, scores, seats, seconds, RootStats(*roots))

    @property
    def done(self) -> bool:
        return self.runner.done

    def stop(self, message: str) -> None:
        """No new game starts, and every game waiting for a reply ends (stopped)."""
        self.runner.stop(message)

    def close(self) -> None:
        """Stops the games, waits for their threads, then stops the servers."""
        self.runner.close()
        for server in self.servers:
            server.stop(timeout=10.0)

    def __enter__(self) -> "NativeRun":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- figures -------------------------------------------------------------
    @property
    def error(self) -> str | None:
        for server in self.servers:
            if server.error is not None:
                return server.error
        return None

    def figures(self) -> dict:
        """moves (played so far), evaluations (requests), network_evaluations, cache_hits (answered by a
        cache, on the game threads or by a server), served (requests that reached a server), batches,
        network_seconds."""
        moves, requests, game_hits = self.runner.counters
        return {
            "moves": moves,
            "evaluations": requests,
            "network_evaluations": sum(s.network_evaluations for s in self.servers),
            "cache_hits": game_hits + sum(s.cache_hits for s in self.servers),
            "served": sum(s.evaluations for s in self.servers),
            "batches": sum(s.batches for s in self.servers),
            "network_seconds": sum(s.network_seconds for s in self.servers),
        }


def play_games(evaluators: Sequence, seats: Sequence[Sequence[int]], config: SearchSettings | None = None, *,
               indices: Sequence[int] | None = None, game_seed: int | None = None, threads: int | None = None,
               in_flight: int | None = None, cache_mb: float = DEFAULT_CACHE_MB, batch_size: int | None = None,
               batch_wait_ms: float = NATIVE_BATCH_WAIT_MS, on_game: Callable[[NativeGame], None] | None = None,
               timeout: float | None = None) -> list[NativeGame]:
    """Plays len(seats) native games and returns their records, in the order given.

    evaluators: the networks, each an object with ``evaluate(planes) -> (logits, values)``
    (``tarnex_zero.networks`` evaluators); network k has its own batch queue,
    inference thread and cache.
    seats: per game, four network numbers: ``seats[g][p]`` is the network that
    plays seat (player) p of game g. The search for a move evaluates every
    position of its tree with the network of the seat to move at the root.
    A seat may instead be ``"random"`` or ``"greedy"`` (``SEARCH_FREE_SEATS``):
    it plays without a search (see ``tarnex_zero.arena_players``).
    config: the search settings (default ``SearchSettings()``).
    indices: a number per game (default 0..N-1); game_seed: makes the games
    reproducible (game i's generator is seeded with ``_native.game_seed(game_seed, i)``;
    same seed, networks and settings give the same games); threads: games
    searching at once (default: usable cores); in_flight: games at once
    (default: 2 x threads, at most N); cache_mb: the run's cache budget in MiB,
    split over the networks (0: no cache); batch_size: largest batch per network
    (default: in_flight); on_game: called on this thread with each game as it finishes.

    Every PyTorch network not already served from a ``network_host.NetworkHost``
    is evaluated on one thread made for the call, whatever inference thread asks
    (PyTorch keeps a thread pool per calling thread, and pools that together
    outnumber the CPUs slow every layer down); networks built on a host with
    ``network_host.hosted_evaluator`` stay on it, so building them there too
    leaves one pool in all.

    Returns a list of :class:`NativeGame` (index, history, policies, payoff,
    scores, seats, seconds) in the order of ``seats``. Raises NetworkFailed
    when a network fails, RuntimeError when a game fails, TimeoutError after
    ``timeout`` seconds; KeyboardInterrupt stops every game first. The threads
    are always joined before the call returns or raises.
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
    orders = [(indices[g], tuple(_seat(s) for s in seats[g]),
               None if game_seed is None else _native.game_seed(game_seed, indices[g])) for g in range(n)]
    host = NetworkHost("play-games-network")
    try:
        return _play(host_evaluators(evaluators, host), config, orders, indices, threads=threads,
                     in_flight=in_flight, cache_mb=cache_mb, batch_size=batch_size, batch_wait_ms=batch_wait_ms,
                     on_game=on_game, timeout=timeout)
    finally:
        host.close(wait=10.0)


def _play(evaluators, config, orders, indices, *, threads, in_flight, cache_mb, batch_size, batch_wait_ms,
          on_game, timeout) -> list[NativeGame]:
    n = len(orders)
    results: dict[int, NativeGame] = {}
    deadline = None if timeout is None else time.monotonic() + timeout
    with NativeRun(evaluators, config, in_flight=in_flight, threads=threads, cache_mb=cache_mb,
                   batch_size=batch_size, batch_wait_ms=batch_wait_ms) as run:
        try:
            run.start(orders)
            while not run.done:
                if deadline is not None and time.monotonic() > deadline:
                    run.stop("the games ran out of time")
                    raise TimeoutError(f"play_games: {n - len(results)} of {n} games unfinished after {timeout} s")
                item = run.next_result(0.1)
                if item is None:
                    continue
                if isinstance(item, StoppedGame):
                    error = run.error
                    if error is not None:
                        raise NetworkFailed(f"a network failed: {error}")
                    raise RuntimeError(f"game {item.index} failed: {item.error}")
                results[item.index] = item
                if on_game is not None:
                    on_game(item)
            if run.error is not None:
                raise NetworkFailed(f"a network failed: {run.error}")
        except BaseException:
            run.stop("play_games was interrupted")
            raise
    return [results[i] for i in indices]
