"""Game: picks within a turn, turn passing, piece positions, refusals, copies, replay."""

import copy
import itertools

import pytest

import engine_oracle as oracle
import tarnex


def state(game):
    return (game.history, game.board.cells, game.legal_tiles(), game.placements(),
            game.current_player, game.players, game.last_piece_size,
            [game.board.pieces(p) for p in range(4)])


def test_start_position():
    game = tarnex.Game()
    assert game.current_player == 0 and not game.over
    assert game.players == [0, 1, 2, 3]
    assert game.history == [] and game.last_piece_size == [0, 0, 0, 0]
    expected = oracle.placements(oracle.Position(bytes(400)), list(range(21)), 0)
    assert game.placements() == expected
    assert game.legal_tiles() == sorted(expected) and 0 in expected
    assert game.score() == [-89] * 4
    assert game.payoff() == [0.25] * 4


def test_first_pick_does_not_end_the_turn():
    game = tarnex.Game()
    game.apply(0)
    assert game.current_player == 0
    assert game.board.pieces(0) == list(range(21))
    # Every candidate covers cell 0 and some other cell: the single square is not complete.
    assert 0 not in game.legal_tiles()
    assert game.placements() == {
        c: {pl for pl in s if pl[0] != 0} for c, s in game.placements().items()
    }


@pytest.mark.parametrize("order", list(itertools.permutations([0, 1, 2, 3, 4])))
def test_straight_five_ends_the_turn_on_the_fifth_pick(order):
    game = tarnex.Game()
    for i, cell in enumerate(order):
        assert game.current_player == 0, f"turn ended early after {order[:i]}"
        game.apply(cell)
    assert game.current_player == 1
    assert game.history == [(0, c) for c in order]
    assert game.board.pieces(0) == [p for p in range(21) if p != 9]
    assert game.last_piece_size == [5, 0, 0, 0]


def test_straight_four_alone_does_not_end_the_turn():
    game = tarnex.Game.from_picks([0, 1, 2, 3])
    assert game.current_player == 0
    assert game.legal_tiles() == [4, 20, 21, 22, 23]


@pytest.mark.parametrize(
    "picks, piece, removed, size",
    [
        ([], 0, 0, 1),
        ([], 20, 20, 5),
        ([1], 0, 0, 1),  # the given piece wins over the candidates
    ],
)
def test_a_given_piece_position_ends_the_turn(picks, piece, removed, size):
    game = tarnex.Game.from_picks(picks)
    game.apply(0, piece=piece)
    assert game.current_player == 1
    assert game.board.pieces(0) == [p for p in range(21) if p != removed]
    assert game.last_piece_size[0] == size
    assert game.legal_tiles() == sorted(oracle.placements(
        oracle.Position(game.board.cells), list(range(21)), 1))


@pytest.mark.parametrize(
    "picks, args, message",
    [
        ([], (399,), "^Invalid move$"),
        ([0], (0,), "^Invalid move$"),  # already picked
        ([0], (5,), "^Invalid move$"),  # no piece spans cells 0 to 5
        ([], (400,), "cell must be in 0..399"),
        ([], (-1,), "cell must be in 0..399"),
        ([], (1 << 80,), "cell must be in 0..399"),
        ([], (0, 21), "piece position must be in 0..20"),
        ([], (0, -1), "piece position must be in 0..20"),
        ([(0, 0), (19, 0), (399, 0), (380, 0)], (21, 20), "piece position must be in 0..19"),
    ],
)
def test_refused_picks_raise_and_leave_the_game_unchanged(picks, args, message):
    game = tarnex.Game()
    for pick in picks:
        game.apply(*(pick if isinstance(pick, tuple) else (pick,)))
    before = state(game)
    with pytest.raises(ValueError, match=message):
        game.apply(*args)
    assert state(game) == before


@pytest.mark.parametrize("bad", ["0", 1.0, None])
def test_non_integer_cell_is_a_type_error(bad):
    game = tarnex.Game()
    with pytest.raises(TypeError):
        game.apply(bad)
    assert game.history == []


def finished_game():
    """Every player ends their turns by giving a piece position until nobody can move."""
    game = tarnex.Game()
    while not game.over:
        game.apply(game.legal_tiles()[0], piece=0)
    return game


def test_finished_game():
    game = finished_game()
    assert game.current_player is None and game.players == [] and game.over
    assert game.legal_tiles() == [] and game.placements() == {}
    for args in [(0,), (0, 0)]:
        with pytest.raises(ValueError, match="^No current player$"):
            game.apply(*args)
    with pytest.raises(ValueError, match="^No current player$"):
        game.planes()
    # Each pick placed one square and used one piece: 21 turns per player at most.
    counts = [sum(1 for p, _ in game.history if p == q) for q in range(4)]
    assert game.score() == [c - 89 + (15 if c == 21 else 0) for c in counts]
    assert sum(game.payoff()) == pytest.approx(1.0)


@pytest.mark.parametrize("make_copy", [tarnex.Game.copy, copy.copy, copy.deepcopy])
def test_copies_are_independent(make_copy):
    game = tarnex.Game.from_picks([0, 1, 2, 3, 4, 19])
    before = state(game)
    other = make_copy(game)
    assert state(other) == before
    other.apply(other.legal_tiles()[0])
    while other.current_player == 1:
        other.apply(other.legal_tiles()[-1])
    assert state(game) == before
    other_before = state(other)
    game.apply(game.legal_tiles()[0], piece=0)
    assert state(other) == other_before


def test_from_picks_replays_cells_or_history_pairs():
    picks = [0, 1, 2, 3, 4, 19, 18]
    game = tarnex.Game.from_picks(picks)
    assert game.history == [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4), (1, 19), (1, 18)]
    again = tarnex.Game.from_picks(game.history)
    assert state(again) == state(game)
    with pytest.raises(ValueError, match="pick 1: player 1 is not to move"):
        tarnex.Game.from_picks([(0, 0), (1, 1)])
    with pytest.raises(ValueError, match="pick 2: Invalid move"):
        tarnex.Game.from_picks([0, 1, 399])
    with pytest.raises(TypeError, match="pick 0"):
        tarnex.Game.from_picks(["a"])


def test_repr_shows_the_board_and_whose_turn_it_is():
    game = tarnex.Game.from_picks([0, 1, 2, 3, 4])
    lines = repr(game).splitlines()
    assert "player 1 to move" in lines[0] and "5 cells picked" in lines[0]
    assert lines[1:] == game.board.picture().splitlines()
    assert lines[1] == "00000" + "." * 15
    assert "game over" in repr(finished_game()).splitlines()[0]


def test_board_is_a_snapshot():
    game = tarnex.Game()
    board = game.board
    board.place_tile(200, 3)
    assert game.board.cells[200] == 0
    game.apply(0)
    assert board.cells[0] == 0 and game.board.cells[0] == 0xF1
