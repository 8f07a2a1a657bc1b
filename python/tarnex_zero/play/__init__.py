"""Playing games: the search settings and the one game driver (play these games with these seats,
hand back each game as it ends), with its two kinds: native games on C++ threads (a network or a
search-free player per seat) and the self-play module's games through its queue and pipe.

Imports ``base``, ``inference`` and ``records``.
"""
from .driver import (DRIVERS, FailedGame, FinishedGame, GameDriver, GameOrder, GameResult, NetworkFailed, StoppedGame,
                     make_driver, play_all, stamp)
from .module import ModuleDriver, module_version, play_game
from .native import SEARCH_FREE_SEATS, NativeDriver, game_seed, play_games
from .settings import (ALPHAZERO_SIMS_PER_MOVE, DEFAULT_CACHE_MB, DEFAULT_FIRST_PLAY, DEFAULT_SAMPLE_MOVES,
                       DEFAULT_SIMS_PER_MOVE, FIRST_PLAY, NATIVE_BATCH_WAIT_MS, NATIVE_GAMES_PER_PIPELINE,
                       POLICY_TARGETS, SearchSettings)

__all__ = [
    "DRIVERS", "FailedGame", "FinishedGame", "GameDriver", "GameOrder", "GameResult", "NetworkFailed", "StoppedGame",
    "make_driver", "play_all", "stamp",
    "ModuleDriver", "module_version", "play_game",
    "SEARCH_FREE_SEATS", "NativeDriver", "game_seed", "play_games",
    "ALPHAZERO_SIMS_PER_MOVE", "DEFAULT_CACHE_MB", "DEFAULT_FIRST_PLAY", "DEFAULT_SAMPLE_MOVES",
    "DEFAULT_SIMS_PER_MOVE", "FIRST_PLAY", "NATIVE_BATCH_WAIT_MS", "NATIVE_GAMES_PER_PIPELINE", "POLICY_TARGETS",
    "SearchSettings",
]
