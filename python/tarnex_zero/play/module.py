"""One game through the self-play module: ``generate_game_data`` with a queue and a pipe."""
from __future__ import annotations

import datetime as _dt
import importlib.metadata
import time

import tarnex_self_play

from ..base.errors import error_text
from .settings import SearchSettings

__all__ = ["play_game", "module_version", "now"]


def module_version() -> str:
    try:
        return importlib.metadata.version("tarnex-self-play")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="milliseconds")


# ---------------------------------------------------------------------------
# One game, the same in a thread and in a worker process.
# ---------------------------------------------------------------------------
def play_game(index: int, slot: int, config: SearchSettings, inference_queue, pipe) -> tuple:
    """Plays game index with id slot and returns what the record writer takes, writing nothing.

    Returns ("done", index, history, policies, payoff, timing) with timing the
    record's started/finished/seconds metadata, or ("failed", index, message).
    KeyboardInterrupt and SystemExit pass through.
    """

    started = now()
    t0 = time.monotonic()
    try:
        history, policies, payoff = tarnex_self_play.generate_game_data(slot, config, inference_queue, pipe)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the module's Exception and its internal-error class
        return ("failed", index, error_text(exc))
    timing = {"started": started, "finished": now(), "seconds": round(time.monotonic() - t0, 3)}
    return ("done", index, history, policies, payoff, timing)
