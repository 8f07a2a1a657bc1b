"""The command line: ``tarnex-zero COMMAND`` (also ``python -m tarnex_zero COMMAND``).

Exit status: 0 when every requested game is on disk, 1 when games failed, the
inference side or every worker process failed, or --summary-json could not be written, 2 for bad settings (one line,
nothing started), 130 after Ctrl-C, 143 after SIGTERM and 129 after SIGHUP (finished records are kept; the same
command continues).
"""
from __future__ import annotations

import argparse
import atexit
import signal
import sys

from ..base import output
from ..base.exits import EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE, stopped_status
from ..base.signals import (StopSignals, hold_stop_signals, release_stop_signals, seen_signal, signal_name,
                            stop_signals_held)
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
    held = stop_signals_held()  # by the entry point
    early = release_stop_signals()  # the command puts its own handlers in place
    if early is not None:  # while the program started: nothing has begun
        print(f"{output.program()}: stopped by {signal_name(early)} before it began", file=sys.stderr)
        return stopped_status(early)
    try:
        return args.handler(args)
    except KeyboardInterrupt:  # Ctrl-C before or after the command's own handling of it
        print(f"{output.program()}: stopped by Ctrl-C", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        if held:  # held again from the command's end to the process's exit (see entry)
            hold_stop_signals()


def entry() -> None:
    """``tarnex-zero`` and ``python -m tarnex_zero``: the command, then the process's exit with its
    status. The stop signals are held (noted, see ``base.signals``) from the program's start until
    the command begins, and again once it is over; then ignored, for the interpreter's shutdown
    puts their default action back, and a signal in that moment would otherwise end the process
    by the signal. A signal the command did not act on (one that came as it ended, its work all
    done) is said in one line, and the process exits with the stopped status."""
    hold_stop_signals()
    try:
        status = main()
        # What is left of the end while a signal is still noted: the output (a reader waiting for
        # the summary gets it now) and the exit hooks (the inference servers leave their networks).
        _flush_output()
        atexit._run_exitfuncs()
    finally:
        hold_stop_signals()
        late = seen_signal()
        for sig in StopSignals.NAMES:
            signal.signal(sig, signal.SIG_IGN)
    late = late or seen_signal()  # one noted as the handlers were being set
    if late is not None and status == EXIT_OK:
        print(f"{output.program()}: {signal_name(late)} came as the command ended: its work is done and kept",
              file=sys.stderr, flush=True)
        status = stopped_status(late)
    sys.exit(status)


def _flush_output() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass


if __name__ == "__main__":
    entry()
