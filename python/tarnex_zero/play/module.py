"""The self-play module's own games: ``generate_game_data`` with a queue and a pipe.

:func:`play_game` plays one game, the same in a thread and in a worker process;
:class:`ModuleDriver` is the game driver of the ``inproc`` transport: ``in_flight`` Python
threads each playing one game at a time through the compiled ``Transport``, served by one
batched network. The games hold the interpreter lock while they search, so they take turns;
by default they share one core (``game_core``), where handing the lock over is cheap.
"""
from __future__ import annotations

import importlib.metadata
import os
import queue
import threading
import time
from typing import Iterable, Sequence

import tarnex_self_play

from ..base.errors import error_text
from ..inference.figures import NetworkFigures
from ..inference.server import InferenceServer
from ..inference.transport import Transport
from ..networks.features import refuse_on_planes_path
from .driver import DRIVERS, FailedGame, FinishedGame, GameDriver, GameOrder, GameResult, StoppedGame, stamp
from .settings import SearchSettings

__all__ = ["play_game", "module_version", "ModuleDriver"]


def module_version() -> str:
    try:
        return importlib.metadata.version("tarnex-self-play")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def play_game(index: int, slot: int, config: SearchSettings, inference_queue, pipe) -> FinishedGame | FailedGame:
    """Plays game index with id slot through the module (writing nothing): the finished game, with
    history, policies and payoff as the module returns them, or the failed one with its line.
    KeyboardInterrupt and SystemExit pass through."""
    started = stamp()
    t0 = time.monotonic()
    try:
        history, policies, payoff = tarnex_self_play.generate_game_data(slot, config, inference_queue, pipe)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the module's Exception and its internal-error class
        return FailedGame(index, error_text(exc))
    return FinishedGame(index, history, policies, payoff, None, (0, 0, 0, 0), time.monotonic() - t0, started,
                        stamp(), slot)


class ModuleDriver(GameDriver):
    """Module games on Python threads feeding one batched network (see the module text and
    :class:`~.driver.GameDriver`); every seat is network 0 and a game's generator is the module's
    own (orders carry no seed)."""

    def __init__(self, evaluators: Sequence, search: SearchSettings, *, in_flight: int, threads: int | None = None,
                 cache_mb: float = 0.0, batch_size: int, batch_wait_ms: float, game_core: int | None = None):
        del threads  # one game searches at a time: each holds the interpreter lock while it does
        if len(evaluators) != 1:
            raise ValueError("the self-play module's games are played by one network")
        refuse_on_planes_path(evaluators, "the self-play module's games (--transport inproc)")
        self.search = search
        self.in_flight = in_flight
        self._transport = Transport(in_flight)
        self._server = InferenceServer.for_network(self._transport, evaluators[0], batch_size=batch_size,
                                                   batch_wait_ms=batch_wait_ms, cache_mb=cache_mb)
        self._orders: queue.SimpleQueue = queue.SimpleQueue()
        self._results: queue.SimpleQueue = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._more = False
        self._started = False
        self._stopped: str | None = None
        self._game_core = game_core
        self._threads: list[threading.Thread] = []

    # -- lifecycle -------------------------------------------------------------
    def start(self, orders: Iterable[GameOrder] = (), *, more: bool = False) -> None:
        with self._lock:
            if self._started:
                raise RuntimeError("the games have started already")
            self._started, self._more = True, more
            self._put(orders)
            if not more:
                self._end()
        self._server.start()
        self._threads = [threading.Thread(target=self._game_thread, args=(slot,), name=f"game-{slot}", daemon=True)
                         for slot in range(self.in_flight)]
        for t in self._threads:
            t.start()

    def add(self, orders: Iterable[GameOrder]) -> None:
        with self._lock:
            if not self._started:
                raise RuntimeError("games can be added once it has started")
            if self._stopped is not None:
                raise RuntimeError(f"the run was stopped ({self._stopped})")
            if not self._more:
                raise RuntimeError("no game can be added once its orders have ended")
            self._put(orders)

    def end_orders(self) -> None:
        with self._lock:
            if self._more:
                self._more = False
                self._end()

    def _put(self, orders) -> None:  # the lock held
        for order in orders:
            index, seats, seed = order
            if tuple(seats) != (0, 0, 0, 0) or seed is not None:
                raise ValueError(f"game {index}: the self-play module plays every seat with its one network and "
                                 "seeds its own generator")
            self._orders.put(int(index))

    def _end(self) -> None:  # the lock held: one end mark per game thread
        for _ in range(self.in_flight):
            self._orders.put(None)

    def next_result(self, timeout: float = 0.1) -> GameResult | None:
        try:
            return self._results.get(timeout=timeout) if timeout > 0 else self._results.get_nowait()
        except queue.Empty:
            return None

    @property
    def done(self) -> bool:
        return self._started and not any(t.is_alive() for t in self._threads) and self._results.empty()

    @property
    def stopping(self) -> bool:
        return self._stopped is not None or self._transport.closed

    @property
    def stop_message(self) -> str:
        return self._stopped or ""

    def stop(self, message: str) -> None:
        """No new game starts and the games in flight wake and end stopped."""
        with self._lock:
            if self._stopped is None:
                self._stopped = message
                self._end()
        self._transport.close(message)

    def close(self) -> None:
        self.stop("the run has ended")
        self._server.stop()
        for t in self._threads:
            t.join()

    # -- figures ---------------------------------------------------------------
    @property
    def error(self) -> str | None:
        return self._server.error

    def figures(self) -> NetworkFigures:
        return self._server.figures()

    # -- the game threads ------------------------------------------------------
    def _game_thread(self, slot: int) -> None:
        if self._game_core is not None:
            try:
                os.sched_setaffinity(0, {self._game_core})  # this thread only
            except OSError:
                pass
        while (index := self._orders.get()) is not None:
            if self.stopping:
                break  # the orders left behind by a stop are dropped, as native games drop theirs
            try:
                pipe = self._transport.pipe(slot)
            except Exception as exc:  # the transport is closed: the run is ending
                self._results.put(StoppedGame(index, error_text(exc)))
                break
            with pipe:
                result = play_game(index, slot, self.search, self._transport, pipe)
            if isinstance(result, FailedGame) and self.stopping:
                # Woken by the stop (its message), or by the transport closing after a network failure.
                result = StoppedGame(index, self._stopped or result.message)
            self._results.put(result)


DRIVERS["inproc"] = ModuleDriver
