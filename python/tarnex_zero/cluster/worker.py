"""The worker side of a cluster run: play given game indices, hand back the games, write nothing.

Two players with the same calls, one per transport:

* :class:`NativePlayer` (``native``): one native run for the worker's life
  (``tarnex_zero.native.NativeRun``: C++ game threads, the batched network on
  an inference thread, the evaluation cache); each ``play`` call adds its games
  to that run, so the games in flight never drain between calls.
* :class:`GamePlayer` (``inproc``): one batched network and a fixed set of
  Python game threads (``in_flight`` games at once) fed from a queue.

``play(indices)`` returns, once each of its games has ended, one result per
index in the order given:

* ``("done", index, history, policies, payoff, metadata)``: what
  ``records.write_record`` takes (``metadata`` holds the game's id and timing),
  except that a native game's (M, 400) policies travel as :class:`SparsePolicies`
  (its few non-zero fractions; ``dense()`` gives the array back exactly);
* ``("failed", index, message)``: the game raised;
* ``("stopped", index, message)``: the player was stopped before the game ended.

Several ``play`` calls may run at once from different threads; they share the
game threads, so a worker stays busy while its caller decides what to hand out
next. A failing network closes the transport (every waiting game wakes, its
game comes back "stopped") and :attr:`GamePlayer.network_error` holds the
server's one-line message; the games finished before still come back "done".

Nothing here knows about Ray: the Ray actor in ``cluster.py`` is a thin shell
around a player, and the network arrives as a :func:`network_payload`
(plain arrays, built once on the driver) turned back into an evaluator by
:func:`evaluator_from_payload`.
"""
from __future__ import annotations

import datetime as _dt
import os
import queue
import threading
from collections import deque
from typing import Any, Iterable

import numpy as np

from ..base.errors import error_text
from ..inference.cache import make_cache
from ..inference.server import InferenceServer
from ..inference.transport import Transport
from ..play import native
from ..play.module import play_game
from ..play.settings import SearchSettings
from ..records import RootStats

__all__ = ["GamePlayer", "NativePlayer", "SparsePolicies", "make_player"]

_COUNTS = ("evaluations", "network_evaluations", "cache_hits", "batches", "network_seconds")


def make_player(settings, evaluator, *, cpus: int, game_core: int | None = None, concurrent_calls: int = 1):
    """The player for settings.transport ("native" or "inproc") with cpus CPUs; concurrent_calls:
    how many play calls may run at once (both players serve them all from one network and one
    cache of settings.cache_mb)."""
    if settings.transport == "native":
        return NativePlayer(settings.search, evaluator, in_flight=settings.in_flight,
                            threads=settings.threads or cpus, cache_mb=settings.cache_mb,
                            batch_size=settings.batch_size, batch_wait_ms=settings.batch_wait_ms,
                            game_seed=settings.game_seed)
    if settings.transport == "inproc":
        return GamePlayer(settings.search, evaluator, in_flight=settings.in_flight, batch_size=settings.batch_size,
                          batch_wait_ms=settings.batch_wait_ms, game_core=game_core, cache_mb=settings.cache_mb)
    raise ValueError(f"a cluster worker cannot play with the {settings.transport!r} transport")


class SparsePolicies:
    """An (M, 400) float32 policy array as its non-zero entries: about a tenth of the bytes
    on the wire; ``dense()`` rebuilds the same array. With ``roots`` (a game's
    :class:`records.RootStats`) their priors and values travel the same way, over the root's
    children, and ``roots()`` rebuilds them."""

    __slots__ = ("moves", "rows", "cells", "fractions", "root_values", "root_visits", "priors", "q_values")

    def __init__(self, dense: np.ndarray, roots=None):
        dense = np.asarray(dense, dtype=np.float32)
        self.moves = int(dense.shape[0])
        self.rows, self.cells, self.fractions = self._sparse(dense, dense != 0)
        self.root_values = self.root_visits = self.priors = self.q_values = None
        if roots is not None:
            self.root_values, self.root_visits = roots.root_values, roots.root_visits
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
                         self._dense(rows, cells, self.q_values, np.nan))

    def __getstate__(self):
        return tuple(getattr(self, key) for key in self.__slots__)

    def __setstate__(self, state):
        for key, value in zip(self.__slots__, state):
            setattr(self, key, value)


class NativePlayer:
    """Native games (see the module text): one native run for the player's whole life, started by
    the first play call; every call adds its games to it, so the run never drains between calls,
    and a collector thread hands each game that ends to the call that asked for it."""

    def __init__(self, search: SearchSettings, evaluator, *, in_flight: int, threads: int, cache_mb: float,
                 batch_size: int, batch_wait_ms: float, game_seed: int | None = None):
        self.search, self.evaluator = search, evaluator
        self.in_flight, self.threads, self.cache_mb = in_flight, threads, cache_mb
        self.batch_size, self.batch_wait_ms, self.game_seed = batch_size, batch_wait_ms, game_seed
        self._lock = threading.Lock()
        self._run = None
        self._collector: threading.Thread | None = None
        # index -> the (chunk, position) of each call waiting for that game, oldest first
        self._waiting: dict[int, deque] = {}
        self._stopped: str | None = None  # stop()'s message
        self._over: str | None = None     # why the run ended (stopped, or its network failed)

    def play(self, indices: Iterable[int]) -> list[tuple]:
        indices = [int(i) for i in indices]
        chunk = _Chunk(len(indices))
        orders = [(i, (0, 0, 0, 0), None if self.game_seed is None else native.game_seed(self.game_seed, i))
                  for i in indices]
        with self._lock:
            refused = self._stopped or self._over
            if refused is None and indices:
                run = self._running()
                for position, index in enumerate(indices):
                    self._waiting.setdefault(index, deque()).append((chunk, position))
                try:
                    run.add(orders)
                except RuntimeError as exc:  # the run has just stopped: its collector is ending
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
                chunk.put(position, ("stopped", index, refused))
        chunk.wait()
        return chunk.results

    def _running(self):
        """The player's run, started on first use (the caller holds the lock)."""
        if self._run is None:
            run = native.NativeRun([self.evaluator], self.search, in_flight=self.in_flight, threads=self.threads,
                                   cache_mb=self.cache_mb, batch_size=self.batch_size,
                                   batch_wait_ms=self.batch_wait_ms)
            run.start([], more=True)
            self._run = run
            self._collector = threading.Thread(target=self._collect, args=(run,), name="native-results",
                                               daemon=True)
            self._collector.start()
        return self._run

    def _collect(self, run) -> None:
        """On the collector thread: routes every game that ends to its call until the run is over,
        then answers the calls still waiting ("stopped") and closes the run."""
        try:
            while not run.done:
                item = run.next_result(0.1)
                if item is None:
                    continue
                if isinstance(item, native.StoppedGame):
                    kind = "stopped" if item.stopped or run.error is not None else "failed"
                    result = (kind, item.index, item.error)
                else:
                    finished = _dt.datetime.now(_dt.timezone.utc)
                    started = finished - _dt.timedelta(seconds=item.seconds)
                    timing = {"id": 0, "started": _stamp(started), "finished": _stamp(finished),
                              "seconds": round(item.seconds, 3)}
                    result = ("done", item.index, item.history, SparsePolicies(item.policies, item.roots), item.payoff,
                              timing)
                with self._lock:
                    waiting = self._waiting.get(item.index)
                    target = waiting.popleft() if waiting else None
                    if waiting is not None and not waiting:
                        del self._waiting[item.index]
                if target is not None:
                    target[0].put(target[1], result)
        finally:
            with self._lock:
                self._over = self._stopped or run.runner.stop_message or "the run was stopped"
                left, self._waiting = self._waiting, {}
            for index, targets in left.items():  # games dropped from the queue by the stop
                for chunk, position in targets:
                    chunk.put(position, ("stopped", index, self._over))
            run.close()

    @property
    def network_error(self) -> str | None:
        run = self._run
        error = None if run is None else run.error
        return None if error is None else f"the inference server failed: {error}"

    def stats(self) -> dict[str, Any]:
        run = self._run
        counts = dict.fromkeys(_COUNTS, 0)
        if run is not None:
            for key, value in run.figures().items():
                if key in counts:
                    counts[key] = value
        return counts

    def stop(self, message: str = "the run was stopped") -> None:
        """No new game starts, the running ones end "stopped", and the run's threads are joined.
        Safe to call more than once."""
        with self._lock:
            if self._stopped is None:
                self._stopped = message
            run, collector = self._run, self._collector
        if run is not None:
            run.stop(message)
        if collector is not None and collector is not threading.current_thread():
            collector.join()


def _stamp(moment: _dt.datetime) -> str:
    return moment.isoformat(timespec="milliseconds")


class GamePlayer:
    """Game threads of one process feeding one batched evaluator (see the module text)."""

    def __init__(self, search: SearchSettings, evaluator, *, in_flight: int, batch_size: int,
                 batch_wait_ms: float, game_core: int | None = None, cache_mb: float = 0.0):
        self.search = search
        self.in_flight = in_flight
        self._transport = Transport(in_flight)
        self._server = InferenceServer(self._transport, evaluator, max_batch=batch_size,
                                       gather_timeout=batch_wait_ms / 1000.0, cache=make_cache(cache_mb))
        self._tasks: queue.SimpleQueue = queue.SimpleQueue()
        self._stopped: str | None = None
        self._lock = threading.Lock()
        self._game_core = game_core
        self._server.start()
        self._threads = [threading.Thread(target=self._game_thread, args=(slot,), name=f"game-{slot}", daemon=True)
                         for slot in range(in_flight)]
        for t in self._threads:
            t.start()

    # -- what a caller uses --------------------------------------------------
    def play(self, indices: Iterable[int]) -> list[tuple]:
        """Plays every index (see the module text)."""
        indices = [int(i) for i in indices]
        chunk = _Chunk(len(indices))
        with self._lock:
            stopped = self._stopped
            if stopped is None:
                for position, index in enumerate(indices):
                    self._tasks.put((index, position, chunk))
        if stopped is not None:
            for position, index in enumerate(indices):
                chunk.put(position, ("stopped", index, stopped))
        chunk.wait()
        return chunk.results

    @property
    def network_error(self) -> str | None:
        """The inference server's one line once the network has failed, else None."""
        error = self._server.error
        return None if error is None else f"the inference server failed: {error}"

    def stats(self) -> dict[str, Any]:
        """The network's counts since the player started."""
        return {key: getattr(self._server, key) for key in _COUNTS}

    def stop(self, message: str = "the run was stopped") -> None:
        """Takes no new game, wakes the running ones and joins every thread; unfinished games
        come back as "stopped". Safe to call more than once."""
        with self._lock:
            if self._stopped is None:
                self._stopped = message
                for _ in self._threads:
                    self._tasks.put(None)
        self._transport.close(message)
        self._server.stop(message)
        for t in self._threads:
            t.join()
        # Tasks queued after the threads left (none, given the lock) or left behind by them.
        while True:
            try:
                task = self._tasks.get_nowait()
            except queue.Empty:
                break
            if task is not None:
                index, position, chunk = task
                chunk.put(position, ("stopped", index, message))

    # -- the game threads ----------------------------------------------------
    def _game_thread(self, slot: int) -> None:
        if self._game_core is not None:
            try:
                os.sched_setaffinity(0, {self._game_core})  # this thread only
            except OSError:
                pass
        while True:
            task = self._tasks.get()
            if task is None:
                return
            index, position, chunk = task
            if self._stopped is not None or self._transport.closed:
                chunk.put(position, ("stopped", index, self._stopped or "the transport is closed"))
                continue
            try:
                pipe = self._transport.pipe(slot)
            except Exception as exc:  # the transport is closed: the worker is ending
                chunk.put(position, ("stopped", index, error_text(exc)))
                continue
            with pipe:
                result = play_game(index, slot, self.search, self._transport, pipe)
            if result[0] == "done":
                _, _, history, policies, payoff, timing = result
                result = ("done", index, history, policies, payoff, {"id": slot, **timing})
            elif self._stopped is not None or self._transport.closed:
                result = ("stopped", index, result[2])
            chunk.put(position, result)


class _Chunk:
    """The results of one play call, filled in by the game threads."""

    def __init__(self, size: int):
        self.results: list = [None] * size
        self._left = size
        self._done = threading.Event()
        self._lock = threading.Lock()
        if size == 0:
            self._done.set()

    def put(self, position: int, result: tuple) -> None:
        with self._lock:
            if self.results[position] is None:
                self.results[position] = result
                self._left -= 1
                if self._left == 0:
                    self._done.set()

    def wait(self) -> None:
        self._done.wait()


