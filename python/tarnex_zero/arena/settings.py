"""The settings of an arena (``ArenaSettings``): the players, the games and how they are looked
at, the games log, the search of the searching players and where the games run. ``check()``
refuses bad values with a one-line ``ArenaError`` (or ``PlayerError`` for a player that cannot
be used) before anything starts."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from ..base.checks import check_at_least, check_choice, check_games_at_once, refusals_as
from ..base.files import check_output_file
from ..base.ray_options import BACKENDS, RayOptions
from ..play.settings import RAY_IN_FLIGHT, SearchSettings, native_in_flight
from . import stats
from .match import ARENA_EXPLORATION_FRACTION, ArenaError
from .players import ArenaPlayer, parse_player

__all__ = ["ArenaSettings", "ARENA_SEARCH"]

# The search of arena games: self-play's without the root noise (see ARENA_EXPLORATION_FRACTION).
ARENA_SEARCH = SearchSettings(exploration_fraction=ARENA_EXPLORATION_FRACTION)


@dataclass(frozen=True)
class ArenaSettings:
    """Everything one run of ``tarnex-zero arena`` needs.

    players: the players as the command line names them (random, greedy, uniform[@S],
    CHECKPOINT[@S]), two for a match and four or more for a league; a searching player without
    its own @S takes ``search.sims_per_move``. looks and early_stop apply to a match; games_log
    keeps every finished game (and continues a stopped arena), json_path takes the result."""

    players: tuple[str, ...]
    games: int = 200
    looks: int = stats.DEFAULT_LOOKS
    early_stop: bool = True
    seed: int = 0
    games_log: Path | None = None
    json_path: Path | None = None
    search: SearchSettings = ARENA_SEARCH
    in_flight: int | None = None  # None: games_at_once's default
    threads: int | None = None
    progress: bool = True
    backend: str = "local"
    ray: RayOptions = field(default_factory=RayOptions)
    # float, or int8: every network player but uniform plays its checkpoint's int8 export.
    precision: str = "float"

    def arena_players(self) -> list[ArenaPlayer]:
        """The players; PlayerError (one line) for one that cannot be used."""
        check_choice("precision", self.precision, ("float", "int8"))
        return [parse_player(text, self.search.sims_per_move, self.precision) for text in self.players]

    @property
    def games_at_once(self) -> int:
        """--in-flight, or by default 16 games for each pipeline here (--threads, or the usable
        cores), 16 for each worker on Ray."""
        if self.in_flight is not None:
            return self.in_flight
        return RAY_IN_FLIGHT if self.backend == "ray" else native_in_flight(self.threads)

    @property
    def is_match(self) -> bool:
        return len(self.players) == 2

    def check(self) -> None:
        with refusals_as(ArenaError):
            self._check()

    def _check(self) -> None:
        check_at_least("sims", self.search.sims_per_move, 1)
        players = self.arena_players()
        if len(players) == 3 or len(players) < 2:
            raise ArenaError("give two players for a match or at least four for a rating table")
        sims = sorted({p.sims for p in players if p.searches})
        if len(sims) > 1:
            raise ArenaError(f"the searching players must share one simulation count (the games' search "
                             f"settings are per game), not {', '.join(map(str, sims))}")
        self.search.check()
        # a long match's games and result must have a place to go
        check_output_file(self.games_log, "--games-log", append=True)
        check_output_file(self.json_path, "--json")
        check_at_least("games", self.games, 1)
        check_games_at_once(self.games_at_once, self.threads)
        if self.is_match:
            check_at_least("looks", self.looks, 1)
        else:
            labels = [p.label for p in players]
            if len(set(labels)) != len(labels):
                raise ArenaError("a player is named twice")
        check_choice("backend", self.backend, BACKENDS)
        if self.backend != "ray":
            self.ray.check_unused()
            return
        if self.ray.workers is not None:
            check_at_least("workers", self.ray.workers, 1)
        check_at_least("cpus-per-worker", self.ray.cpus_per_worker, 1)
