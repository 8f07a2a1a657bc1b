"""Board: cell state bytes, blocked bits, frontier sets, scores and the fit test."""

import copy

import pytest

import engine_oracle as oracle
import tarnex
from engine_oracle import HOME, picture


def test_new_board():
    board = tarnex.Board()
    assert board.cells == bytes(400)
    for p in range(4):
        assert board.corners(p) == {HOME[p]}
        assert board.pieces(p) == list(range(21))
    assert board.scores() == [-89] * 4
    assert board.consistency_error() == ""


@pytest.mark.parametrize(
    "cell, player, changed, corners",
    [
        (0, 0, {0: 0xF1, 1: 0x10, 20: 0x10}, {21}),
        (19, 1, {19: 0xF2, 18: 0x20, 39: 0x20}, {38}),
        (399, 2, {399: 0xF3, 398: 0x40, 379: 0x40}, {378}),
        (380, 3, {380: 0xF4, 381: 0x80, 360: 0x80}, {361}),
        (40, 0, {40: 0xF1, 41: 0x10, 20: 0x10, 60: 0x10}, {0, 21, 61}),
        (210, 1, {210: 0xF2, 209: 0x20, 211: 0x20, 190: 0x20, 230: 0x20}, {19, 189, 191, 229, 231}),
    ],
)
def test_place_tile_on_a_new_board(cell, player, changed, corners):
    board = tarnex.Board()
    board.place_tile(cell, player)
    assert {c: b for c, b in enumerate(board.cells) if b} == changed
    for p in range(4):
        assert board.corners(p) == (corners if p == player else {HOME[p]})


def test_another_players_square_removes_a_frontier_cell_only_by_occupying_it():
    board = tarnex.Board()
    board.place_tile(0, 0)  # frontier of player 0: {21}
    board.place_tile(22, 1)  # edge-adjacent to 21: blocks it for player 1 only
    assert board.corners(0) == {21}
    assert board.cells[21] == 0x20
    board.place_tile(21, 1)
    assert 21 not in board.corners(0)


def test_square_order_within_a_piece_does_not_matter():
    cells = [0, 1, 21, 22, 42]
    boards = []
    for order in (cells, cells[::-1], [21, 0, 42, 1, 22]):
        board = tarnex.Board()
        for c in order:
            board.place_tile(c, 0)
        boards.append((board.cells, board.corners(0)))
    assert boards[0] == boards[1] == boards[2]


@pytest.mark.parametrize(
    "rows",
    [
        [(0, "00 1"), (1, " 0 1"), (2, "  22"), (19, "3              0000")],
        [(5, "0.0.0.0.0.0.0.0.0.0."), (6, ".1.1.1.1.1.1.1.1.1.1"), (7, "22222222222222222222")],
        [(r, "0" * 20) for r in range(20)],
    ],
)
def test_incremental_state_matches_its_definition(rows):
    board = tarnex.Board.from_picture(picture(*rows))
    position = oracle.Position(board.cells)
    for p in range(4):
        assert position.blocked_bits[p] == position.blocked(p)
        assert board.corners(p) == set(oracle.bits(position.frontier(p)))
    assert board.consistency_error() == ""
    assert tarnex.Board.from_picture(board.picture()).cells == board.cells


def full_board_for_player_0():
    """89 squares of player 0 and no pieces left (not a reachable position; scoring only)."""
    text = picture(*[(r, "0" * 20) for r in range(4)], (4, "0" * 9), (10, "1 1 1"))
    board = tarnex.Board.from_picture(text)
    for _ in range(21):
        board.remove_piece(0, 0)
    return board


@pytest.mark.parametrize(
    "last, score0",
    [((1, 0, 0, 0), 20), ((5, 0, 0, 0), 15), ((0, 0, 0, 0), 15), ((2, 1, 1, 1), 15)],
)
def test_scores(last, score0):
    board = full_board_for_player_0()
    assert board.pieces(0) == []
    # Players with pieces left score their squares minus 89, whatever their last piece was.
    assert board.scores(last) == [score0, 3 - 89, -89, -89]


def test_remove_piece_keeps_the_order_of_the_rest():
    board = tarnex.Board()
    board.remove_piece(2, 2)
    board.remove_piece(2, 0)
    assert board.pieces(2) == [1] + list(range(3, 21))
    assert board.pieces(1) == list(range(21))


@pytest.mark.parametrize(
    "piece_id, variant, anchor, fits",
    [
        (4, 0, 17, False),  # four wide from column 17 would wrap
        (4, 0, 16, True),
        (9, 1, 319, True),  # five tall: 319 + 81 = 400
        (9, 1, 320, False),
        (9, 0, 15, True),
        (9, 0, 396, False),
        (0, 0, 399, True),
    ],
)
def test_can_place_bounds(piece_id, variant, anchor, fits):
    assert tarnex.Board().can_place(0, anchor, piece_id, variant) is fits


def test_can_place_reads_only_the_players_blocked_bits():
    board = tarnex.Board()
    board.place_tile(38, 1)  # blocks 37 and 39 for player 1, occupies 38
    assert board.can_place(0, 16, 4, 0) is True  # cells 16..19
    assert board.can_place(0, 36, 1, 0) is True  # 36, 37: next to player 1's square, fine for player 0
    assert board.can_place(1, 36, 1, 0) is False  # 37 is blocked for player 1
    assert board.can_place(0, 37, 1, 0) is False  # 38 is occupied


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.place_tile(400, 0),
        lambda b: b.place_tile(-1, 0),
        lambda b: b.place_tile(0, 4),
        lambda b: b.corners(4),
        lambda b: b.pieces(-1),
        lambda b: b.placements(4),
        lambda b: b.remove_piece(0, 21),
        lambda b: b.can_place(0, 0, 21, 0),
        lambda b: b.can_place(0, 0, 0, 1),
        lambda b: b.can_place(0, 400, 0, 0),
        lambda b: tarnex.Board.from_picture("...."),
        lambda b: tarnex.Board.from_picture(picture((3, "4"))),
        lambda b: tarnex.Board.from_picture(picture() + "\n" + "." * 20),
    ],
)
def test_bad_arguments_raise_value_error_and_change_nothing(call):
    board = tarnex.Board()
    with pytest.raises(ValueError):
        call(board)
    assert board.cells == bytes(400)
    assert [board.corners(p) for p in range(4)] == [{HOME[p]} for p in range(4)]
    assert all(board.pieces(p) == list(range(21)) for p in range(4))


@pytest.mark.parametrize("make_copy", [tarnex.Board.copy, copy.copy, copy.deepcopy])
def test_copies_are_independent(make_copy):
    board = tarnex.Board()
    board.place_tile(0, 0)
    other = make_copy(board)
    other.place_tile(21, 0)
    other.remove_piece(0, 0)
    assert board.cells[21] == 0 and board.corners(0) == {21} and board.pieces(0) == list(range(21))
    assert other.cells[21] == 0xF1


def test_repr_and_picture():
    board = tarnex.Board.from_picture(picture((0, "0"), (19, "   3")))
    lines = board.picture().splitlines()
    assert len(lines) == 20 and all(len(line) == 20 for line in lines)
    assert lines[0] == "0" + "." * 19 and lines[19] == "...3" + "." * 16
    assert repr(board).splitlines()[1:] == lines
