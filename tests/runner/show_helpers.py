"""Shared by the picture tests: a small run of recorded games and engine oracles for its positions."""
from pathlib import Path

import pytest
import tarnex

from runner_helpers import FAST, cli, record_files
from tarnex_zero import records


@pytest.fixture(scope="session")
def demo_run(tmp_path_factory) -> Path:
    """Two self-play games recorded by the command line (2 simulations a move)."""
    out = tmp_path_factory.mktemp("show") / "run"
    done = cli("selfplay", "--games", 2, "--out", out, "--sims-per-move", 8, *FAST[:2], "--no-progress")
    assert done.returncode == 0, done.stderr
    assert len(record_files(out)) == 2
    return out


def record_of(run: Path, index: int = 0) -> tuple[Path, records.GameRecord]:
    path = record_files(run)[index]
    return path, records.read_record(path)


def position(history, move: int) -> tarnex.Game:
    """The engine's game after the first `move` picks."""
    return tarnex.Game.from_picks([tuple(h) for h in history[:move].tolist()])


def owner_colour(state_byte: int) -> str:
    from tarnex import drawing

    owner = state_byte & 0x0F
    return drawing.PLAYER_COLOURS[owner - 1] if owner else drawing.EMPTY_COLOUR


def pieces_laid(game: tarnex.Game) -> int:
    """Pieces on the board: what the players no longer hold."""
    return sum(tarnex.PIECE_COUNT - len(game.board.pieces(p)) for p in range(4))


def piece_end_moves(history) -> list[int]:
    """Oracle: the move numbers (picks applied) right after each completed piece, from the engine's piece lists."""
    game = tarnex.Game()
    ends, held = [], pieces_laid(game)
    for n, (_, cell) in enumerate(history.tolist(), start=1):
        game.apply(cell)
        now = pieces_laid(game)
        if now != held:
            ends.append(n)
            held = now
    return ends


def show(*args):
    """Runs ``tarnex-zero show ARGS`` in this process; returns its status and what it printed."""
    import contextlib
    import io
    import types

    from tarnex_zero.cli import main

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main(["show", *map(str, args)])
        except SystemExit as exit_:  # argparse refusals
            status = exit_.code
    return types.SimpleNamespace(returncode=status, stdout=out.getvalue(), stderr=err.getvalue())
