"""A finished game becomes a record in the run's folder."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from pathlib import Path

from .. import records
from ..base.errors import WriteFailed, error_text
from ..play.driver import FailedGame, FinishedGame, GameResult
from ..play.module import play_game
from ..play.settings import SearchSettings

__all__ = ["write_game", "play_and_record", "UnwrittenGame"]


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


def play_and_record(index: int, slot: int, config: SearchSettings, inference_queue, pipe, out: Path,
                    metadata: dict) -> GameResult:
    """Plays game index with id slot through the module and writes its record (in a worker process).
    The finished game comes back without its policies (they are in the record)."""
    result = write_game(out, play_game(index, slot, config, inference_queue, pipe), metadata)
    return dataclasses.replace(result, policies=None) if isinstance(result, FinishedGame) else result
