"""Shared by the runner's end-to-end tests: run the CLI, check a folder of records."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import tarnex

from tarnex_zero import records

FAST = ["--network", "uniform", "--sims-per-move", "2", "--no-progress"]


def stoppable(transport: str) -> list:
    """FAST for a run that a test stops once it has written a record or two: the native search
    answers the uniform network without Python, so at two simulations a move its whole run can end
    before the signal lands; deeper searches keep it playing for seconds."""
    return [*FAST, "--sims-per-move", "200"] if transport == "native" else FAST


def cli(*args, timeout=240, **kwargs):
    """Runs python -m tarnex_zero with args; returns the CompletedProcess (text)."""
    return subprocess.run([sys.executable, "-m", "tarnex_zero", *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, **kwargs)


def start_cli(*args, **kwargs):
    """Starts python -m tarnex_zero in a session of its own (so that a signal can go to its whole group)."""
    return subprocess.Popen([sys.executable, "-m", "tarnex_zero", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **kwargs)


def summary(path: Path) -> dict:
    return json.loads(Path(path).read_text())


def check_record(path: Path) -> records.GameRecord:
    """Replays a record in tarnex: every move legal and by the player to move, scores and payoff as the game's."""
    rec = records.read_record(path)
    assert rec.history.shape == (len(rec.policies), 2) and rec.policies.shape[1] == 400
    game = tarnex.Game()
    for move, (player, cell) in enumerate(rec.history.tolist()):
        assert game.current_player == player, f"move {move}: {player} is not the player to move"
        legal = set(game.legal_tiles())
        visited = set(np.flatnonzero(rec.policies[move] > 0).tolist())
        assert cell in legal, f"move {move}: cell {cell} is not legal"
        assert visited <= legal, f"move {move}: visits on illegal cells {sorted(visited - legal)}"
        assert abs(float(rec.policies[move].sum()) - 1.0) < 1e-4
        game.apply(cell)
    assert game.over
    assert rec.scores.tolist() == list(game.score())
    best = max(rec.scores.tolist())
    winners = [p for p in range(4) if rec.scores[p] == best]
    expected = [1.0 / len(winners) if p in winners else 0.0 for p in range(4)]
    assert np.allclose(rec.payoff, expected) and np.allclose(rec.payoff, game.payoff())
    return rec


def record_files(out: Path) -> list[Path]:
    return sorted(Path(out).glob("game-*.npz"))


def only_complete_records(out: Path) -> set[int]:
    """Checks that every record file in out reads and replays; returns their indices."""
    indices = set()
    for path in record_files(out):
        check_record(path)
        indices.add(int(path.stem.split("-")[1]))
    assert indices == records.completed_games(out)
    return indices
