"""Games and boards as plain values: NumPy integers as arguments, ==, pickle, first-use races."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarnex

# Picks that reach the middle of player 1's second pick, so every part of the state is in use.
PICKS = [0, 1, 2, 3, 4, 19, 18]


def played(picks=PICKS):
    game = tarnex.Game()
    for cell in picks:
        game.apply(cell)
    return game


def state(game):
    return (game.history, game.board.cells, game.legal_tiles(), game.placements(),
            game.current_player, game.players, game.last_piece_size,
            [game.board.pieces(p) for p in range(4)])


INTEGER_KINDS = [np.int8, np.int16, np.int32, np.int64, np.uint16, np.uint64, lambda v: np.array(v)]


@pytest.mark.parametrize("kind", INTEGER_KINDS, ids=lambda k: getattr(k, "__name__", "0-d array"))
def test_numpy_integers_are_taken_wherever_an_int_is(kind):
    game = tarnex.Game()
    for cell in PICKS:
        game.apply(kind(cell))
    assert state(game) == state(played())
    game.apply(kind(game.legal_tiles()[0]), piece=kind(0))
    board, plain = tarnex.Board(), tarnex.Board()
    board.place_tile(kind(21), kind(1))
    board.remove_piece(kind(1), kind(20))
    plain.place_tile(21, 1)
    plain.remove_piece(1, 20)
    assert board == plain and board.corners(kind(1)) == plain.corners(1)
    assert board.pieces(kind(1)) == list(range(20))
    assert board.can_place(kind(0), kind(0), kind(0), kind(0))
    assert board.placements(kind(0)) == plain.placements(0)
    assert board.scores(np.array([1, 0, 0, 0], dtype=np.int32)) == plain.scores([1, 0, 0, 0])


@pytest.mark.parametrize("history", [
    np.array(played().history, dtype=np.int32),             # a record's (M, 2) int32 array
    np.array(played().history, dtype=np.int64).tolist(),   # lists of two
    [(np.int32(p), np.int64(c)) for p, c in played().history],
    np.array(PICKS, dtype=np.int16),                        # cells only
])
def test_from_picks_replays_a_record_history_as_it_is(history):
    assert state(tarnex.Game.from_picks(history)) == state(played())


@pytest.mark.parametrize("bad, error", [
    (np.float32(3.0), "expected a cell or a"),
    (np.array([0.0, 1.0]), "two ints"),
    (np.array([0, 1, 2]), "expected a cell or a"),
    ("ab", "expected a cell or a"),
])
def test_from_picks_still_refuses_what_is_not_integers(bad, error):
    with pytest.raises(TypeError, match=f"pick 0: .*{error}"):
        tarnex.Game.from_picks([bad])


@pytest.mark.parametrize("bad", [np.float64(1.0), 1.5, "3"])
def test_apply_refuses_non_integers(bad):
    with pytest.raises(TypeError):
        tarnex.Game().apply(bad)


def test_removing_from_an_empty_piece_list_says_so():
    board = tarnex.Board()
    for _ in range(21):
        board.remove_piece(2, 0)
    with pytest.raises(ValueError, match="^player 2 has no pieces left, got piece position 0$"):
        board.remove_piece(2, 0)
    with pytest.raises(ValueError, match="piece position must be in 0..20, got 21"):
        board.remove_piece(1, 21)


def finished_game():
    game = tarnex.Game()
    while not game.over:
        game.apply(game.legal_tiles()[-1])
    return game


@pytest.mark.parametrize("make", [tarnex.Game, played, finished_game], ids=["start", "mid-turn", "finished"])
def test_games_pickle_to_an_equal_game(make):
    game = make()
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        again = pickle.loads(pickle.dumps(game, protocol=protocol))
        assert again == game and not again != game
        assert state(again) == state(game)
    board = pickle.loads(pickle.dumps(game.board))
    assert board == game.board and board.consistency_error() == ""


def test_equality_sees_every_difference():
    game = played()
    assert game == played() and game == game.copy()
    assert game != played(PICKS[:-1]) and game != tarnex.Game()
    ended = played(PICKS[:-1])
    ended.apply(18, piece=0)  # the same cells, but the turn ended with the single square
    assert ended.history == game.history and ended != game
    assert game != game.board and game.board != game and (game == 7) is False
    with pytest.raises(TypeError):
        hash(game)
    board = tarnex.Board()
    board.remove_piece(0, 5)
    assert board != tarnex.Board() and tarnex.Board() == tarnex.Board()
    with pytest.raises(TypeError):
        hash(board)


def test_what_cannot_be_rebuilt_is_refused_not_pickled_wrong():
    game = tarnex.Game()
    game.apply(0, piece=3)  # ends the turn with a piece the cells do not show
    with pytest.raises(pickle.PicklingError, match="explicit piece position"):
        pickle.dumps(game)
    board = tarnex.Board()
    board.place_tile(0, 0)
    board.place_tile(0, 1)  # a square over another: the blocked bits keep both
    with pytest.raises(pickle.PicklingError, match="placed over another"):
        pickle.dumps(board)


@pytest.mark.parametrize("state_, error", [
    ((b"\0" * 399, (0, 0, 0, 0)), "400 occupants"),
    ((b"\5" * 400, (0, 0, 0, 0)), "above 4"),
    ((bytes(400), (1 << 21, 0, 0, 0)), "21 bits"),
])
def test_a_bad_board_state_is_refused(state_, error):
    board = tarnex.Board.__new__(tarnex.Board)  # what unpickling starts from
    with pytest.raises(ValueError, match=error):
        board.__setstate__(state_)


FIRST_USE_RACE = textwrap.dedent("""
    import sys, threading
    sys.setswitchinterval(1e-6)
    import tarnex
    threads = [threading.Thread(target=lambda: tarnex.Game().planes()) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("done")
""")


@pytest.mark.parametrize("attempt", range(3))
def test_threads_taking_planes_first_do_not_deadlock(attempt):
    """Several threads asking for planes before anything imported NumPy, with the
    interpreter switching threads as often as it can."""
    try:
        res = subprocess.run([sys.executable, "-c", FIRST_USE_RACE], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("threads calling Game().planes() for the first time hung")
    assert res.returncode == 0 and res.stdout.strip() == "done", res.stderr
