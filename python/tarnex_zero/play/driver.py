"""The one game driver: play these games with these seats and settings, hand back each game as it ends.

Every stage that plays games drives one of these: local self-play, a Ray worker's games and
the arena's matches. A driver takes orders (:class:`GameOrder`: a game's index, the network
or search-free player of each seat, its generator seed) and yields typed results as games end:

* :class:`FinishedGame`: the game's arrays (what a record holds) and its timing;
* :class:`StoppedGame`: the driver was stopped (or its network failed) before the game ended;
* :class:`FailedGame`: the game itself failed (its one line).

Lifecycle: ``start(orders, more=False)`` (with ``more`` the driver takes further games with
``add`` until ``end_orders``), ``next_result(timeout)`` until ``done``, ``stop(message)`` to
end early (no new game starts, the games in flight end stopped), ``close()`` to join every
thread. ``figures()`` is what its networks did (one :class:`~tarnex_zero.inference.NetworkFigures`),
``error`` the network's failure once there is one.

Two drivers exist, chosen by transport name (:data:`DRIVERS`): ``native`` (the search on C++
threads, any network or search-free player per seat, :mod:`.native`) and ``inproc`` (the
self-play module's own games on Python threads through the compiled transport, one network,
:mod:`.module`). :func:`make_driver` builds either from the same arguments.
"""
from __future__ import annotations

import datetime as _dt
import time
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Iterable, NamedTuple, Sequence

import numpy as np

from ..inference.figures import NetworkFigures
from ..records import RootStats
from .settings import SearchSettings

__all__ = ["GameOrder", "FinishedGame", "StoppedGame", "FailedGame", "GameResult", "GameDriver", "DRIVERS",
           "make_driver", "play_all", "NetworkFailed", "stamp", "finished_now"]

Seat = int | str  # a network number, or the name of a search-free player ("random", "greedy")


class GameOrder(NamedTuple):
    """One game to play: its index, the network number (or search-free player) of seat 0..3 and
    its generator seed (None: from the system). A plain (index, seats, seed) tuple is one too."""

    index: int
    seats: tuple[Seat, Seat, Seat, Seat] = (0, 0, 0, 0)
    seed: int | None = None


@dataclass
class FinishedGame:
    """A game that ended: history (M, 2) int32 (player, cell) per move; policies (M, 400) float32,
    the root's visit fractions per move; payoff (4,) float32 and scores (4,) int32 by player (None
    where the games do not report them); seats as ordered; roots: each move's search root (native
    games); started and finished: ISO time stamps; seconds: its wall time; slot: the id it played
    under."""

    index: int
    history: np.ndarray
    policies: np.ndarray
    payoff: np.ndarray
    scores: np.ndarray | None
    seats: tuple[Seat, Seat, Seat, Seat]
    seconds: float
    started: str
    finished: str
    slot: int = 0
    roots: RootStats | None = None

    @property
    def moves(self) -> int:
        return len(self.history)

    def timing(self) -> dict:
        """The record's id and timing metadata."""
        return {"id": self.slot, "started": self.started, "finished": self.finished, "seconds": round(self.seconds, 3)}


@dataclass(frozen=True)
class StoppedGame:
    """A game that did not end because the driver stopped (or its network failed)."""

    index: int
    message: str


@dataclass(frozen=True)
class FailedGame:
    """A game that failed on its own; message is one line."""

    index: int
    message: str


GameResult = FinishedGame | StoppedGame | FailedGame


class NetworkFailed(RuntimeError):
    """An inference server failed; every game of the driver was stopped."""


def stamp(moment: _dt.datetime | None = None) -> str:
    """An ISO time stamp in UTC, to the millisecond (now by default)."""
    return (moment or _dt.datetime.now(_dt.timezone.utc)).isoformat(timespec="milliseconds")


def finished_now(seconds: float) -> tuple[str, str]:
    """(started, finished) stamps of a game that took seconds and ended now."""
    end = _dt.datetime.now(_dt.timezone.utc)
    return stamp(end - _dt.timedelta(seconds=seconds)), stamp(end)


class GameDriver(ABC):
    """Plays orders and hands back results (see the module text); a context manager that closes."""

    @abstractmethod
    def start(self, orders: Iterable[GameOrder] = (), *, more: bool = False) -> None: ...

    @abstractmethod
    def add(self, orders: Iterable[GameOrder]) -> None:
        """More games for a driver started with ``more=True``; RuntimeError, adding nothing, after
        ``end_orders`` and once the driver is stopped."""

    @abstractmethod
    def end_orders(self) -> None: ...

    @abstractmethod
    def next_result(self, timeout: float = 0.1) -> GameResult | None:
        """The next game that ended, waiting up to timeout seconds; None if none did."""

    @property
    @abstractmethod
    def done(self) -> bool:
        """Every game ended and every result was taken."""

    @property
    @abstractmethod
    def stopping(self) -> bool: ...

    @property
    @abstractmethod
    def stop_message(self) -> str: ...

    @abstractmethod
    def stop(self, message: str) -> None: ...

    @abstractmethod
    def close(self) -> None:
        """Stops the games, joins their threads and stops the networks' servers."""

    @abstractmethod
    def figures(self) -> NetworkFigures: ...

    @property
    @abstractmethod
    def error(self) -> str | None:
        """The network's failure (one line), once it has failed."""

    def __enter__(self) -> "GameDriver":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class PlayStopped(Exception):
    """The games were stopped because the caller's should_stop said so (every game has ended)."""


def play_all(driver: GameDriver, orders: Sequence[GameOrder], *, on_game=None,
             timeout: float | None = None, should_stop=None) -> list[FinishedGame]:
    """Plays orders to the end on driver (which it then closes) and returns the finished games in
    the order given. on_game: called with each game as it ends. Raises NetworkFailed when a network
    fails, RuntimeError when a game fails, TimeoutError after timeout seconds, PlayStopped within a
    tenth of a second of should_stop() saying so (a caller off the main thread, which no Ctrl-C
    reaches); KeyboardInterrupt stops every game first."""
    n = len(orders)
    results: dict[int, FinishedGame] = {}
    deadline = None if timeout is None else time.monotonic() + timeout
    with driver:
        try:
            driver.start(orders)
            while not driver.done:
                if deadline is not None and time.monotonic() > deadline:
                    driver.stop("the games ran out of time")
                    raise TimeoutError(f"play_games: {n - len(results)} of {n} games unfinished after {timeout} s")
                if should_stop is not None and should_stop():
                    driver.stop("the games were stopped")
                    raise PlayStopped(f"{n - len(results)} of {n} games unfinished")
                item = driver.next_result(0.1)
                if item is None:
                    continue
                if not isinstance(item, FinishedGame):
                    if driver.error is not None:
                        raise NetworkFailed(f"a network failed: {driver.error}")
                    raise RuntimeError(f"game {item.index} failed: {item.message}")
                results[item.index] = item
                if on_game is not None:
                    on_game(item)
            if driver.error is not None:
                raise NetworkFailed(f"a network failed: {driver.error}")
        except BaseException:
            driver.stop("play_games was interrupted")
            raise
    return [results[o.index] for o in orders]


def make_driver(transport: str, evaluators: Sequence, search: SearchSettings, *, in_flight: int,
                threads: int | None = None, cache_mb: float, batch_size: int, batch_wait_ms: float,
                game_core: int | None = None) -> GameDriver:
    """The driver of a transport ("native" or "inproc") for these networks and settings. threads:
    native games searching at once (default: the usable CPUs); game_core: the core the module's
    game threads share (inproc; None: any)."""
    if transport not in DRIVERS:
        raise ValueError(f"no game driver for the {transport!r} transport (choose one of {', '.join(DRIVERS)})")
    return DRIVERS[transport](evaluators, search, in_flight=in_flight, threads=threads, cache_mb=cache_mb,
                              batch_size=batch_size, batch_wait_ms=batch_wait_ms, game_core=game_core)


# The drivers by transport name; filled in by .native and .module, which import this module.
DRIVERS: dict[str, type[GameDriver]] = {}
