"""The ``arena`` subcommand of ``tarnex-zero``."""
from __future__ import annotations

import contextlib
import os
import sys
from pathlib import Path

from ..arena import stats as arena_stats
from ..arena.games import ArenaFailed, PlayerUnusable
from ..arena.match import (ARENA_EXPLORATION_FRACTION, ArenaError, ArenaStopped, StatusLine, run_league, run_match,
                           write_json)
from ..arena.players import PlayerError, parse_player
from ..base.exits import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE
from ..base.files import check_output_file
from ..base.output import program
from ..cluster.arena import RayArena
from ..play import settings as S
from . import options as O

# 2: bad settings or players, a checkpoint that does not load included; 1: games that could not be played.


def add_parser(commands) -> None:
    ap = O.command(
        commands, "arena",
        help="measure one player against another, or rate several",
        description=(
            "Two players: A alone against three copies of B in every seat, and B alone against three A, "
            "in cycles of 8 games; prints A's payoff share (0.25 = equal strength) with a 95% interval and "
            "the wins by seat, and stops early once the interval is clear of 0.25. Four or more players: "
            "every group of four in every seat rotation, rated with openskill (Plackett-Luce). A player is "
            "random, greedy, uniform or a checkpoint file; a searching player may carry its own simulations "
            "as NAME@S."
        ),
    )
    ap.add_argument("players", nargs="+", metavar="PLAYER",
                    help="random | greedy | uniform[@S] | CHECKPOINT[@S]; two for a match, four or more for a "
                         "rating table")
    ap.add_argument("--games", type=int, default=200,
                    help="games to play at most (a match rounds up to whole cycles of 8, a league to whole rounds)")
    O.sims(ap, S.DEFAULT_SIMS_PER_MOVE, "simulations per move of a searching player without its own @S")
    ap.add_argument("--json", type=Path, default=None, metavar="FILE", help="write the result to FILE as JSON")
    ap.add_argument("--games-log", type=Path, default=None, metavar="FILE",
                    help="keep every finished game in FILE (JSON lines); the same command with the same FILE "
                         "continues a stopped arena")
    ap.add_argument("--looks", type=int, default=arena_stats.DEFAULT_LOOKS,
                    help="how many times a match is looked at for the early stop (the interval is adjusted for "
                         "all of them)")
    ap.add_argument("--no-early-stop", action="store_true", help="play every game of a match")
    O.seed(ap, 0, "seed of the games' random choices")
    O.in_flight(ap, 16)
    O.game_threads(ap, "games searching at the same moment (default: the usable cores)")
    O.sample_moves(ap, "a searching player samples moves 1 .. M-1 in proportion to the visits, then plays the "
                       "most visited")
    O.first_play(ap)
    O.no_progress(ap)
    O.ray_cluster(ap, O.RayHelp(
        title="the games on a Ray cluster (pip install \".[ray]\")", backend="where the games run",
        workers="Ray workers (default: the cluster's CPUs divided by --cpus-per-worker)",
        cpus_per_worker="CPUs of each Ray worker (its games search on them, --in-flight at once)"))
    ap.set_defaults(handler=run)


@contextlib.contextmanager
def _games_backend(args, status):
    """The play function's keyword for run_match/run_league: none for local games, a RayArena's
    play for --backend ray (whose workers stop when the arena ends)."""

    if args.backend != "ray":
        for name, value, default in (("address", args.address, None), ("workers", args.workers, None),
                                     ("cpus-per-worker", args.cpus_per_worker, 1)):
            if value != default:
                raise ArenaError(f"--{name} needs --backend ray")
        yield {}
        return
    if args.workers is not None and args.workers < 1:
        raise ArenaError(f"--workers must be at least 1, not {args.workers}")
    if args.cpus_per_worker < 1:
        raise ArenaError(f"--cpus-per-worker must be at least 1, not {args.cpus_per_worker}")

    def message(line: str) -> None:
        status.close()
        print(line, file=sys.stderr, flush=True)

    with RayArena(ray_address=args.address, workers=args.workers, cpus_per_worker=args.cpus_per_worker,
                  in_flight=args.in_flight, message=message, ray_log=Path(os.devnull)) as ray_arena:
        yield {"play": ray_arena.play}


def run(args) -> int:
    prog = program()
    try:
        if args.sims < 1:
            raise ArenaError(f"--sims must be at least 1, not {args.sims}")
        players = [parse_player(text, args.sims) for text in args.players]
        if len(players) == 3 or len(players) < 2:
            raise ArenaError("give two players for a match or at least four for a rating table")
        sims = sorted({p.sims for p in players if p.searches})
        if len(sims) > 1:
            raise ArenaError(f"the searching players must share one simulation count (the games' search "
                             f"settings are per game), not {', '.join(map(str, sims))}")
        search = S.SearchSettings(sims_per_move=args.sims, sample_moves=args.sample_moves,
                                  exploration_fraction=ARENA_EXPLORATION_FRACTION, first_play=args.first_play)
        search.check()
        check_output_file(args.json, "--json")
        status = StatusLine(sys.stderr, enabled=not args.no_progress)
        with _games_backend(args, status) as play:
            if len(players) == 2:
                result = run_match(players[0], players[1], games=args.games, looks=args.looks,
                                   early_stop=not args.no_early_stop, seed=args.seed, log_path=args.games_log,
                                   search=search, in_flight=args.in_flight, threads=args.threads, status=status,
                                   **play)
            else:
                result = run_league(players, games=args.games, seed=args.seed, log_path=args.games_log,
                                    search=search, in_flight=args.in_flight, threads=args.threads, status=status,
                                    **play)
    except (ArenaError, PlayerError, PlayerUnusable, S.SettingsError) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except ArenaFailed as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt as exc:
        print(f"{prog}: stopped by Ctrl-C{kept_text(exc)}", file=sys.stderr)
        return EXIT_INTERRUPTED
    for line in result.lines():
        print(line, flush=True)
    if args.json is not None:
        try:
            write_json(result, args.json)
        except OSError as exc:
            print(f"{prog}: error: the result could not be written to {str(args.json)!r}: {exc.strerror or exc}",
                  file=sys.stderr)
            return EXIT_FAILED
    return EXIT_OK


def kept_text(stop: KeyboardInterrupt) -> str:
    """What a stopped arena kept, for its last line."""

    if not isinstance(stop, ArenaStopped):  # before the games began
        return ""
    games = f"{stop.finished} finished game" + ("" if stop.finished == 1 else "s")
    if stop.log_path is None:
        return f"; {games} not kept (--games-log FILE keeps them)"
    return f"; {games} kept in {stop.log_path} (the same command continues)"
