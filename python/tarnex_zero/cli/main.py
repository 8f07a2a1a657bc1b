"""The command line: ``tarnex-zero COMMAND`` (also ``python -m tarnex_zero COMMAND``).

Exit status: 0 when every requested game is on disk, 1 when games failed, the
inference side or every worker process failed, or --summary-json could not be written, 2 for bad settings (one line,
nothing started), 130 after Ctrl-C, 143 after SIGTERM and 129 after SIGHUP (finished records are kept; the same
command continues).
"""
from __future__ import annotations

import argparse
import signal
import sys

from ..base import output
from ..base.exits import EXIT_INTERRUPTED, EXIT_USAGE
from ..base.signals import StopSignals
from . import arena, loop, play, selfplay, show, train

__all__ = ["main", "build_parser"]


class _OneLineParser(argparse.ArgumentParser):
    """Refuses bad arguments with one line (no usage block)."""

    def error(self, message: str):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _OneLineParser(prog="tarnex-zero", description="Self-play training data for the four-player "
                            "polyomino placement game.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_OneLineParser)
    selfplay.add_parser(commands)
    arena.add_parser(commands)
    loop.add_parser(commands)
    show.add_parser(commands)
    play.add_parser(commands)
    train.add_parser(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "handler", None) is None:
        parser.print_help()
        return EXIT_USAGE
    output.command = args.command
    try:
        return args.handler(args)
    except KeyboardInterrupt:  # Ctrl-C before or after the command's own handling of it
        print(f"{output.program()}: stopped by Ctrl-C", file=sys.stderr)
        return EXIT_INTERRUPTED


def entry() -> None:
    """``tarnex-zero`` and ``python -m tarnex_zero``: the command, then the process's exit with its
    status. Once the command is over its status stands: the stop signals are ignored from then on,
    for the interpreter's shutdown puts their default action back, and a signal in that moment
    would otherwise end the process by the signal (its work all done)."""
    try:
        status = main()
    finally:
        for sig in StopSignals.NAMES:
            signal.signal(sig, signal.SIG_IGN)
    sys.exit(status)


if __name__ == "__main__":
    entry()
