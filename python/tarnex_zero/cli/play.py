"""The ``play`` subcommand of ``tarnex-zero``: a game against the arena's players in the browser."""
from __future__ import annotations

import sys
from dataclasses import replace
from pathlib import Path

from .. import web
from ..arena.players import PlayerError, parse_player
from ..arena.settings import ARENA_SEARCH
from ..base.exits import EXIT_FAILED, EXIT_USAGE
from ..base.optional import MissingDependency
from ..base.output import program
from . import options as O

PLAYERS_HELP = "greedy | random | uniform[@S] | default[@S] | CHECKPOINT[@S]"
DEFAULT_SIMS = 64
DEFAULT_PACE = 0.6


def add_parser(commands) -> None:
    ap = O.command(
        commands, "play",
        help="play a game against the computer in the browser, and see what the network thinks",
        description=(
            "Serves a page on this machine (127.0.0.1 and a free port unless told otherwise) and prints its "
            "address, with the secret token every request needs, as the first line. You take the seats of "
            "--person; the others are players as the arena names them. Lay a piece from your tray (R turns it, "
            "F flips it), or pick cell by cell; undo, hints, the network's policy and values, a search of N "
            "simulations, saving the game as a record and loading a record or a position are on the page."
        ),
    )
    ap.add_argument("--person", default="0", metavar="SEATS",
                    help="the seats you take, 0 (blue, moves first) to 3, comma-separated; 'none' to watch")
    ap.add_argument("--opponents", default=None, metavar="PLAYERS",
                    help=f"the players of the other seats, in seat order, comma-separated ({PLAYERS_HELP}); "
                         "one name plays all of them (default: default, the package's network, when this "
                         "installation has one, else greedy)")
    O.sims(ap, DEFAULT_SIMS, "simulations per move of a searching player without its own @S")
    ap.add_argument("--analysis", default=None, metavar="PLAYER",
                    help="the network of the analysis and the hints (uniform[@S], default[@S] or CHECKPOINT[@S]; "
                         "default: the first searching opponent's, else uniform)")
    ap.add_argument("--load", type=Path, default=None, metavar="FILE",
                    help="start from a record (.npz, e.g. runs/r1/game-000000.npz) or a saved position (.json)")
    ap.add_argument("--save-dir", type=O.folder, default=Path("played"), metavar="DIR",
                    help="where the page saves games (finished ones as records, others as positions) and the only "
                         "folder it loads games from")
    ap.add_argument("--pace", type=float, default=DEFAULT_PACE, metavar="SECONDS",
                    help="the pause after each computer piece, so that you see what it did (0 for none; it can be "
                         "changed on the page)")
    O.seed(ap, None, "seed of the computer players' random choices (default: a fresh one)")
    ap.add_argument("--host", default="127.0.0.1", help="the address to listen on (the loopback address by default: only this machine can connect)")
    ap.add_argument("--port", type=int, default=0, help="the port to listen on (default: 0, a free one)")
    ap.add_argument("--no-browser", action="store_true", help="only print the address, open no browser")
    ap.set_defaults(handler=run)


def seats_from(person: str, opponents: str) -> tuple[str, str, str, str]:
    """The four seats: ``person`` where the person sits, the opponents in seat order elsewhere."""
    taken: set[int] = set()
    if person.strip().lower() != "none":
        for part in person.split(","):
            if not part.strip().isdigit() or not 0 <= int(part) <= 3:
                raise ValueError(f"--person takes seat numbers 0..3 (or none), not {part.strip()!r}")
            taken.add(int(part))
    others = [name.strip() for name in opponents.split(",") if name.strip()]
    free = [s for s in range(4) if s not in taken]
    if not others and free:
        raise ValueError("--opponents names no player")
    if len(others) == 1:
        others = others * len(free)
    if len(others) != len(free):
        raise ValueError(f"--opponents names {len(others)} players for {len(free)} seats (give one, or one a seat)")
    names = iter(others)
    return tuple(web.PERSON if s in taken else next(names) for s in range(4))


def default_opponent(sims: int) -> str:
    """The package's network when this installation has one, else greedy."""
    try:
        parse_player("default", sims)
    except PlayerError:
        return "greedy"
    return "default"


def analysis_of(seats, sims: int) -> str:
    for name in seats:
        if name != web.PERSON:
            try:
                if parse_player(name, sims).searches:
                    return name
            except PlayerError:
                pass
    return "uniform"


def run(args) -> int:
    prog = program()
    try:
        seats = seats_from(args.person, args.opponents or default_opponent(args.sims))
        if not 1 <= args.sims <= web.MAX_SIMS:
            raise ValueError(f"--sims must be 1..{web.MAX_SIMS}, not {args.sims}")
        if not 0 <= args.pace <= 5:
            raise ValueError(f"--pace must be 0..5 seconds, not {args.pace:g}")
        if not 0 <= args.port <= 65535:
            raise ValueError(f"--port must be 0..65535, not {args.port}")
        setup = web.PlaySetup(seats=seats, sims=args.sims, analysis=args.analysis or analysis_of(seats, args.sims),
                              save_dir=args.save_dir, load=args.load, seed=args.seed, pace=args.pace,
                              search=replace(ARENA_SEARCH, sims_per_move=args.sims))
        table = web.Table(setup)
    except (ValueError, MissingDependency) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    try:
        app = web.make_app(web.play_routes(table), token=web.new_token(), host=args.host, port=args.port)
        return web.serve(app, host=args.host, port=args.port, open_browser=not args.no_browser,
                         title="the game")
    except OSError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    finally:
        table.close()
