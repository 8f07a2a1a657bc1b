"""Measuring strength: players (search-free baselines, the uniform network, checkpoints), their
games with a player per seat, matches with seat rotation and a group-sequential interval, and
rating tables of four or more players; an arena's settings and the run of a match or a league
from them.

Imports ``base``, ``inference``, ``networks`` and ``play``.
"""
from . import stats
from .games import ArenaFailed, GameOutcome, PlayerUnusable, make_player_evaluator, play_games
from .match import (ARENA_EXPLORATION_FRACTION, CYCLE, ArenaError, ArenaStopped, GamesLog, LeagueResult, MatchResult,
                    StatusLine, cycle_values, league_schedule, match_seats, rate, run_league, run_match, write_json)
from .players import SEARCH_FREE, ArenaPlayer, PlayerError, parse_player
from .run import run_arena
from .settings import ARENA_SEARCH, ArenaSettings

__all__ = [
    "stats",
    "ArenaFailed", "GameOutcome", "PlayerUnusable", "make_player_evaluator", "play_games",
    "ARENA_EXPLORATION_FRACTION", "CYCLE", "ArenaError", "ArenaStopped", "GamesLog", "LeagueResult", "MatchResult",
    "StatusLine", "cycle_values", "league_schedule", "match_seats", "rate", "run_league", "run_match", "write_json",
    "SEARCH_FREE", "ArenaPlayer", "PlayerError", "parse_player",
    "run_arena", "ARENA_SEARCH", "ArenaSettings",
]
