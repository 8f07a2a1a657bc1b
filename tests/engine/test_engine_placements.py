"""Legal placement generation on set-up boards, against the literal legality rule."""

import pytest

import engine_oracle as oracle
import tarnex
from engine_oracle import HOME, picture


@pytest.mark.parametrize("player", range(4))
def test_empty_board_every_placement_covers_the_home_corner(player):
    moves = tarnex.Board().placements(player)
    everything = set().union(*moves.values())
    assert moves[HOME[player]] == everything
    assert moves == oracle.literal_placements(bytes(400), list(range(21)), player)


@pytest.mark.parametrize(
    "player, piece_id, variant, offsets",
    [
        (1, 9, 0, {15}),  # horizontal five on cell 19: only 15..19, never wrapping
        (2, 9, 1, {319}),  # vertical five on cell 399
        (0, 9, 0, {0}),
        (3, 9, 1, {300}),
        (1, 0, 0, {19}),
    ],
)
def test_empty_board_offsets_near_edges(player, piece_id, variant, offsets):
    moves = tarnex.Board().placements(player)
    found = {o for pl in set().union(*moves.values()) for (i, v, o) in [pl] if (i, v) == (piece_id, variant)}
    assert found == offsets


BOARDS = {
    # Player 1 squares beside player 0's frontier: edge contact with another player is allowed.
    "mixed": picture((0, "00 1"), (1, " 0 11"), (2, "  1"), (3, "  2")),
    # Pieces near every edge and corner, frontier cells in columns 0 and 19.
    "edges": picture((0, "0                  1"), (1, " 0                1"), (10, "3                  2"),
                     (18, " 3                2"), (19, "3                  2")),
    "crowded": picture(*[(r, "0.1.2.3." * 2 + "0.1." if r % 2 == 0 else ".2.3.0.1" * 2 + ".2.3")
                         for r in range(20) if r not in (9, 10)]),
}


@pytest.mark.parametrize("name", sorted(BOARDS))
@pytest.mark.parametrize("player", range(4))
def test_set_up_boards_match_the_literal_rule(name, player):
    board = tarnex.Board.from_picture(BOARDS[name])
    assert board.placements(player) == oracle.literal_placements(board.cells, list(range(21)), player)


def test_edge_contact_with_another_player_is_allowed_but_not_with_ones_own():
    board = tarnex.Board.from_picture(BOARDS["mixed"])
    owner = {c: b & 0x0F for c, b in enumerate(board.cells) if b & 0x0F}
    found = set()
    for cell, placements in board.placements(0).items():
        for r, c in ((cell // 20, cell % 20),):
            for dr, dc in ((0, 1), (0, -1), (1, 0), (-1, 0)):
                n = (r + dr) * 20 + c + dc
                if 0 <= r + dr < 20 and 0 <= c + dc < 20:
                    assert owner.get(n) != 1, f"cell {cell} shares an edge with a square of player 0"
                    found.add(owner.get(n))
        assert cell not in owner
    assert 2 in found or 3 in found  # some placement lies next to another player's square


def test_piece_index_is_the_position_in_the_remaining_list():
    board = tarnex.Board()
    board.remove_piece(0, 2)  # piece id 2 used: id 3 now sits at position 2
    moves = board.placements(0)
    assert moves == oracle.literal_placements(bytes(400), [0, 1] + list(range(3, 21)), 0)
    straight_three = {pl for pl in moves[0] if pl[0] == 2}
    assert straight_three == {(2, 0, 0), (2, 1, 0)}


def test_no_pieces_left_gives_no_placements():
    board = tarnex.Board()
    for _ in range(21):
        board.remove_piece(3, 0)
    assert board.placements(3) == {}
    assert board.placements(2) != {}


def test_a_placement_reached_from_two_frontier_cells_is_in_each_covered_cells_set():
    # Player 0's squares at 0 and 4 put 21 and 23 on the frontier: the straight three
    # on 21, 22, 23 is reached from both and is listed once under each of its cells.
    board = tarnex.Board.from_picture(picture((0, "0   0")))
    assert {21, 23} <= board.corners(0)
    moves = board.placements(0)
    bar = (3, 0, 21)
    assert sorted(c for c, s in moves.items() if bar in s) == [21, 22, 23]
