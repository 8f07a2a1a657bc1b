"""The mover's frame: positions turned to the mover's home corner, values in mover-first order."""
import numpy as np
import pytest
import tarnex

from tarnex_zero.networks import frame
from tarnex_zero.networks.frame import (
    from_mover_frame, mover_values_from_payoff, players_from_planes, to_mover_frame, values_from_reply,
    values_to_reply,
)


def turn_cell(cell, quarter_turns_clockwise):
    row, col = divmod(cell, 20)
    for _ in range(quarter_turns_clockwise % 4):
        row, col = col, 19 - row
    return row * 20 + col


def random_games(count, seed):
    """(game copy, legal tiles) at every position of count random games."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        game = tarnex.Game()
        while not game.over:
            legal = game.legal_tiles()
            yield game.copy(), legal
            game.apply(int(rng.choice(legal)))


def test_a_clockwise_quarter_turn_takes_each_home_corner_to_the_next_players():
    """The engine's own placements: player p's first placements turned clockwise are player p+1's."""
    board = tarnex.Board()
    for p in range(4):
        turned = {turn_cell(c, 1) for c in board.placements(p)}
        assert turned == set(board.placements((p + 1) % 4))
        assert turn_cell(tarnex.HOME_CORNERS[p], 1) == tarnex.HOME_CORNERS[(p + 1) % 4]


@pytest.mark.parametrize("player", range(4))
def test_the_mover_frame_puts_the_movers_home_corner_at_cell_0(player):
    planes = np.zeros((1, 5, 400), np.float32)
    planes[0, :, tarnex.HOME_CORNERS[player]] = 1.0
    planes[0, 2, turn_cell(21, player)] = 1.0  # the cell diagonal to the corner, in each orientation
    turned = to_mover_frame(planes.reshape(1, 5, 20, 20), [player]).reshape(1, 5, 400)
    assert np.flatnonzero(turned[0, 0]).tolist() == [0]
    assert np.flatnonzero(turned[0, 2]).tolist() == [0, 21]


def test_planes_and_logits_round_trip():
    rng = np.random.default_rng(4)
    players = np.array([0, 1, 2, 3, 3, 1, 0, 2])
    planes = rng.random((8, 5, 20, 20)).astype(np.float32)
    logits = rng.random((8, 400)).astype(np.float32)
    np.testing.assert_array_equal(from_mover_frame(to_mover_frame(planes, players), players), planes)
    np.testing.assert_array_equal(from_mover_frame(to_mover_frame(logits, players), players), logits)
    np.testing.assert_array_equal(to_mover_frame(from_mover_frame(logits, players), players), logits)
    turned = to_mover_frame(logits, players)
    for row, p in enumerate(players):  # a logit stays with its cell: cell c goes to turn_cell(c, -p)
        cells = rng.integers(0, 400, 20)
        np.testing.assert_array_equal(turned[row, [turn_cell(c, -p) for c in cells]], logits[row, cells])
    same = players == 0
    np.testing.assert_array_equal(turned[same], logits[same])
    assert not np.array_equal(turned[~same], logits[~same])


def rotated_relabelled(game, turns):
    """The position of game turned `turns` quarter turns clockwise with player a relabelled a + turns,
    built square by square on a fresh board; the mover's pieces and frontier follow."""
    board = game.board
    copy = tarnex.Board()
    for cell, state in enumerate(board.cells):
        if state & 0xF:
            copy.place_tile(turn_cell(cell, turns), ((state & 0xF) - 1 + turns) % 4)
    for player in range(4):
        target = (player + turns) % 4
        for piece in range(21):
            if piece not in board.pieces(player):
                copy.remove_piece(target, copy.pieces(target).index(piece))
    return copy


def planes_of(board, mover):
    """The network input of board with mover to move at the start of a turn."""
    planes = np.zeros((5, 400), np.float32)
    for cell, state in enumerate(board.cells):
        if state & 0xF:
            planes[((state & 0xF) - mover) % 4, cell] = 1.0
    planes[4, list(board.placements(mover))] = 1.0
    return planes.reshape(1, 5, 20, 20)


def test_a_position_and_its_rotated_relabelled_copy_give_the_same_network_input():
    checked = 0
    last_player = None
    for game, legal in random_games(3, seed=11):
        p = game.current_player
        turn_start = p != last_player
        last_player = p
        if not turn_start or len(game.history) % 3:  # every third turn start keeps it quick
            continue
        original = to_mover_frame(np.asarray(game.planes()).reshape(1, 5, 20, 20), [p])
        for turns in (1, 2, 3):
            copy = rotated_relabelled(game, turns)
            mover = (p + turns) % 4
            # The engine agrees that the turned position is the same game...
            assert set(copy.placements(mover)) == {turn_cell(c, turns) for c in legal}
            # ...and the network sees exactly the same input.
            np.testing.assert_array_equal(to_mover_frame(planes_of(copy, mover), [mover]), original)
            checked += 1
    assert checked > 30


@pytest.mark.parametrize("p", range(4))
def test_values_land_in_the_replys_order(p):
    mover_first = np.array([[0.1, 0.2, 0.3, 0.4]], np.float32)  # mover, next, opposite, previous
    reply = values_to_reply(mover_first, [p])
    # The module reads reply element k as the value of player (k - p) mod 4.
    by_player = {(k - p) % 4: reply[0, k] for k in range(4)}
    assert by_player == pytest.approx({p: 0.1, (p + 1) % 4: 0.2, (p + 2) % 4: 0.3, (p + 3) % 4: 0.4})
    np.testing.assert_array_equal(values_from_reply(reply, [p]), mover_first)
    payoff = np.array([[0.0, 0.5, 0.0, 0.5]], np.float32)  # by player number
    np.testing.assert_array_equal(mover_values_from_payoff(payoff, [p])[0],
                                  [payoff[0, (p + j) % 4] for j in range(4)])


def test_the_player_to_move_is_read_from_the_planes_over_random_games():
    planes, players = [], []
    for game, _ in random_games(12, seed=5):
        planes.append(np.asarray(game.planes()))
        players.append(game.current_player)
    planes = np.stack(planes).reshape(-1, 5, 20, 20)
    found = players_from_planes(planes)
    assert len(players) > 3000
    mismatches = np.flatnonzero(found != np.array(players))
    assert mismatches.size == 0, f"{mismatches.size} positions wrong, first at {mismatches[:5]}"


def test_players_given_with_a_request_are_checked():
    with pytest.raises(ValueError, match="players"):
        frame.check_players([0, 1], 3)
    with pytest.raises(ValueError, match="0..3"):
        frame.check_players([0, 4, 1], 3)
    assert frame.check_players(np.array([3, 0, 1], np.int32), 3).tolist() == [3, 0, 1]


# --- the networks in their frames ------------------------------------------------


@pytest.fixture(scope="module")
def resnet():
    pytest.importorskip("torch")
    from tarnex_zero.networks import make_evaluator

    return make_evaluator("resnet", seed=2, blocks=1, channels=8, threads=2)


def test_a_network_in_the_mover_frame_answers_a_turned_position_alike(resnet):
    """Turned board, relabelled players: the same priors on the turned cells and the same
    values for the same (relabelled) players."""
    assert resnet.frame == "mover"
    games = [g for g, _ in random_games(1, seed=3)][::40]
    for game in games:
        p = game.current_player
        planes = np.asarray(game.planes()).reshape(1, 5, 20, 20)
        logits, values = resnet.evaluate(planes)
        for turns in (1, 2, 3):
            turned = np.rot90(planes, -turns, axes=(2, 3))  # clockwise
            mover = (p + turns) % 4
            t_logits, t_values = resnet.evaluate(turned, player=[mover])
            cells = np.arange(400)
            np.testing.assert_allclose(t_logits[0, [turn_cell(c, turns) for c in cells]], logits[0],
                                       rtol=1e-5, atol=1e-5)
            np.testing.assert_allclose(values_from_reply(t_values, [mover]), values_from_reply(values, [p]),
                                       rtol=1e-5, atol=1e-6)


def test_players_given_or_read_from_the_planes_give_the_same_answer(resnet):
    planes = np.stack([np.asarray(g.planes()) for g, _ in random_games(1, seed=8)][::25]).reshape(-1, 5, 20, 20)
    players = players_from_planes(planes)
    assert set(players.tolist()) == {0, 1, 2, 3}
    for read, given in zip(resnet.evaluate(planes), resnet.evaluate(planes, player=players)):
        np.testing.assert_array_equal(read, given)
    wrong = resnet.evaluate(planes, player=(players + 1) % 4)
    assert not np.allclose(wrong[0], resnet.evaluate(planes)[0])


def test_a_version_1_checkpoint_plays_in_the_board_frame(resnet, tmp_path):
    """Version 1 checkpoints had no frame: their networks saw the planes as sent and answered in
    the reply's order, and they still do."""
    import torch

    from tarnex_zero.networks import make_evaluator
    from tarnex_zero.networks.resnet import checkpoint_dict

    data = checkpoint_dict(resnet.model)
    data["format_version"] = 1
    del data["frame"], data["checksum"]
    torch.save(data, tmp_path / "old.pt")
    old = make_evaluator("resnet", checkpoint=tmp_path / "old.pt", threads=2)
    assert old.frame == "board" and old.checksum == resnet.checksum
    planes = np.stack([np.asarray(g.planes()) for g, _ in random_games(1, seed=9)][1::50]).reshape(-1, 5, 20, 20)
    with torch.no_grad():
        raw_logits, raw_values = resnet.model.eval()(torch.from_numpy(planes))
    logits, values = old.evaluate(planes)
    np.testing.assert_allclose(logits, raw_logits.numpy(), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(values, torch.softmax(raw_values, 1).numpy(), rtol=1e-4, atol=1e-6)
    # The same weights in the mover's frame answer differently for players 1..3.
    assert not np.allclose(resnet.evaluate(planes)[0], logits, atol=1e-3)
