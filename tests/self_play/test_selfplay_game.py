"""Whole games through generate_game_data: the record replayed in the engine,
every request checked against the engine's view of its position, the summary
line, the move choice in both modes, and sims_per_move 0."""

import math

import numpy as np
import pytest

import tarnex
import tarnex_self_play
from selfplay_responders import CELLS, Config, Scripted, owners, planes_of, uniform_reply


def engine_planes(game):
    return np.asarray(game.planes(), dtype=np.float32)


def reach(root, planes):
    """The game reached from `root` by picks of the cells that `planes`
    covers and root does not, in an order the rules allow, whose planes are
    `planes`; None when there is none."""
    want = owners(planes)
    have = {c for c, b in enumerate(root.board.cells) if b & 15}
    new = {c: a for c, a in want.items() if c not in have}

    def search(game, left):
        if not left:
            return game if np.array_equal(engine_planes(game), planes) else None
        player = game.current_player
        if player is None:
            return None
        legal = set(game.legal_tiles())
        for cell in [c for c, a in left.items() if a == player and c in legal]:
            after = game.copy()
            after.apply(cell)
            found = search(after, {c: a for c, a in left.items() if c != cell})
            if found is not None:
                return found
        return None

    return search(root, new)


def summary(payoff, score):
    pay = ", ".join(str(np.float32(v)) for v in payoff)
    return f"Game finished with payoff: [{pay}] and score: [{', '.join(str(s) for s in score)}]\n"


def test_whole_game_replays_in_the_engine(capfd):
    sims = 3
    rng = np.random.default_rng(2)
    responder = Scripted(lambda r, i: (list(rng.normal(0, 1, CELLS)), list(rng.uniform(0, 1, 4))), keep=True)
    history, policies, payoff = tarnex_self_play.generate_game_data(5, Config(sims_per_move=sims, sample_moves=30),
                                                                    responder, responder)
    assert len(history) == len(policies) > 0
    assert all(type(h) is tuple and len(h) == 2 for h in history)

    game = tarnex.Game()
    requests = responder.requests
    at = 0
    for (player, cell), entry in zip(history, policies):
        # The search's root request is the real position.
        assert requests[at][0] == 5
        assert np.array_equal(planes_of(requests[at], check=True), engine_planes(game))
        assert game.current_player == player and cell in game.legal_tiles()
        assert sorted(c for c, _ in entry) == game.legal_tiles()
        assert math.isclose(sum(f for _, f in entry), 1.0, rel_tol=1e-5)
        after = game.copy()
        after.apply(cell)
        # The next root is the last request within sims + 1 that shows the
        # next position (fewer requests when a simulation ended the game;
        # a leaf has more covered cells than its root).
        window = requests[at + 1:at + sims + 2]
        next_at = len(window)
        if not after.over:
            matches = [k for k, r in enumerate(window) if np.array_equal(planes_of(r), engine_planes(after))]
            assert matches
            next_at = matches[-1]
        for leaf in window[:next_at]:
            assert leaf[0] == 5
            assert reach(game, planes_of(leaf, check=True)) is not None
        at += 1 + next_at
        game = after
    assert at == len(requests)
    assert game.over
    assert payoff == pytest.approx(game.payoff(), abs=0) and len(payoff) == 4
    out, err = capfd.readouterr()
    assert out == summary(game.payoff(), game.score())
    assert err == ""  # standard error is not a terminal here: no progress bar


def test_summary_line_of_shared_payoffs():
    assert summary([0.5, 0.0, 0.5, 0.0], [-9, -20, -9, -31]) == \
        "Game finished with payoff: [0.5, 0.0, 0.5, 0.0] and score: [-9, -20, -9, -31]\n"
    assert str(np.float32(1 / 3)) == "0.33333334"


def greedy(entry):
    best = None
    for cell, fraction in entry:
        if best is None or fraction >= best[1]:
            best = (cell, fraction)
    return best[0]


@pytest.mark.parametrize("sample_moves", [0, 1, 2, 40])
def test_moves_are_sampled_before_sample_moves_and_most_visited_after(sample_moves):
    responder = Scripted(uniform_reply)
    history, policies, _ = tarnex_self_play.generate_game_data(
        0, Config(sims_per_move=4, sample_moves=sample_moves, exploration_fraction=0.25), responder, responder)
    sampled = max(sample_moves - 1, 0)
    for (_, cell), entry in zip(history[sampled:], policies[sampled:]):
        assert cell == greedy(entry)
    for (_, cell), entry in zip(history[:sampled], policies[:sampled]):
        assert dict(entry)[cell] > 0.0
    if sample_moves == 40:
        # Uniform priors spread the visits: some sampled move is not the greedy one.
        assert any(cell != greedy(entry) for (_, cell), entry in zip(history[:sampled], policies[:sampled]))


@pytest.mark.parametrize("sample_moves", [0, 1000])
def test_no_simulations_give_nan_fractions_and_the_last_child(sample_moves):
    responder = Scripted(uniform_reply)
    history, policies, payoff = tarnex_self_play.generate_game_data(
        0, Config(sims_per_move=0, sample_moves=sample_moves), responder, responder)
    assert responder.count == len(history)
    for (_, cell), entry in zip(history, policies):
        assert all(math.isnan(f) for _, f in entry)
        assert cell == entry[-1][0]
    assert len(payoff) == 4


def test_result_objects_are_fresh():
    responder = Scripted(uniform_reply)
    history, policies, payoff = tarnex_self_play.generate_game_data(0, Config(sims_per_move=1), responder, responder)
    assert len({id(x) for x in policies}) == len(policies)
    assert len({id(x) for x in history}) == len(history)
    policies[0].append("changed")
    assert "changed" not in policies[1]
    assert all(type(v) is float for v in payoff) and all(type(f) is float for _, f in policies[0][:-1])


def test_children_order_is_not_ascending_nor_fixed():
    """The root's iteration order (the order of each policy entry) is a random
    permutation: neither sorted nor the same from game to game."""
    orders = []
    for _ in range(4):
        responder = Scripted(uniform_reply)
        _, policies, _ = tarnex_self_play.generate_game_data(0, Config(sims_per_move=1), responder, responder)
        orders.append(tuple(c for c, _ in policies[0]))
    assert len(set(orders)) > 1
    assert any(list(o) != sorted(o) for o in orders)
    first_cells = [o[0] for o in orders]
    assert len(set(first_cells)) > 1 or len(set(orders)) > 2


def test_progress_bar_draws_on_a_terminal_only_and_never_on_standard_output():
    import os
    import pty
    import subprocess
    import sys

    script = (
        "import tarnex_self_play\n"
        "from selfplay_responders import Config, Scripted\n"
        "r = Scripted()\n"
        "h, p, pay = tarnex_self_play.generate_game_data(0, Config(sims_per_move=1), r, r)\n"
        "print('moves', len(h))\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = {**os.environ, "PYTHONPATH": here + os.pathsep + os.environ.get("PYTHONPATH", "")}
    leader, follower = pty.openpty()
    try:
        proc = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=follower,
                              env=env, timeout=60)
        os.close(follower)
        follower = None
        drawn = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert proc.returncode == 0
    lines = proc.stdout.decode().splitlines()
    moves = int(lines[1].split()[1])
    assert len(lines) == 2 and lines[0].startswith("Game finished with payoff: ")
    text = drawn.decode()
    # The last drawing (on finishing) shows every move against the length 400.
    assert text.rstrip("\r\n").rsplit("\r", 1)[-1].split("] ")[1].startswith(f"{moves}/400 ")
    # A game lasts well under a second here, so only a few redraws happen.
    assert text.count("\r") <= 15
