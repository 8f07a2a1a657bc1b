"""A finished game becomes a record in the run's folder."""
from __future__ import annotations

from pathlib import Path

from .. import records
from ..base.errors import error_text
from ..play.module import play_game
from ..play.settings import SearchSettings

__all__ = ["play_and_record"]


def play_and_record(index: int, slot: int, config: SearchSettings, inference_queue, pipe, out: Path,
                     metadata: dict) -> tuple:
    """Plays game index with id slot and writes its record.

    Returns ("done", index, moves, payoff) or ("failed", index, message).
    KeyboardInterrupt and SystemExit pass through.
    """
    played = play_game(index, slot, config, inference_queue, pipe)
    if played[0] != "done":
        return played
    _, _, history, policies, payoff, timing = played
    meta = dict(metadata)
    meta.update(id=slot, game_index=index, **timing)
    try:
        records.write_record(out, index, history, policies, payoff, meta)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:
        return ("failed", index, "writing the record failed: " + error_text(exc))
    return ("done", index, len(history), [float(p) for p in payoff])
