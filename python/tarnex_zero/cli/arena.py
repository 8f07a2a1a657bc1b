"""The ``arena`` subcommand of ``tarnex-zero``."""
from __future__ import annotations

import sys
from pathlib import Path

from ..arena.games import ArenaFailed, PlayerUnusable
from ..arena.match import ARENA_EXPLORATION_FRACTION, ArenaError, ArenaStopped, ArenaUnwritten, StatusLine, write_json
from ..arena.players import PlayerError
from ..arena.run import run_arena
from ..arena.settings import ArenaSettings
from ..base.errors import SettingsError
from ..base.exits import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE
from ..base.output import program
from ..base.ray_options import RayOptions
from ..cluster.arena import run_arena_on_ray
from ..play.settings import SearchSettings
from . import options as O

# 2: bad settings or players, a checkpoint that does not load included; 1: games that could not be played.


def add_parser(commands) -> None:
    d = ArenaSettings(players=())
    ap = O.command(
        commands, "arena",
        help="measure one player against another, or rate several",
        description=(
            "Two players: A alone against three copies of B in every seat, and B alone against three A, "
            "in cycles of 8 games; prints A's payoff share (0.25 = equal strength) with a 95% interval and "
            "the wins by seat, and stops early once the interval is clear of 0.25. Four or more players: "
            "every group of four in every seat rotation, rated with openskill (Plackett-Luce). A player is "
            "random, greedy, uniform, default (the network that comes with the package) or a checkpoint file; a "
            "searching player may carry its own simulations as NAME@S."
        ),
    )
    ap.add_argument("players", nargs="+", metavar="PLAYER",
                    help="random | greedy | uniform[@S] | default[@S] | CHECKPOINT[@S]; two for a match, four "
                         "or more for a rating table")
    ap.add_argument("--games", type=int, default=d.games,
                    help="games to play at most (a match rounds up to whole cycles of 8, a league to whole rounds)")
    O.sims(ap, d.search.sims_per_move, "simulations per move of a searching player without its own @S")
    ap.add_argument("--json", type=Path, default=None, metavar="FILE", help="write the result to FILE as JSON")
    ap.add_argument("--games-log", type=Path, default=None, metavar="FILE",
                    help="keep every finished game in FILE (JSON lines); the same command with the same FILE "
                         "continues a stopped arena")
    ap.add_argument("--looks", type=int, default=d.looks,
                    help="how many times a match is looked at for the early stop (the interval is adjusted for "
                         "all of them)")
    ap.add_argument("--no-early-stop", action="store_true", help="play every game of a match")
    O.seed(ap, d.seed, "seed of the games' random choices")
    O.in_flight(ap, d.in_flight, O.IN_FLIGHT_BY_PIPELINE)
    O.game_threads(ap, "games searching at the same moment (default: the usable cores)")
    O.sample_moves(ap, "a searching player samples moves 1 .. M-1 in proportion to the visits, then plays the "
                       "most visited")
    O.first_play(ap)
    O.root(ap, match=True)
    O.precision(ap, "float: the networks as trained; int8: every network player but uniform plays its "
                    "checkpoint's int8 export (train --int8)")
    O.no_progress(ap)
    O.ray_cluster(ap, O.RayHelp(
        title="the games on a Ray cluster (pip install \".[ray]\")", backend="where the games run",
        workers="Ray workers (default: the cluster's CPUs divided by --cpus-per-worker)",
        cpus_per_worker="CPUs of each Ray worker (its games search on them, --in-flight at once)"))
    ap.set_defaults(handler=run)


def settings_from(args) -> ArenaSettings:
    return ArenaSettings(
        players=tuple(args.players), games=args.games, looks=args.looks, early_stop=not args.no_early_stop,
        seed=args.seed, games_log=args.games_log, json_path=args.json,
        search=SearchSettings(sims_per_move=args.sims, sample_moves=args.sample_moves,
                              exploration_fraction=ARENA_EXPLORATION_FRACTION, first_play=args.first_play,
                              root=args.root, gumbel_k=args.gumbel_k),
        in_flight=args.in_flight, threads=args.threads, progress=not args.no_progress, backend=args.backend,
        precision=args.precision,
        ray=RayOptions(args.address, args.workers, args.cpus_per_worker))


def run(args) -> int:
    prog = program()
    settings = settings_from(args)
    status = StatusLine(sys.stderr, enabled=settings.progress)

    def message(line: str) -> None:  # a line of the cluster's, below the status line
        status.close()
        print(line, file=sys.stderr, flush=True)

    try:
        if settings.backend == "ray":
            result = run_arena_on_ray(settings, status=status, message=message)
        else:
            result = run_arena(settings, status=status)
    except (ArenaError, PlayerError, PlayerUnusable, SettingsError) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except ArenaFailed as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        if isinstance(exc, ArenaUnwritten):
            print(f"{prog}: {exc.finished} finished game{'' if exc.finished == 1 else 's'} kept in {exc.log_path} "
                  "(the same command continues once it can write)", file=sys.stderr)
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
