"""An arena from its settings: a match of two players or a league of four or more."""
from __future__ import annotations

from .games import play_games
from .match import LeagueResult, MatchResult, StatusLine, run_league, run_match
from .settings import ArenaSettings

__all__ = ["run_arena"]


def run_arena(settings: ArenaSettings, *, status: StatusLine | None = None,
              play=play_games) -> MatchResult | LeagueResult:
    """Checks the settings, then plays the match or the league (on this machine, or with the play
    function given: a RayArena's for the cluster); ArenaError or PlayerError (one line) before
    any game, ArenaFailed when the games cannot be played, ArenaStopped on Ctrl-C."""
    settings.check()
    players = settings.arena_players()
    if settings.is_match:
        return run_match(players[0], players[1], games=settings.games, looks=settings.looks,
                         early_stop=settings.early_stop, seed=settings.seed, log_path=settings.games_log,
                         search=settings.search, in_flight=settings.games_at_once, threads=settings.threads,
                         status=status, play=play)
    return run_league(players, games=settings.games, seed=settings.seed, log_path=settings.games_log,
                      search=settings.search, in_flight=settings.games_at_once, threads=settings.threads, status=status,
                      play=play)
