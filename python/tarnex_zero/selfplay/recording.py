"""A finished game becomes a record in the run's folder."""
from __future__ import annotations

import dataclasses
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

from .. import records
from ..base.errors import WriteFailed, error_text
from ..play.driver import FailedGame, FinishedGame, GameResult, StoppedGame
from ..play.module import play_game
from ..play.settings import SearchSettings

__all__ = ["write_game", "play_and_record", "recorded_game", "RecordWriter", "UnwrittenGame"]


@dataclass(frozen=True)
class UnwrittenGame(FailedGame):
    """A finished game whose record could not be written (a full disk): the run stops there;
    message names the folder."""


def write_game(out: Path, game: GameResult, metadata: dict) -> GameResult:
    """Writes a finished game's record (the run's metadata with the game's index, id and timing)
    and returns it, or the failure to write it; other results as they are. KeyboardInterrupt and
    SystemExit pass through."""
    if not isinstance(game, FinishedGame):
        return game
    meta = dict(metadata)
    meta.update(game.timing(), game_index=game.index)
    try:
        records.write_record(out, game.index, game.history, game.policies, game.payoff, meta, game.roots)
    except (KeyboardInterrupt, SystemExit):
        raise
    except WriteFailed as exc:
        return UnwrittenGame(game.index, str(exc))
    except BaseException as exc:
        return FailedGame(game.index, "writing the record failed: " + error_text(exc))
    return game


class RecordWriter:
    """Writes finished games' records on a few threads of its own, so that a fast run is not held
    to the pace of one thread compressing them (a record's archive is deflated in one compiled call
    and its file written and synced, each without the interpreter lock). ``put`` hands a result over; ``ready`` yields the written ones in the order given, as
    :func:`write_game` returns them; ``finish`` waits for every one."""

    def __init__(self, out: Path, metadata: dict, workers: int):
        self.out, self.metadata = out, metadata
        self._pool = ThreadPoolExecutor(max_workers=max(1, workers), thread_name_prefix="records")
        self._pending: deque[Future] = deque()

        self.failed: str | None = None  # the first write that failed: nothing is written after it

    def put(self, game: GameResult) -> None:
        self._pending.append(self._pool.submit(self._write, game))

    def _write(self, game: GameResult) -> GameResult:
        if self.failed is not None and isinstance(game, FinishedGame):
            return StoppedGame(game.index, "not written: " + self.failed)
        written = write_game(self.out, game, self.metadata)
        if isinstance(written, UnwrittenGame) and self.failed is None:
            self.failed = written.message
        return written

    def ready(self) -> Iterator[GameResult]:
        while self._pending and self._pending[0].done():
            yield self._pending.popleft().result()

    def finish(self) -> Iterator[GameResult]:
        while self._pending:
            yield self._pending.popleft().result()
        self._pool.shutdown()


def play_and_record(index: int, slot: int, config: SearchSettings, inference_queue, pipe, out: Path,
                    metadata: dict) -> GameResult:
    """Plays game index with id slot through the module and writes its record (in a worker process).
    The finished game comes back without its policies (they are in the record)."""
    result = write_game(out, play_game(index, slot, config, inference_queue, pipe), metadata)
    return dataclasses.replace(result, policies=None) if isinstance(result, FinishedGame) else result


def recorded_game(out: Path, index: int) -> FinishedGame | None:
    """Game index as its record in out holds it, in the form :func:`play_and_record` returns it
    (without its policies), or None when out holds no complete, readable record of that game. A
    worker process writes its game's record before it reports the game: one that left in between
    has still finished it."""
    try:
        record = records.read_record(records.record_path(out, index), index=index)
    except records.RecordError:  # none, or not whole (its writer stopped before the rename)
        return None
    meta = record.metadata

    def field(key: str, kind: type, default):
        value = meta.get(key)
        return value if isinstance(value, kind) and not isinstance(value, bool) else default

    return FinishedGame(index, record.history, None, record.payoff, record.scores, (0, 0, 0, 0),
                        float(field("seconds", (int, float), 0.0)), field("started", str, ""),
                        field("finished", str, ""), field("id", int, 0))
