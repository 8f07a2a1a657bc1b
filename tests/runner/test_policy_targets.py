"""The trainer's policy targets: the search's improved policy from the roots a native game records."""
import numpy as np
import pytest

from runner_helpers import FAST, cli
from tarnex_zero import records
from tarnex_zero.records import RootStats
from tarnex_zero.training import improved_policies, load_window

NAN = np.nan


def roots_of(rows):
    """RootStats and visit fractions from rows of (root value, {cell: (prior, visits, q or NaN)})."""
    moves = len(rows)
    priors = np.zeros((moves, 400), np.float32)
    q = np.full((moves, 400), NAN, np.float32)
    fractions = np.zeros((moves, 400), np.float32)
    values, totals = np.zeros(moves, np.float32), np.zeros(moves, np.int32)
    for m, (value, children) in enumerate(rows):
        values[m] = value
        totals[m] = sum(v for _, v, _ in children.values())
        for cell, (prior, visits, mean) in children.items():
            priors[m, cell] = prior
            q[m, cell] = mean
            fractions[m, cell] = visits / totals[m] if totals[m] else NAN
    return RootStats(values, totals, priors, q), fractions


def test_the_improved_policy_raises_the_children_the_search_found_better():
    # Four children of equal prior; the search went 3 times into cell 0 (mean 0.6), once into cell 1
    # (0.2); the network valued the root at 0.3. By hand: the visited children's prior-weighted mean
    # value is 0.4, the mixed value (0.3 + 4 * 0.4) / 5 = 0.38 completes the unvisited cells, rescaled
    # over the children to [1, 0, 0.45, 0.45] and scaled by (50 + 3) * 0.1.
    roots, fractions = roots_of([(0.3, {0: (0.25, 3, 0.6), 1: (0.25, 1, 0.2), 7: (0.25, 0, NAN),
                                        9: (0.25, 0, NAN)})])
    target = improved_policies(roots, fractions)[0]
    logits = 5.3 * np.array([1.0, 0.0, 0.45, 0.45])
    expected = np.exp(logits) / np.exp(logits).sum()
    np.testing.assert_allclose(target[[0, 1, 7, 9]], expected, rtol=1e-5)
    assert target.sum() == pytest.approx(1.0) and np.count_nonzero(target) == 4


def test_a_search_that_found_no_difference_leaves_the_prior():
    # Every visited child is worth what the root is: the target is the network's prior, not the visits.
    roots, fractions = roots_of([(0.25, {3: (0.5, 5, 0.25), 4: (0.3, 0, NAN), 5: (0.2, 1, 0.25)})])
    target = improved_policies(roots, fractions)[0]
    np.testing.assert_allclose(target[[3, 4, 5]], [0.5, 0.3, 0.2], rtol=1e-5)


def test_moves_without_a_search_keep_their_visit_fractions():
    # A search-free seat's move (no children, NaN value) and a root searched with no simulation.
    roots, fractions = roots_of([(NAN, {}), (0.4, {2: (0.6, 0, NAN), 8: (0.4, 0, NAN)})])
    fractions[0, 17] = 1.0
    target = improved_policies(roots, fractions)
    np.testing.assert_array_equal(target[0], fractions[0])
    assert np.isnan(target[1, [2, 8]]).all()


def test_the_window_takes_improved_targets_in_the_movers_frame(tmp_path):
    from tarnex_zero.networks.frame import to_mover_frame

    res = cli("selfplay", "--games", 1, "--out", tmp_path / "native", *FAST[:-3], "--sims-per-move", 8,
              "--no-progress")
    assert res.returncode == 0, res.stderr
    (path,) = sorted((tmp_path / "native").glob("game-*.npz"))
    record = records.read_record(path)
    assert record.roots is not None, "native games keep their search roots"
    visits = load_window([tmp_path / "native"], validation=0.0)
    improved = load_window([tmp_path / "native"], validation=0.0, policy_target="improved")
    players = record.history[:, 0].astype(np.int64)
    expected = to_mover_frame(improved_policies(record.roots, record.policies), players)
    np.testing.assert_allclose(improved.policies.astype(np.float32), expected, atol=1e-3)
    assert not np.allclose(improved.policies.astype(np.float32), visits.policies.astype(np.float32), atol=1e-2)
    # The target lies on the legal cells of the turned position, as the visit fractions do.
    legal = np.unpackbits(improved.planes, axis=1).reshape(-1, 5, 400)[:, 4] > 0
    assert ((improved.policies > 0) <= legal).all()
    np.testing.assert_array_equal(improved.policy_valid, visits.policy_valid)


def test_a_gumbel_search_plays_the_best_of_its_improved_policy_among_its_survivors():
    """Past the sampling phase a Gumbel root draws no noise and plays the most visited sampled child of
    the greatest ln prior + sigma(completed Q): the child its recorded improved policy puts first among
    them, so training's target and the search's choice are one policy."""
    from test_native_runner import RuleNetwork
    from tarnex_zero.play import SearchSettings, native

    settings = SearchSettings(sims_per_move=16, root="gumbel", gumbel_k=8, sample_moves=4)
    games = native.play_games([RuleNetwork()], [(0, 0, 0, 0)] * 2, settings, game_seed=11, threads=1)
    checked = 0
    for game in games:
        improved = improved_policies(game.roots, game.policies)
        visits = np.rint(game.policies * game.roots.root_visits[:, None])
        for move in range(3, len(game.history)):
            cell = game.history[move, 1]
            survivors = np.flatnonzero(visits[move] == visits[move].max())
            assert visits[move, cell] == visits[move].max()
            assert improved[move, cell] >= improved[move, survivors].max() * (1 - 1e-5)
            checked += len(survivors) > 1
    assert checked > 50, "moves whose survivors the improved policy had to tell apart"


def test_a_playout_cap_trains_the_policy_on_full_searches_only(tmp_path):
    """About the share asked of the moves is fully searched; the record keeps which, and the window
    masks the policy of the others while their values stay."""
    res = cli("selfplay", "--games", 2, "--out", tmp_path / "capped", "--network", "uniform", "--no-progress",
              "--sims-per-move", 8, "--playout-cap", 0.25, "--fast-sims", 2, "--game-seed", 4)
    assert res.returncode == 0, res.stderr
    games = [records.read_record(p) for p in sorted((tmp_path / "capped").glob("game-*.npz"))]
    full = np.concatenate([g.roots.full for g in games])
    visits = np.concatenate([g.roots.root_visits for g in games])
    assert (visits == np.where(full, 8, 2)).all()
    # A binomial count at p = 0.25 stays within 6 standard deviations of its mean.
    assert abs(full.sum() - 0.25 * len(full)) < 6 * np.sqrt(len(full) * 0.25 * 0.75)
    for target in ("visits", "improved"):
        window = load_window([tmp_path / "capped"], validation=0.0, policy_target=target)
        np.testing.assert_array_equal(window.policy_valid, full)
        assert (window.policies[~full] == 0).all() and (window.policies[full].sum(axis=1) > 0.99).all()
        assert len(window.values) == len(full)

