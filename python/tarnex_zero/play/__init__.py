"""Playing games: the search settings, native games on C++ threads (a network or a search-free
player per seat), and one game through the self-play module's queue and pipe.

Imports ``base``, ``inference``, ``networks`` and ``records``.
"""
from .module import module_version, play_game
from .native import SEARCH_FREE_SEATS, NativeGame, NativeRun, NetworkFailed, StoppedGame, game_seed, play_games
from .settings import (ALPHAZERO_SIMS_PER_MOVE, DEFAULT_CACHE_MB, DEFAULT_FIRST_PLAY, DEFAULT_SAMPLE_MOVES,
                       DEFAULT_SIMS_PER_MOVE, FIRST_PLAY, NATIVE_BATCH_WAIT_MS, POLICY_TARGETS, SearchSettings)

__all__ = [
    "module_version", "play_game",
    "SEARCH_FREE_SEATS", "NativeGame", "NativeRun", "NetworkFailed", "StoppedGame", "game_seed", "play_games",
    "ALPHAZERO_SIMS_PER_MOVE", "DEFAULT_CACHE_MB", "DEFAULT_FIRST_PLAY", "DEFAULT_SAMPLE_MOVES",
    "DEFAULT_SIMS_PER_MOVE", "FIRST_PLAY", "NATIVE_BATCH_WAIT_MS", "POLICY_TARGETS", "SearchSettings",
]
