"""A self-play run: the games a folder is missing, played and written as records, with one
summary. ``run_selfplay(RunSettings(...))`` plays locally; the Ray backend passes its own way of
playing the games (``tarnex_zero.cluster``).

Imports ``base``, ``inference``, ``networks``, ``records`` and ``play``.
"""
from .recording import write_game
from .run import PlayGames, build_network, run_selfplay
from .settings import BACKENDS, TRANSPORTS, RunSettings
from .summary import RunFailed, RunSummary, Tally, stop_requested

__all__ = ["PlayGames", "build_network", "run_selfplay", "BACKENDS", "TRANSPORTS", "RunSettings", "RunFailed", "RunSummary", "Tally",
           "stop_requested", "write_game"]
