"""A teacher's games: a search-free player plays every seat of self-play, its chosen cells are the
records' policy targets, and the loop's first generation learns from them."""
import json

import numpy as np
import pytest
import tarnex

from runner_helpers import FAST, check_record, cli, record_files

from tarnex_zero import records
from tarnex_zero.networks import UniformEvaluator
from tarnex_zero.networks.frame import from_mover_frame, to_mover_frame
from tarnex_zero.play import native
from tarnex_zero.training import load_window


@pytest.mark.parametrize("teacher", ["greedy", "random"])
def test_a_teachers_records_are_its_games_with_its_moves_as_targets(tmp_path, teacher):
    out = tmp_path / "teacher"
    done = cli("selfplay", "--teacher", teacher, "--games", 3, "--out", out, "--game-seed", 7, "--threads", 2,
               "--in-flight", 3, *FAST)
    assert done.returncode == 0, done.stderr
    # The very games the search-free player plays on its own (whose choices the arena's tests check).
    alone = native.play_games([UniformEvaluator()], [(teacher,) * 4] * 3, game_seed=7, threads=2, cache_mb=0)
    paths = record_files(out)
    assert len(paths) == 3
    for path, game in zip(paths, alone):
        record = check_record(path)
        assert np.array_equal(record.history, game.history)
        cells = record.history[:, 1]
        assert np.array_equal(record.policies.argmax(axis=1), cells)
        assert np.array_equal(record.policies[np.arange(len(cells)), cells], np.ones(len(cells)))
        meta = records.read_record(path).metadata
        assert meta["network"]["name"] == f"teacher:{teacher}" and meta["runner"]["teacher"] == teacher
    # Training takes every move as a target, in the mover's frame, with either policy target.
    for target in ("visits", "improved"):
        window = load_window([out], window_min=10**6, window_max=10**6, validation=0.0, policy_target=target)
        moves = [records.read_record(p).history for p in paths]
        history = np.concatenate(moves)
        one_hot = np.zeros((len(history), 400), dtype=np.float32)
        one_hot[np.arange(len(history)), history[:, 1]] = 1.0
        assert window.policy_valid.all() and len(window) == len(history)
        assert np.array_equal(window.policies.astype(np.float32), to_mover_frame(one_hot, history[:, 0]))


def _cells_of(game, player, placement):
    piece_position, variant, anchor = placement
    piece = tarnex.pieces()[game.board.pieces(player)[piece_position]]
    return {anchor + s for s in piece.variants[variant].squares}


def test_placement_targets_are_the_teachers_pieces_still_to_lay(tmp_path):
    out = tmp_path / "teacher"
    done = cli("selfplay", "--teacher", "greedy", "--games", 2, "--out", out, "--game-seed", 3, "--threads", 2, *FAST)
    assert done.returncode == 0, done.stderr
    window = load_window([out], window_min=10**6, window_max=10**6, validation=0.0, teacher_target="placement")
    history = np.concatenate([records.read_record(p).history for p in record_files(out)])
    # back in the board's frame, one row a move
    targets = from_mover_frame(window.policies.astype(np.float32), history[:, 0])
    game, starts, held = None, 0, None
    for m, (player, cell) in enumerate(history.tolist()):
        if game is None or game.over:
            game = tarnex.Game()
        support = set(np.flatnonzero(targets[m]).tolist())
        assert cell in support and support <= set(game.legal_tiles())
        assert np.allclose(targets[m][sorted(support)], 1.0 / len(support), rtol=1e-3)  # float16
        if m == 0 or history[m - 1][0] != player or len(game.board.pieces(player)) != held:
            # a turn's first pick: the target is one whole placement the player may lay
            held = len(game.board.pieces(player))
            placements = {p for options in game.placements().values() for p in options}
            assert any(_cells_of(game, player, p) == support for p in placements), m
            starts += 1
        game.apply(cell)
    assert starts > 80  # every piece of two games


@pytest.mark.parametrize("extra, message", [
    (["--teacher", "greedy", "--transport", "inproc"], "--transport native"),
    (["--teacher", "uniform"], "--teacher"),
])
def test_a_teacher_is_refused_where_it_cannot_play(tmp_path, extra, message):
    done = cli("selfplay", "--games", 1, "--out", tmp_path / "x", *FAST, *extra)
    assert done.returncode == 2 and message in done.stderr
    assert not (tmp_path / "x").exists()


def test_the_loop_plays_its_first_generation_with_the_teacher_and_then_its_own_network(tmp_path):
    torch = pytest.importorskip("torch")
    out = tmp_path / "loop"
    done = cli("loop", "--out", out, "--generations", 2, "--teacher", "greedy", "--first-games", 4, "--games", 2,
               "--sims", 2, "--blocks", 1, "--channels", 8, "--steps", 3, "--first-steps", 5, "--batch-size", 32,
               "--window-min", 200,
               "--gate-games", 8, "--anchor-games", 8, "--in-flight", 4, "--threads", 2, "--no-gate",
               "--no-progress", timeout=300)
    assert done.returncode == 0, done.stderr
    first = [records.read_record(p).metadata for p in record_files(out / "gen-0001" / "records")]
    second = [records.read_record(p).metadata for p in record_files(out / "gen-0002" / "records")]
    assert len(first) == 4 and {m["network"]["name"] for m in first} == {"teacher:greedy"}
    assert len(second) == 2 and all(m["network"]["name"] != "teacher:greedy" and "teacher" not in m["runner"]
                                    for m in second)
    assert {m["runner"]["checkpoint"] for m in second} == {str(out / "gen-0001" / "train" / "checkpoint.pt")}
    state = json.loads((out / "loop.json").read_text())
    assert state["settings"]["teacher"] == "greedy"
    # Generation 1 trains its own --first-steps from scratch, generation 2 --steps from it.
    steps = [torch.load(out / f"gen-000{g}" / "train" / "checkpoint.pt", weights_only=True)["training"]["step"]
             for g in (1, 2)]
    assert steps == [5, 3]
    # A continued loop keeps its teacher: another one is refused.
    other = cli("loop", "--out", out, "--generations", 3, "--teacher", "random", "--no-progress")
    assert other.returncode == 2 and "--teacher 'greedy'" in other.stderr
