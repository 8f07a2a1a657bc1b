"""``tarnex-zero arena``: how strong one player is against another, or a rating table.

Two players A and B: a *match*. Games come in cycles of eight (A alone in each
seat against three B, then B alone in each seat against three A; see
:mod:`tarnex_zero.arena.stats`), and the result is A's payoff share with an
interval that is valid although the match is looked at several times, so it
may stop early once the interval lies clear of 0.25 (the share of equal
strength). Four or more players: a *league*. Every game seats four different
players, running through every group of four in every seat rotation, and an
``openskill`` Plackett-Luce rating (mean, uncertainty, and the conservative
``mu - 3 sigma``) is updated game by game from the finishing order by payoff.

With a games log (JSON lines: a header, then one line per finished game,
flushed as each game ends), a stopped arena continues where it stopped: the
games already in the log are not played again.
"""
from __future__ import annotations

import json
import math
import os
import sys
import time
from dataclasses import dataclass, field
from itertools import combinations
from pathlib import Path
from typing import Sequence, TextIO

from openskill.models import PlackettLuce

from ..base import files
from ..base.checks import check_at_least, refusals_as
from ..base.errors import WriteFailed
from ..base.output import program, wins_text
from ..base.progress import ProgressLine
from ..play.settings import SearchSettings
from . import stats as stats
from .games import PLAYERS, ArenaFailed, GameOutcome, play_games
from .players import ArenaPlayer

LOG_FORMAT = "tarnex-zero-arena-log"
LOG_VERSION = 1
CYCLE = stats.CYCLE
PAYOFF_TOLERANCE = 1e-4  # a game's four payoffs sum to 1 within it (they are float32 shares)
# Arena games keep the self-play search except the root noise: the opening's sampled
# moves already make the games differ, and a measurement should not play noisy moves.
ARENA_EXPLORATION_FRACTION = 0.0


class ArenaError(ValueError):
    """Settings or a games log the arena refuses; the text is one line."""


class ArenaUnwritten(ArenaFailed):
    """The games log could not be written (a full disk): the arena stopped there. The text is the
    failed write's line naming the folder; ``finished`` games are kept in ``log_path``."""

    def __init__(self, error: WriteFailed, finished: int, log_path: Path):
        super().__init__(str(error))
        self.finished, self.log_path = finished, log_path


class ArenaStopped(KeyboardInterrupt):
    """Ctrl-C during an arena: ``finished`` games had finished, and ``log_path`` (None without a
    games log, when none is kept) holds them."""

    def __init__(self, finished: int, log_path: Path | None):
        super().__init__()
        self.finished, self.log_path = finished, log_path


# ---------------------------------------------------------------------------
# Schedules
# ---------------------------------------------------------------------------
def match_seats(index: int) -> tuple[int, int, int, int]:
    """The seats of match game ``index``: player 0 is A, 1 is B."""
    slot = index % CYCLE
    lone, rest = (0, 1) if slot < 4 else (1, 0)
    seats = [rest] * 4
    seats[slot % 4] = lone
    return tuple(seats)


def league_schedule(players: int) -> list[tuple[int, int, int, int]]:
    """One round of a league: every group of four players in its four seat rotations."""
    if players < 4:
        raise ArenaError("a rating table needs at least four players (two players make a match)")
    round_ = []
    for group in combinations(range(players), 4):
        for shift in range(4):
            round_.append(tuple(group[(seat + shift) % 4] for seat in range(4)))
    return round_


# ---------------------------------------------------------------------------
# The games log
# ---------------------------------------------------------------------------
class GamesLog:
    """Outcomes by game index, kept in a JSON-lines file when a path is given.

    A log read back is trusted no further than a game's rules: each line must be a game of this
    arena (an index below ``planned`` seen once, the seats ``seats_of(index)`` gives, four finite
    payoffs of at least 0 that sum to 1, four scores, a move count) or it is dropped, the file
    rewritten without it and the game played again (its seed makes it the same game); ``note``
    gets one line saying how many were dropped and why the first was. A line torn by a stop (the
    last one, unfinished) is dropped without a word."""

    def __init__(self, path: Path | None, header: dict, *, planned: int | None = None, seats_of=None,
                 note=None):
        self.path = Path(path) if path is not None else None
        self.header = header
        self.planned = planned
        self.seats_of = seats_of
        self.note = note or (lambda line: print(f"{program()}: {line}", file=sys.stderr, flush=True))
        self.outcomes: dict[int, GameOutcome] = {}
        self._handle = None
        if self.path is None:
            return
        if self.path.exists():
            self._read()
        else:
            files.write_json(self.path, header, indent=None, sort_keys=True)
        self._handle = files.AppendFile(self.path, sync=True)

    def _read(self) -> None:
        data = self.path.read_bytes()
        lines = data.split(b"\n")
        try:
            header = json.loads(lines[0])
        except (ValueError, RecursionError):
            raise ArenaError(f"games log {str(self.path)!r} does not start with an arena header") from None
        if not isinstance(header, dict) or header.get("format") != LOG_FORMAT:
            raise ArenaError(f"games log {str(self.path)!r} is not an arena games log")
        if header != self.header:
            differs = sorted(k for k in set(header) | set(self.header) if header.get(k) != self.header.get(k))
            raise ArenaError(f"games log {str(self.path)!r} belongs to another arena (different "
                             f"{', '.join(differs)}); use another log file")
        body = lines[1:-1]  # the last piece is empty, or a line torn by a stop
        kept: dict[int, tuple[GameOutcome, bytes, int]] = {}
        dropped: list[str] = []
        repeated: set[int] = set()
        for number, line in enumerate(body, start=2):
            try:
                outcome = outcome_from_line(line, planned=self.planned, seats_of=self.seats_of)
            except ValueError as error:
                dropped.append(f"line {number}: {error}")
                continue
            if outcome.index in kept or outcome.index in repeated:
                # Two outcomes of one game: neither is to be trusted, the game is played again.
                repeated.add(outcome.index)
                if outcome.index in kept:
                    dropped.append(f"line {kept.pop(outcome.index)[2]}: game {outcome.index} is there more than once")
                dropped.append(f"line {number}: game {outcome.index} is there more than once")
                continue
            kept[outcome.index] = (outcome, line, number)
        self.outcomes = {index: outcome for index, (outcome, _, _) in kept.items()}
        good = lines[0] + b"\n" + b"".join(line + b"\n" for _, line, _ in kept.values())
        if dropped:
            with files.atomic_write(self.path) as handle:
                handle.write(good)
            count = len(dropped)
            self.note(f"games log {str(self.path)!r}: dropped {count} line{'' if count == 1 else 's'} that "
                      f"no game of this arena gives (first: {dropped[0]}); those games are played again")
        elif len(good) < len(data):  # drop a line torn by a stop in the middle of a write
            with open(self.path, "r+b") as handle:
                handle.truncate(len(good))
                handle.flush()
                os.fsync(handle.fileno())

    def add(self, outcome: GameOutcome) -> None:
        """Keeps an outcome (WriteFailed when the log cannot take it: it is then not kept)."""
        self.outcomes[outcome.index] = outcome
        if self._handle is not None:
            try:
                self._handle.write(json.dumps(outcome.as_dict()) + "\n")
            except WriteFailed:
                del self.outcomes[outcome.index]
                raise

    def close(self) -> None:
        if self._handle is not None:
            self._handle.close()
            self._handle = None


def outcome_from_line(line: bytes | str, *, planned: int | None = None, seats_of=None) -> GameOutcome:
    """The outcome a games log's line holds, checked as a game of an arena of ``planned`` games
    whose game ``i`` has the seats ``seats_of(i)``; ValueError saying what is wrong with it."""
    try:
        entry = json.loads(line)
    except RecursionError:
        raise ValueError("nested beyond any outcome") from None
    except ValueError:
        raise ValueError("not JSON") from None
    if not isinstance(entry, dict):
        raise ValueError(f"a JSON {type(entry).__name__}, not an outcome")
    missing = [key for key in ("index", "seats", "payoff", "scores", "moves") if key not in entry]
    if missing:
        raise ValueError(f"no {', '.join(missing)}")
    index, seats, payoff, scores, moves = (entry[key] for key in ("index", "seats", "payoff", "scores", "moves"))
    if not _whole(index) or index < 0 or (planned is not None and index >= planned):
        raise ValueError(f"game index {index!r} is not one of the {planned} games planned" if planned is not None
                         else f"game index {index!r} is no game's")
    if (not isinstance(seats, list) or len(seats) != PLAYERS or not all(_whole(s) and s >= 0 for s in seats)
            or (seats_of is not None and tuple(seats) != tuple(seats_of(index)))):
        want = list(seats_of(index)) if seats_of is not None else "four player numbers"
        raise ValueError(f"game {index} has seats {seats!r}, not {want}")
    if (not isinstance(payoff, list) or len(payoff) != PLAYERS
            or not all(_number(x) and math.isfinite(x) and x >= 0 for x in payoff)
            or abs(sum(payoff) - 1.0) > PAYOFF_TOLERANCE):
        raise ValueError(f"game {index} has payoff {payoff!r}: not four finite shares of at least 0 summing to 1")
    if not isinstance(scores, list) or len(scores) != PLAYERS or not all(_whole(x) for x in scores):
        raise ValueError(f"game {index} has scores {scores!r}, not four whole numbers")
    if not _whole(moves) or not 0 < moves <= 400:
        raise ValueError(f"game {index} has {moves!r} moves")
    return GameOutcome.from_dict(entry)


def _whole(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _open_log(path: Path | None, header: dict, planned: int, seats_of, note=None) -> GamesLog:
    try:
        return GamesLog(path, header, planned=planned, seats_of=seats_of, note=note)
    except WriteFailed as exc:
        raise ArenaUnwritten(exc, 0, Path(path)) from None


# ---------------------------------------------------------------------------
# Progress: one line, redrawn in place on a terminal
# ---------------------------------------------------------------------------
class StatusLine(ProgressLine):
    """Redrawn in place on a terminal; elsewhere (a log file, a pipe) a line when forced and each
    time ``done`` (the share of the games finished, 0 to 1) reaches another tenth."""

    def __init__(self, stream: TextIO | None, enabled: bool = True):
        super().__init__(stream, enabled=enabled)
        self._tenth = -1

    def show(self, text: str, force: bool = False, done: float | None = None) -> None:
        tenth = None if done is None else int(10 * min(max(done, 0.0), 1.0) + 1e-9)
        if not self.due(force, event=tenth is not None and tenth > self._tenth):
            return
        self.draw(text)
        if tenth is not None:
            self._tenth = max(self._tenth, tenth)


# ---------------------------------------------------------------------------
# Matches
# ---------------------------------------------------------------------------
# An interval this wide (of a share's range, 0 to 1) says nothing about the players.
TOO_WIDE = 0.5


@dataclass
class MatchResult:
    a: ArenaPlayer
    b: ArenaPlayer
    planned_games: int
    looks: int
    outcomes: list[GameOutcome]
    cycles: int = 0
    share: float = math.nan
    interval: tuple[float, float] = (0.0, 1.0)
    verdict: int = 0  # +1: A stronger (interval above 0.25), -1: weaker, 0: undecided
    stopped_early: bool = False
    looks_taken: list[dict] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def games(self) -> int:
        return len(self.outcomes)

    @property
    def too_short(self) -> bool:
        """Whether the interval is too wide to say anything: half the range of a share or more (a
        match of a cycle or two, whose interval is all of [0, 1])."""
        return self.interval[1] - self.interval[0] >= TOO_WIDE

    def as_dict(self) -> dict:
        a_alone = [o for o in self.outcomes if o.seats.count(0) == 1]
        b_alone = [o for o in self.outcomes if o.seats.count(1) == 1]
        seats = []
        for seat in range(4):
            mine = [o for o in a_alone if o.seats[seat] == 0]
            theirs = [o for o in b_alone if o.seats[seat] == 1]
            seats.append({
                "seat": seat,
                "a_alone_games": len(mine),
                "a_alone_wins": sum(o.payoff[seat] for o in mine),
                "b_alone_games": len(theirs),
                "b_alone_wins": sum(o.payoff[seat] for o in theirs),
                "mean_payoff": (sum(o.payoff[seat] for o in self.outcomes) / len(self.outcomes)
                                if self.outcomes else None),
            })
        return {
            "kind": "match",
            "a": self.a.as_dict(),
            "b": self.b.as_dict(),
            "share": self.share,
            "interval": list(self.interval),
            "interval_method": (f"Bonferroni-adjusted t interval over cycles of {CYCLE} games, "
                                f"{self.looks} looks, level {1 - stats.ALPHA / self.looks:.5f} each"),
            "verdict": {1: "A stronger", -1: "A weaker", 0: "undecided"}[self.verdict],
            "stopped_early": self.stopped_early,
            "too_short": self.too_short,
            "games": self.games,
            "planned_games": self.planned_games,
            "cycles": self.cycles,
            "a_alone_share": _mean([o.payoff[o.seats.index(0)] for o in a_alone]),
            "b_alone_share": _mean([o.payoff[o.seats.index(1)] for o in b_alone]),
            "a_wins": sum(p for o in self.outcomes for s, p in zip(o.seats, o.payoff) if s == 0),
            "b_wins": sum(p for o in self.outcomes for s, p in zip(o.seats, o.payoff) if s == 1),
            "seats": seats,
            "looks_taken": self.looks_taken,
            "seconds": self.seconds,
        }

    def lines(self) -> list[str]:
        low, high = self.interval
        head = {1: "A is stronger", -1: "A is weaker", 0: "no clear difference"}[self.verdict]
        how = f", stopped early after {self.games} of {self.planned_games} games" if self.stopped_early else ""
        d = self.as_dict()
        lines = [
            f"arena {self.a.label} (A) vs {self.b.label} (B): {head}{how}",
            f"  A's share {self.share:.3f}, 95% interval [{low:.3f}, {high:.3f}] (0.25 = equal strength), "
            f"{self.games} games in {_cycles(self.cycles)}, {self.seconds:.1f} s",
            f"  A alone against three B: share {_fmt(d['a_alone_share'])}; B alone against three A: share "
            f"{_fmt(d['b_alone_share'])}",
            "  wins by seat (A alone | B alone): " + ", ".join(
                f"seat {s['seat']} {wins_text(s['a_alone_wins'])}/{s['a_alone_games']} | "
                f"{wins_text(s['b_alone_wins'])}/{s['b_alone_games']}"
                for s in d["seats"]),
        ]
        if self.too_short:
            lines.insert(2, f"  the match is too short to tell the players apart: its interval spans {high - low:.2f} "
                            f"of a share's range; play more games (--games, {CYCLE} a cycle)")
        return lines


def _mean(values: Sequence[float]) -> float | None:
    return sum(values) / len(values) if values else None


def _fmt(value: float | None) -> str:
    return "-" if value is None else f"{value:.3f}"


def cycle_values(outcomes: dict[int, GameOutcome], cycles: int) -> list[float]:
    """A's share in each of the first ``cycles`` cycles (each must be complete)."""
    values = []
    for c in range(cycles):
        total = 0.0
        for index in range(c * CYCLE, (c + 1) * CYCLE):
            o = outcomes[index]
            mine = [p for s, p in zip(o.seats, o.payoff) if s == 0]
            total += sum(mine) / len(mine)
        values.append(total / CYCLE)
    return values


def run_match(a: ArenaPlayer, b: ArenaPlayer, *, games: int = 200, looks: int = stats.DEFAULT_LOOKS,
              early_stop: bool = True, seed: int = 0, log_path: Path | None = None,
              search: SearchSettings | None = None, in_flight: int = 16, threads: int | None = None,
              status: StatusLine | None = None, play=play_games, note=None) -> MatchResult:
    """Plays A against B and returns the result (see the module's text)."""
    with refusals_as(ArenaError):
        check_at_least("games", games, 1)
        check_at_least("looks", looks, 1)
    total_cycles = math.ceil(games / CYCLE)
    planned = total_cycles * CYCLE
    points = look_plan = stats.look_points(total_cycles, looks)
    players = [a, b]
    header = {"format": LOG_FORMAT, "version": LOG_VERSION, "kind": "match", "players": [a.label, b.label],
              "seed": seed, "looks": looks, "planned_games": planned, "early_stop": early_stop,
              "search": _search_dict(search)}
    log = _open_log(log_path, header, planned, match_seats, note)
    status = status or StatusLine(None, enabled=False)
    result = MatchResult(a, b, planned, looks, [])
    start = time.monotonic()
    try:
        for point in look_plan:
            todo = [(i, match_seats(i)) for i in range(point * CYCLE) if i not in log.outcomes]

            def take(outcome: GameOutcome) -> None:
                log.add(outcome)
                status.show(_match_status(a, b, log.outcomes, planned, result), done=len(log.outcomes) / planned)

            status.show(_match_status(a, b, log.outcomes, planned, result), force=True,
                        done=len(log.outcomes) / planned)
            play(players, todo, on_outcome=take, seed=seed, search=search, in_flight=in_flight, threads=threads)
            missing = [i for i in range(point * CYCLE) if i not in log.outcomes]
            if missing:
                raise ArenaFailed(f"{len(missing)} games were not played (first: game {missing[0]})")
            values = cycle_values(log.outcomes, point)
            bounds = stats.interval(values, looks)
            result.cycles = point
            result.share = sum(values) / len(values)
            result.interval = bounds
            result.verdict = stats.clear_of(bounds)
            result.looks_taken.append({"cycles": point, "share": result.share, "interval": list(bounds)})
            if early_stop and result.verdict != 0 and point < points[-1]:
                result.stopped_early = True
                break
    except ArenaStopped:
        raise
    except KeyboardInterrupt:
        raise ArenaStopped(len(log.outcomes), log.path) from None
    except WriteFailed as exc:
        raise ArenaUnwritten(exc, len(log.outcomes), log.path) from None
    finally:
        log.close()
        status.close()
    result.outcomes = [log.outcomes[i] for i in range(result.cycles * CYCLE)]
    result.seconds = time.monotonic() - start
    return result


def _match_status(a, b, outcomes, planned, result) -> str:
    text = f"arena {a.label} vs {b.label}: games {len(outcomes)}/{planned}"
    if result.looks_taken:
        low, high = result.interval
        text += f", A's share {result.share:.3f} [{low:.3f}, {high:.3f}] after {_cycles(result.cycles)}"
    return text


def _cycles(n: int) -> str:
    return f"{n} cycle" if n == 1 else f"{n} cycles"


def _search_dict(search: SearchSettings | None) -> dict | None:
    return None if search is None else search.as_dict()


# ---------------------------------------------------------------------------
# Leagues
# ---------------------------------------------------------------------------
@dataclass
class LeagueResult:
    players: list[ArenaPlayer]
    outcomes: list[GameOutcome]
    table: list[dict]
    seconds: float = 0.0

    def as_dict(self) -> dict:
        return {"kind": "league", "games": len(self.outcomes), "players": [p.as_dict() for p in self.players],
                "rating_model": "openskill PlackettLuce (ranks by payoff; ordinal = mu - 3 sigma)",
                "table": self.table, "seconds": self.seconds}

    def lines(self) -> list[str]:
        width = max(len(row["player"]) for row in self.table)
        lines = [f"arena league: {len(self.players)} players, {len(self.outcomes)} games, {self.seconds:.1f} s",
                 f"  {'player':<{width}}  {'mu':>6}  {'sigma':>5}  {'mu-3s':>6}  {'share':>5}  games"]
        for row in self.table:
            lines.append(f"  {row['player']:<{width}}  {row['mu']:6.2f}  {row['sigma']:5.2f}  {row['ordinal']:6.2f}  "
                         f"{row['share']:5.3f}  {row['games']}")
        return lines


def rate(players: Sequence[ArenaPlayer], outcomes: Sequence[GameOutcome]) -> list[dict]:
    """The rating table of ``outcomes`` (taken in index order), best first."""

    model = PlackettLuce()
    ratings = [model.rating(name=p.label) for p in players]
    payoff = [0.0] * len(players)
    games = [0] * len(players)
    for o in sorted(outcomes, key=lambda o: o.index):
        ranks = [-p for p in o.payoff]  # lower rank is better; equal payoffs tie
        new = model.rate([[ratings[s]] for s in o.seats], ranks=ranks)
        for seat, s in enumerate(o.seats):
            ratings[s] = new[seat][0]
            payoff[s] += o.payoff[seat]
            games[s] += 1
    table = [{"player": p.label, "mu": r.mu, "sigma": r.sigma, "ordinal": r.ordinal(), "games": g,
              "share": (w / g if g else 0.0), "setup": p.as_dict()}
             for p, r, g, w in zip(players, ratings, games, payoff)]
    return sorted(table, key=lambda row: row["ordinal"], reverse=True)


def run_league(players: Sequence[ArenaPlayer], *, games: int = 200, seed: int = 0, log_path: Path | None = None,
               search: SearchSettings | None = None, in_flight: int = 16, threads: int | None = None,
               status: StatusLine | None = None, play=play_games, note=None) -> LeagueResult:
    with refusals_as(ArenaError):
        check_at_least("games", games, 1)
    labels = [p.label for p in players]
    if len(set(labels)) != len(labels):
        raise ArenaError("a player is named twice")
    round_ = league_schedule(len(players))
    planned = math.ceil(games / len(round_)) * len(round_)
    header = {"format": LOG_FORMAT, "version": LOG_VERSION, "kind": "league", "players": labels, "seed": seed,
              "planned_games": planned, "search": _search_dict(search)}
    log = _open_log(log_path, header, planned, lambda index: round_[index % len(round_)], note)
    status = status or StatusLine(None, enabled=False)
    start = time.monotonic()
    try:
        todo = [(i, round_[i % len(round_)]) for i in range(planned) if i not in log.outcomes]

        def take(outcome: GameOutcome) -> None:
            log.add(outcome)
            status.show(f"arena league of {len(players)}: games {len(log.outcomes)}/{planned}",
                        done=len(log.outcomes) / planned)

        status.show(f"arena league of {len(players)}: games {len(log.outcomes)}/{planned}", force=True,
                    done=len(log.outcomes) / planned)
        play(list(players), todo, on_outcome=take, seed=seed, search=search, in_flight=in_flight, threads=threads)
        missing = [i for i in range(planned) if i not in log.outcomes]
        if missing:
            raise ArenaFailed(f"{len(missing)} games were not played (first: game {missing[0]})")
    except ArenaStopped:
        raise
    except KeyboardInterrupt:
        raise ArenaStopped(len(log.outcomes), log.path) from None
    except WriteFailed as exc:
        raise ArenaUnwritten(exc, len(log.outcomes), log.path) from None
    finally:
        log.close()
        status.close()
    outcomes = [log.outcomes[i] for i in range(planned)]
    return LeagueResult(list(players), outcomes, rate(players, outcomes), time.monotonic() - start)


def write_json(result, path: Path) -> None:
    """The result as JSON in ``path``, atomically."""
    files.write_json(Path(path), result.as_dict())
