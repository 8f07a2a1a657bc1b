"""``tarnex-zero show``: pictures of recorded games (SVG, PNG, GIF, HTML replay page), a run's index page,
and a run's live dashboard in the browser (``--serve``).

Exit status: 0 when every picture was written, 1 when a record could not be read or a file not written,
2 for a bad request (one line, nothing written). With --serve: 128 + the signal that stopped the server
(130 for Ctrl-C, 143 for SIGTERM), 1 when its address cannot be listened on.
"""
from __future__ import annotations

import sys
from pathlib import Path

from .. import web
from ..base.errors import SettingsError
from ..base.exits import EXIT_FAILED, EXIT_OK, EXIT_USAGE
from ..base.optional import MissingDependency
from ..base.output import program
from ..records import RecordError
from ..show.pages import GameView, write_game_pictures, write_run_index
from ..show.settings import ShowSettings
from . import options as O


def add_parser(commands) -> None:
    sh = O.command(
        commands, "show",
        help="pictures of a recorded game (SVG, PNG, GIF, HTML replay page), an index page of a run, or a run's "
             "live dashboard (--serve)",
        description=(
            "Pictures of a self-play record (OUT/game-NNNNNN.npz): the board after move N as SVG or PNG (with "
            "--policy the board before move N with the search's visit fractions as a heat map), an animated GIF "
            "with one frame per piece, and an HTML page that replays the game in a browser (slider, arrow keys, "
            "heat map). With a run folder, --html writes an index page of its games and a page per game beside it, "
            "and --serve serves its live dashboard: for a loop the strength over generations, the rating ladder, "
            "the training losses, the self-play throughput, the latest games to replay and the log; for a "
            "self-play folder its summaries and games. The page follows the run as it writes, and works on a "
            "finished run too. The URL (with its secret token) is the first line printed; Ctrl-C stops it."
        ),
    )
    sh.add_argument("target", type=Path, metavar="RECORD_OR_FOLDER", help="a record file, or a run folder (with --html: its index page; with --serve: its dashboard)")
    sh.add_argument("--move", type=int, default=None, metavar="N",
                    help="the position after move N (moves are cells, counted from 1; 0 is the start; default: the end); "
                         "the --html page opens there")
    sh.add_argument("--policy", action="store_true",
                    help="show the position before move N with the search's visit fractions for move N")
    sh.add_argument("--labels", action="store_true", help="write each cell's number in it")
    sh.add_argument("--svg", type=Path, metavar="FILE", help="write the board as SVG")
    sh.add_argument("--png", type=Path, metavar="FILE", help="write the board as PNG")
    sh.add_argument("--gif", type=Path, metavar="FILE", help="write an animation of the whole game, one frame per piece")
    sh.add_argument("--html", type=Path, metavar="FILE", help="write a self-contained replay page (or a run's index page)")
    sh.add_argument("--serve", action="store_true",
                    help="serve the run folder's live dashboard (a local web app) until Ctrl-C")
    sh.add_argument("--host", default="127.0.0.1",
                    help="with --serve: the address to listen on (default 127.0.0.1, this machine only)")
    sh.add_argument("--port", type=int, default=0, help="with --serve: the port (default 0: a free one)")
    sh.add_argument("--no-browser", dest="open_browser", action="store_false",
                    help="with --serve: only print the page's URL (default: open it in a browser too)")
    sh.set_defaults(handler=run)


def settings_from(args) -> ShowSettings:
    return ShowSettings(target=args.target, move=args.move, policy=args.policy, labels=args.labels, svg=args.svg,
                        png=args.png, gif=args.gif, html=args.html, serve=args.serve, host=args.host, port=args.port,
                        open_browser=args.open_browser)


def run(args) -> int:
    def refuse(message: str, status: int = EXIT_USAGE) -> int:
        print(f"{program()}: error: {message}", file=sys.stderr)
        return status

    settings = settings_from(args)
    try:
        settings.check()
    except SettingsError as exc:
        return refuse(str(exc))
    if settings.serve:
        try:
            app = web.make_app(web.dashboard_routes(settings.target), token=web.new_token(), host=settings.host,
                               port=settings.port)
            return web.serve(app, host=settings.host, port=settings.port, open_browser=settings.open_browser,
                             title=f"the dashboard of {settings.target}")
        except MissingDependency as exc:
            return refuse(str(exc))
        except OSError as exc:  # the address cannot be listened on
            return refuse(str(exc), EXIT_FAILED)
    if settings.index:
        try:
            written, problems = write_run_index(settings.target, settings.html)
        except OSError as exc:
            return refuse(f"cannot write {exc.filename or settings.html}: {exc.strerror or exc}", EXIT_FAILED)
        for line in problems:
            print(f"{program()}: skipped {line}", file=sys.stderr)
        pages = len(written) - 1
        print(f"show: {pages} game page{'' if pages == 1 else 's'} and the index {settings.html}")
        return EXIT_FAILED if problems else EXIT_OK
    try:
        view = GameView.from_file(settings.target)
    except RecordError as exc:
        return refuse(str(exc), EXIT_FAILED)
    try:
        written = write_game_pictures(view, move=settings.move, policy=settings.policy, labels=settings.labels,
                                      svg=settings.svg, png=settings.png, gif=settings.gif, html_path=settings.html)
    except ValueError as exc:
        return refuse(str(exc))
    except OSError as exc:
        return refuse(f"cannot write {exc.filename or ''}: {exc.strerror or exc}", EXIT_FAILED)
    print(f"show: {view.name}, {view.moves} moves: wrote " + ", ".join(str(p) for p in written))
    return EXIT_OK
