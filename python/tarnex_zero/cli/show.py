"""``tarnex-zero show``: pictures of recorded games (SVG, PNG, GIF, HTML replay page), a run's index page,
and a run's live dashboard in the browser (``--serve``).

Exit status: 0 when every picture was written, 1 when a record could not be read or a file not written,
2 for a bad request (one line, nothing written). With --serve: 128 + the signal that stopped the server
(130 for Ctrl-C, 143 for SIGTERM), 1 when its address cannot be listened on.
"""
from __future__ import annotations

import sys
from pathlib import Path

from tarnex.drawing import PLAYER_NAMES

from .. import web
from ..arena.games import PlayerUnusable, make_player_evaluator
from ..arena.players import PlayerError, parse_player
from ..arena.settings import ARENA_SEARCH
from ..base.progress import ProgressLine
from ..networks import UniformEvaluator
from ..show.review import (CachedNetwork, game_digest, network_identity, read_review, review_game, review_path,
                           write_review)
from ..base.errors import SettingsError
from ..base.exits import EXIT_FAILED, EXIT_OK, EXIT_USAGE
from ..base.optional import MissingDependency
from ..base.output import program
from ..records import RecordError, laid_pieces, read_record
from ..show.pages import GameView, write_game_pictures, write_run_index
from ..show.settings import ShowSettings
from . import options as O

# Simulations of each search of a review.
REVIEW_SIMS = 64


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
    sh.add_argument("--review", action="store_true",
                    help="review the record's game: the search's value of every piece for its player and each "
                         "player's largest drops (mistakes) with the piece the search preferred, kept beside the "
                         "record as RECORD.review.json (a second look with the same network and simulations reads "
                         "it back at once); the play page (play --load RECORD) shows it")
    sh.add_argument("--review-network", default=None, metavar="PLAYER",
                    help="with --review: the network (uniform, default or a CHECKPOINT; default: default, the "
                         "package's network, when there is one, else uniform)")
    O.sims(sh, REVIEW_SIMS, "with --review: simulations of each search")
    sh.add_argument("--serve", action="store_true",
                    help="serve the run folder's live dashboard (a local web app) until Ctrl-C")
    sh.add_argument("--host", default="127.0.0.1",
                    help="with --serve: the address to listen on (default 127.0.0.1, this machine only)")
    sh.add_argument("--port", type=int, default=0, help="with --serve: the port (default 0: a free one)")
    sh.add_argument("--no-browser", dest="open_browser", action="store_false",
                    help="with --serve: only print the page's URL (default: open it in a browser too)")
    sh.set_defaults(handler=run)


def review(args) -> int:
    """``show RECORD --review``: the review of the record's game, made or read back."""
    prog = program()
    given = {"--svg": args.svg, "--png": args.png, "--gif": args.gif, "--html": args.html, "--move": args.move}
    asked = [name for name, value in given.items() if value is not None] + (["--serve"] if args.serve else [])
    if asked:
        print(f"{prog}: error: --review writes only the review: {asked[0]} does not go with it", file=sys.stderr)
        return EXIT_USAGE
    if not 1 <= args.sims <= 100_000:
        print(f"{prog}: error: --sims must be 1..100000, not {args.sims}", file=sys.stderr)
        return EXIT_USAGE
    if not Path(args.target).is_file():
        print(f"{prog}: error: --review needs a record file, and {str(args.target)!r} is not one", file=sys.stderr)
        return EXIT_USAGE
    try:
        record = read_record(args.target)
        laid = laid_pieces(record.metadata.get("laid"), len(record.history))
    except RecordError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    name = args.review_network
    if name is None:
        try:
            parse_player("default", args.sims)
            name = "default"
        except PlayerError:
            name = "uniform"
    try:
        player = parse_player(name, args.sims)
        if not player.searches:
            raise PlayerError(f"--review-network {name} has no network to search with")
        network = (UniformEvaluator() if player.kind == "uniform"
                   else CachedNetwork(make_player_evaluator(player, threads=1)))
    except (PlayerError, PlayerUnusable, MissingDependency) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    identity = network_identity(player.label.rpartition("@")[0], network, player.path)
    picks = [int(c) for c in record.history[:, 1]]
    path = review_path(args.target)
    found = read_review(path, game=game_digest(picks, laid), network=identity, sims=player.sims)
    kept = found is not None
    if found is None:
        line = ProgressLine()
        line.keep_drawn(lambda: None)

        def progress(done: int, total: int) -> None:
            if line.due(event=done == total):
                line.draw(f"review: {done}/{total} pieces searched ({player.label})")

        try:
            found = review_game(picks, laid, network, ARENA_SEARCH, player.sims, network=identity, progress=progress)
        finally:
            line.close()
        try:
            write_review(path, found)
        except OSError as exc:
            print(f"{prog}: error: cannot write {path}: {exc.strerror or exc}", file=sys.stderr)
            return EXIT_FAILED
    names = PLAYER_NAMES
    print(f"show: review of {Path(args.target).name} with {player.label}, {len(found['points'])} pieces: "
          f"{'read back from' if kept else 'wrote'} {path}")
    for m in found["mistakes"][:8]:
        print(f"  {names[m['player']]} piece {m['turn'] + 1}: {m['played']['name']} at {m['played']['place']} "
              f"lost {m['drop']:.3f}; the search preferred {m['preferred']['name']} at {m['preferred']['place']}")
    return EXIT_OK


def settings_from(args) -> ShowSettings:
    return ShowSettings(target=args.target, move=args.move, policy=args.policy, labels=args.labels, svg=args.svg,
                        png=args.png, gif=args.gif, html=args.html, serve=args.serve, host=args.host, port=args.port,
                        open_browser=args.open_browser)


def run(args) -> int:
    def refuse(message: str, status: int = EXIT_USAGE) -> int:
        print(f"{program()}: error: {message}", file=sys.stderr)
        return status

    if args.review:
        return review(args)
    if args.review_network is not None or args.sims != REVIEW_SIMS:
        return refuse("--review-network and --sims go with --review")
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
