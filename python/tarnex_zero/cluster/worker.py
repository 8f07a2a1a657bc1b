"""The worker side of a cluster run: play given game indices, hand back the games, write nothing.

:class:`WorkerPlayer` is one game driver (``native`` or ``inproc``, :mod:`tarnex_zero.play`)
for the worker's life, started by the first ``play`` call; every call adds its games to it, so
the games in flight never drain between calls, and a collector thread hands each game that
ends to the call that asked for it.

``play(indices)`` returns, once each of its games has ended, one result per index in the order
given (:mod:`tarnex_zero.play.driver`'s typed results); ``seats`` gives each game its seats (the
network number, or search-free player, of each seat: an arena's games) instead of network 0 in
all four, and ``on_result`` sees each result as soon as its game ends:

* :class:`~tarnex_zero.play.FinishedGame`: what the record writer takes (its ``timing()`` holds
  the game's id and timing), except that the (M, 400) policies travel as :class:`SparsePolicies`
  (the few non-zero fractions, with the search roots; ``dense()`` and ``roots()`` give them back
  exactly);
* :class:`~tarnex_zero.play.FailedGame`: the game raised;
* :class:`~tarnex_zero.play.StoppedGame`: the player was stopped (or its network failed) before
  the game ended.

Several ``play`` calls may run at once from different threads; they share the game threads, so
a worker stays busy while its caller decides what to hand out next. A failing network ends every
game (they come back stopped) and :attr:`WorkerPlayer.network_error` holds the server's one-line
message; the games finished before still come back finished.

Nothing here knows about Ray: the Ray actor in :mod:`.selfplay` is a thin shell around a
player, and the network arrives as a payload (:mod:`tarnex_zero.networks.payload`).
"""
from __future__ import annotations

import dataclasses
import threading
from collections import deque
from typing import Callable, Iterable, Sequence

import numpy as np

from ..base.errors import error_text
from ..inference.figures import NetworkFigures
from ..play.driver import FailedGame, FinishedGame, GameOrder, GameResult, Seat, StoppedGame, make_driver
from ..play.native import game_seed
from ..play.settings import SearchSettings
from ..records import RootStats

__all__ = ["WorkerPlayer", "SparsePolicies", "make_player"]


def make_player(settings, evaluator, *, cpus: int, game_core: int | None = None) -> "WorkerPlayer":
    """The player of a self-play run's settings on a worker of cpus CPUs (native games search on
    --threads or all of them; the module's game threads share game_core)."""
    if settings.transport not in ("native", "inproc"):
        raise ValueError(f"a cluster worker cannot play with the {settings.transport!r} transport")
    return WorkerPlayer(settings.transport, settings.search, evaluator, in_flight=settings.in_flight,
                        threads=settings.threads or cpus, cache_mb=settings.cache_mb, batch_size=settings.batch_size,
                        batch_wait_ms=settings.batch_wait_ms, game_seed=settings.game_seed, game_core=game_core)


class SparsePolicies:
    """An (M, 400) float32 policy array as its non-zero entries: about a tenth of the bytes
    on the wire; ``dense()`` rebuilds the same array. With ``roots`` (a game's
    :class:`records.RootStats`) their priors and values travel the same way, over the root's
    children, and ``roots()`` rebuilds them."""

    __slots__ = ("moves", "rows", "cells", "fractions", "root_values", "root_visits", "priors", "q_values",
                 "full_search")

    def __init__(self, dense: np.ndarray, roots=None):
        dense = np.asarray(dense, dtype=np.float32)
        self.moves = int(dense.shape[0])
        self.rows, self.cells, self.fractions = self._sparse(dense, dense != 0)
        self.root_values = self.root_visits = self.priors = self.q_values = self.full_search = None
        if roots is not None:
            self.root_values, self.root_visits = roots.root_values, roots.root_visits
            self.full_search = roots.full_search
            children = (roots.priors != 0) | np.isfinite(roots.q_values)
            self.priors = self._sparse(roots.priors, children)
            self.q_values = roots.q_values[children]

    @staticmethod
    def _sparse(dense: np.ndarray, mask: np.ndarray):
        rows, cells = np.nonzero(mask)
        return rows.astype(np.int16), cells.astype(np.int16), dense[rows, cells]

    def dense(self) -> np.ndarray:
        return self._dense(self.rows, self.cells, self.fractions, 0.0)

    def _dense(self, rows, cells, values, fill: float) -> np.ndarray:
        out = np.full((self.moves, 400), fill, dtype=np.float32)
        out[rows.astype(np.intp), cells.astype(np.intp)] = values
        return out

    def roots(self):
        """The game's RootStats, or None when they did not travel."""
        if self.priors is None:
            return None

        rows, cells, priors = self.priors
        return RootStats(self.root_values, self.root_visits, self._dense(rows, cells, priors, 0.0),
                         self._dense(rows, cells, self.q_values, np.nan), self.full_search)

    def __getstate__(self):
        return tuple(getattr(self, key) for key in self.__slots__)

    def __setstate__(self, state):
        self.full_search = None  # a state from before the playout cap
        for key, value in zip(self.__slots__, state):
            setattr(self, key, value)


class WorkerPlayer:
    """One game driver for the player's whole life (see the module text)."""

    def __init__(self, transport: str, search: SearchSettings, evaluator, *, in_flight: int, threads: int,
                 cache_mb: float, batch_size: int, batch_wait_ms: float, game_seed: int | None = None,
                 game_core: int | None = None):
        """evaluator: the network, or a list of them (network k answers the seats numbered k)."""
        self.transport, self.search = transport, search
        self.evaluators = list(evaluator) if isinstance(evaluator, (list, tuple)) else [evaluator]
        self.in_flight, self.threads, self.cache_mb = in_flight, threads, cache_mb
        self.batch_size, self.batch_wait_ms, self.game_seed = batch_size, batch_wait_ms, game_seed
        self.game_core = game_core
        self._lock = threading.Lock()
        self._driver = None
        self._collector: threading.Thread | None = None
        # index -> the (chunk, position) of each call waiting for that game, oldest first
        self._waiting: dict[int, deque] = {}
        self._stopped: str | None = None  # stop()'s message
        self._over: str | None = None     # why the driver ended (stopped, or its network failed)

    def play(self, indices: Iterable[int], seats: Sequence[Sequence[Seat]] | None = None,
             on_result: Callable[[GameResult], None] | None = None) -> list[GameResult]:
        indices = [int(i) for i in indices]
        if seats is None:
            seats = [(0, 0, 0, 0)] * len(indices)
        seats = [tuple(row) for row in seats]
        if len(seats) != len(indices):
            raise ValueError("seats must be given for every game")
        chunk = _Chunk(len(indices), on_result)
        orders = [GameOrder(i, row, None if self.game_seed is None else game_seed(self.game_seed, i))
                  for i, row in zip(indices, seats)]
        with self._lock:
            refused = self._stopped or self._over
            if refused is None and indices:
                driver = self._running()
                for position, index in enumerate(indices):
                    self._waiting.setdefault(index, deque()).append((chunk, position))
                try:
                    driver.add(orders)
                except RuntimeError as exc:  # the driver has just stopped: its collector is ending
                    refused = self._stopped or error_text(exc)
                    for index in indices:
                        waiting = self._waiting.get(index)
                        if waiting is not None:
                            waiting = deque(t for t in waiting if t[0] is not chunk)
                            if waiting:
                                self._waiting[index] = waiting
                            else:
                                del self._waiting[index]
        if refused is not None:
            for position, index in enumerate(indices):
                chunk.put(position, StoppedGame(index, refused))
        chunk.wait()
        if chunk.error is not None:
            raise chunk.error
        return chunk.results

    def _running(self):
        """The player's driver, started on first use (the caller holds the lock)."""
        if self._driver is None:
            driver = make_driver(self.transport, self.evaluators, self.search, in_flight=self.in_flight,
                                 threads=self.threads, cache_mb=self.cache_mb, batch_size=self.batch_size,
                                 batch_wait_ms=self.batch_wait_ms, game_core=self.game_core)
            driver.start([], more=True)
            self._driver = driver
            self._collector = threading.Thread(target=self._collect, args=(driver,), name="worker-results",
                                               daemon=True)
            self._collector.start()
        return self._driver

    def _collect(self, driver) -> None:
        """On the collector thread: routes every game that ends to its call until the driver is done,
        then answers the calls still waiting (stopped) and closes the driver."""
        try:
            while not driver.done:
                item = driver.next_result(0.1)
                if item is None:
                    continue
                if isinstance(item, FailedGame) and driver.error is not None:
                    item = StoppedGame(item.index, item.message)
                elif isinstance(item, FinishedGame) and isinstance(item.policies, np.ndarray):
                    # Native games' dense rows travel as their few non-zero entries (the module's
                    # games give theirs as (cell, fraction) pairs already).
                    item = dataclasses.replace(item, policies=SparsePolicies(item.policies, item.roots), roots=None)
                with self._lock:
                    waiting = self._waiting.get(item.index)
                    target = waiting.popleft() if waiting else None
                    if waiting is not None and not waiting:
                        del self._waiting[item.index]
                if target is not None:
                    target[0].put(target[1], item)
        finally:
            with self._lock:
                self._over = self._stopped or driver.stop_message or "the run was stopped"
                left, self._waiting = self._waiting, {}
            for index, targets in left.items():  # games dropped from the queue by the stop
                for chunk, position in targets:
                    chunk.put(position, StoppedGame(index, self._over))
            driver.close()

    @property
    def error(self) -> str | None:
        """The failing network's own one-line message (None while every network answers)."""
        driver = self._driver
        return None if driver is None else driver.error

    @property
    def network_error(self) -> str | None:
        error = self.error
        return None if error is None else f"the inference server failed: {error}"

    def stats(self) -> NetworkFigures:
        """What the player's network did so far."""
        driver = self._driver
        return NetworkFigures() if driver is None else driver.figures()

    def stop(self, message: str = "the run was stopped") -> None:
        """No new game starts, the running ones end stopped, and the driver's threads are joined.
        Safe to call more than once."""
        with self._lock:
            if self._stopped is None:
                self._stopped = message
            driver, collector = self._driver, self._collector
        if driver is not None:
            driver.stop(message)
        if collector is not None and collector is not threading.current_thread():
            collector.join()


class _Chunk:
    """The results of one play call, filled in by the game threads."""

    def __init__(self, size: int, on_result: Callable[[GameResult], None] | None = None):
        self.results: list = [None] * size
        self._on_result = on_result
        self.error: Exception | None = None
        self._left = size
        self._done = threading.Event()
        self._lock = threading.Lock()
        if size == 0:
            self._done.set()

    def put(self, position: int, result: tuple) -> None:
        with self._lock:
            if self.results[position] is not None:
                return
            self.results[position] = result
        try:
            if self._on_result is not None:
                self._on_result(result)
        except Exception as exc:  # raised again by the play call, not on the collector's thread
            self.error = self.error or exc
        finally:
            with self._lock:
                self._left -= 1
                if self._left == 0:
                    self._done.set()

    def wait(self) -> None:
        self._done.wait()


