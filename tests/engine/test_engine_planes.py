"""The network input planes of a position."""

import subprocess
import sys

import numpy as np
import pytest

import engine_oracle as oracle
import tarnex


def single_squares(turns):
    """Players 0, 1, 2, 3, 0, 1 in turn each lay the single square (piece position 0)."""
    game = tarnex.Game()
    for cell in [0, 19, 399, 380, 21, 38][:turns]:
        game.apply(cell, piece=0)
    return game


def test_start_position():
    game = tarnex.Game()
    planes = game.planes()
    assert planes.shape == (5, 400) and planes.dtype == np.float32
    assert not planes[:4].any()
    assert sorted(np.flatnonzero(planes[4])) == game.legal_tiles()
    assert set(np.unique(planes)) <= {0.0, 1.0}


@pytest.mark.parametrize(
    "turns, to_move, plane_of_cell_0, plane_of_cell_399",
    [
        (1, 1, 0, None),
        (2, 2, 3, None),
        (3, 3, 2, 0),
        (4, 0, 1, 3),
        (6, 2, 3, 1),
    ],
)
def test_squares_are_seen_from_the_player_to_move(turns, to_move, plane_of_cell_0, plane_of_cell_399):
    game = single_squares(turns)
    assert game.current_player == to_move
    planes = game.planes()
    assert planes[plane_of_cell_0][0] == 1.0 and planes[:4, 0].sum() == 1.0
    if plane_of_cell_399 is not None:
        assert planes[plane_of_cell_399][399] == 1.0 and planes[:4, 399].sum() == 1.0
    assert np.array_equal(planes, oracle.expected_planes(game.board.cells, to_move, game.legal_tiles()))


def test_cells_picked_in_the_current_turn_are_the_movers():
    game = tarnex.Game.from_picks([0, 1])
    planes = game.planes()
    assert planes[1][0] == planes[1][1] == 1.0
    assert planes[:4].sum() == 2.0
    assert sorted(np.flatnonzero(planes[4])) == game.legal_tiles()


def test_blocked_empty_cells_are_empty():
    game = single_squares(1)
    assert game.board.cells[1] == 0x10 and game.board.cells[20] == 0x10
    planes = game.planes()
    assert not planes[:4, [1, 20]].any()
    assert planes[:4].sum() == 1.0  # only cell 0 is covered


def test_planes_are_a_fresh_array_each_call():
    game = tarnex.Game()
    first = game.planes()
    first[:] = 7.0
    assert set(np.unique(game.planes())) == {0.0, 1.0}


def test_finished_game_has_no_planes():
    game = tarnex.Game()
    while not game.over:
        game.apply(game.legal_tiles()[-1], piece=0)
    with pytest.raises(ValueError, match="No current player"):
        game.planes()


def test_nested_lists_without_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import tarnex\n"
        "g = tarnex.Game.from_picks([0, 1])\n"
        "p = g.planes()\n"
        "assert type(p) is list and len(p) == 5\n"
        "assert all(type(row) is list and len(row) == 400 for row in p)\n"
        "assert all(type(x) is float for row in p for x in row)\n"
        "assert p[1][0] == p[1][1] == 1.0 and sum(map(sum, p[:4])) == 2.0\n"
        "assert [c for c in range(400) if p[4][c] == 1.0] == g.legal_tiles()\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
