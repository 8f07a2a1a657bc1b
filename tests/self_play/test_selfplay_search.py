"""The tree search seen through its visit counts: the selection score, the
root's visit count, the priors (softmax with the largest logit subtracted),
the backup credit and the value rotation, with scripted responders whose
outcome can be predicted."""

from array import array

import numpy as np
import pytest

import tarnex
import tarnex_self_play
from selfplay_responders import (CELLS, Config, GameTracker, Scripted, completes, planes_of,
                                 player_to_move, to_reply_values)

F = np.float32
START_LEGAL = tarnex.Game().legal_tiles()


def softmax32(logits, cells):
    taken = np.array([logits[c] for c in cells], dtype=F)
    e = np.exp(taken - taken.max()).astype(F)
    total = F(0.0)
    for x in e:
        total = F(total + x)
    return {c: F(x / total) for c, x in zip(cells, e)}


def predict_root_visits(priors, order, sims, c_base, c_init, value, standard=True):
    """Visit counts of the root's children when every leaf is credited
    `value` for the root's player, by the standard selection rule (N the
    root's visits) or, for contrast, by the rule without visit terms.
    Returns (counts, smallest relative gap between a winner and a
    non-equal runner-up)."""
    counts = {c: 0 for c in order}
    sums = {c: F(0.0) for c in order}
    cb, ci = F(c_base), F(c_init)
    tightest = np.inf
    for n_root in range(sims):
        if standard:
            nf = F(n_root)
            c = F(F(np.log(F(F(F(nf + cb) + F(1.0)) / cb))) + ci)
            root_term = F(np.sqrt(nf))
        else:
            c = F(F(np.log(F(cb + F(F(1.0) / cb)))) + ci)
        scores = []
        for cell in order:
            n = counts[cell]
            q = F(sums[cell] / F(n)) if n else F(0.0)
            if standard:
                score = F(q + F(F(F(c * priors[cell]) * root_term) / F(F(1.0) + F(n))))
            else:
                score = F(q + F(c * priors[cell]))
            scores.append(score)
        best = max(range(len(order)), key=lambda i: (scores[i], -i))
        others = [s for s in scores if s != scores[best]]
        if others:
            gap = (scores[best] - max(others)) / max(abs(scores[best]), 1e-30)
            tightest = min(tightest, gap)
        counts[order[best]] += 1
        sums[order[best]] = F(sums[order[best]] + F(value))
    return counts, tightest


def first_move_counts(rule, config):
    responder = Scripted(rule)
    _, policies, _ = tarnex_self_play.generate_game_data(0, config, responder, responder)
    entry = policies[0]
    return [c for c, _ in entry], {c: round(f * config.sims_per_move) for c, f in entry}


RNG = np.random.default_rng(11)
SPREAD = RNG.normal(0.0, 1.5, CELLS)
HEAVY = np.zeros(CELLS)
HEAVY[START_LEGAL[7]] = 100.0
LOW = np.full(CELLS, -200.0)

FORMS = {
    "list": lambda x: [float(v) for v in x],
    "tuple": lambda x: tuple(float(v) for v in x),
    "numpy float32": lambda x: np.asarray(x, dtype=np.float32),
    "numpy float64": lambda x: np.asarray(x, dtype=np.float64),
    "numpy strided": lambda x: np.repeat(np.asarray(x, dtype=np.float64), 2)[::2],
    "array('f')": lambda x: array("f", x),
    "memoryview": lambda x: memoryview(array("d", x)),
}


CASES = [(form, "spread", SPREAD, 0.5) for form in FORMS] + [
    ("list", "spread-negative", SPREAD, -0.25),
    ("list", "one-logit-100", HEAVY, 0.0),
    ("numpy float32", "one-logit-100", HEAVY, 0.0),
    ("list", "all-minus-200", LOW, 0.0),
]


@pytest.mark.parametrize("form, name, logits, value", CASES, ids=[f"{c[1]}-{c[0]}" for c in CASES])
def test_root_visits_follow_the_standard_selection_rule(form, name, logits, value):
    """Every leaf is worth `value` to every player, so the root's visit
    counts follow from the priors, the iteration order (the order of the
    policy entry) and the selection rule alone."""
    sims = 40
    config = Config(sims_per_move=sims, c_base=2.0, c_init=1.0, exploration_fraction=0.0)
    element_wise = np.array([float(v) for v in FORMS[form](logits)], dtype=np.float64).astype(F)
    reply = (FORMS[form](logits), [value] * 4)
    order, counts = first_move_counts(lambda request, index: reply, config)
    assert sorted(order) == START_LEGAL
    priors = softmax32(element_wise, START_LEGAL)
    expected, tightest = predict_root_visits(priors, order, sims, 2.0, 1.0, value)
    assert tightest > 1e-4, "the case is too close to call for a float model"
    assert counts == expected
    if name.startswith("spread"):
        # The rule without visit terms (and a root count that stays 0) would
        # have sent the simulations elsewhere.
        contrast, _ = predict_root_visits(priors, order, sims, 2.0, 1.0, value, standard=False)
        assert contrast != expected


def test_prior_of_a_logit_of_100_and_equal_priors_of_all_minus_200():
    """Without the largest logit subtracted these priors would be NaN."""
    for logits, check in [(HEAVY, lambda counts: counts[START_LEGAL[7]] >= 39),
                          (LOW, lambda counts: set(counts.values()) == {1})]:
        config = Config(sims_per_move=40 if logits is HEAVY else len(START_LEGAL), exploration_fraction=0.0)
        _, counts = first_move_counts(lambda r, i, l=logits: (list(l), [0.0] * 4), config)
        assert check(counts), counts


def test_nan_priors_still_select_a_child():
    config = Config(sims_per_move=6, exploration_fraction=0.0)
    responder = Scripted(lambda r, i: ([float("nan")] * CELLS, [0.0] * 4))
    history, policies, _ = tarnex_self_play.generate_game_data(0, config, responder, responder)
    # Every simulation takes the first child in iteration order.
    first = policies[0]
    assert first[0][1] == 1.0 and all(f == 0.0 for _, f in first[1:])
    assert len(history) == len(policies)


def test_a_numeric_score_of_minus_infinity_beats_scores_that_are_not_numbers():
    """c_init -inf makes the exploration term -inf for the one cell whose
    prior is 1 and NaN (-inf x 0) for the cells whose prior is 0, once the
    root has a visit. The -inf score is the only number, so it must win every
    simulation after the first (at N = 0 every score is NaN and the first
    child is taken)."""
    sims = 10
    heavy = START_LEGAL[5]
    logits = [-200.0] * CELLS
    logits[heavy] = 0.0
    config = Config(sims_per_move=sims, c_init=-np.inf, exploration_fraction=0.0)
    order, counts = first_move_counts(lambda request, index: (logits, [0.0] * 4), config)
    expected = {c: 0 for c in order}
    expected[order[0]] += 1
    expected[heavy] += sims - 1
    assert counts == expected


def test_noise_of_a_tiny_alpha_is_a_sample_not_nan():
    """With exploration_fraction 1 the root priors are the Dirichlet sample.
    For alpha 1e-6 a sample puts its whole mass on one child: the second
    simulation (N = 1) goes there, so the first child in iteration order gets
    every visit only when it is that child (1 in n). A sample that is NaN
    (every Gamma variate underflowing to 0) makes every score NaN and sends
    every simulation to the first child."""
    responder = Scripted(lambda request, index: ([0.0] * CELLS, [0.0] * 4))
    config = Config(sims_per_move=4, dirichlet_alpha=1e-6, exploration_fraction=1.0)
    _, policies, _ = tarnex_self_play.generate_game_data(0, config, responder, responder)
    roots = [entry for entry in policies if len(entry) >= 4]
    assert len(roots) >= 50
    first_takes_all = sum(1 for entry in roots if entry[0][1] == 1.0)
    # About len(roots) / n expected; over 0.6 of them has odds below 1e-5.
    assert first_takes_all < 0.6 * len(roots)


def test_backup_credits_the_player_who_chose_the_move():
    """At real positions where two picks X and Y complete the mover's piece,
    leaves under X are worth 1 to the mover and leaves under Y are worth 1 to
    the next player. Crediting the mover plays X; crediting the player to
    move in the child (the next player) would play Y."""
    sims = 12
    decided = []

    def strategy(tracker, request, planes, is_root):
        p = player_to_move(planes)
        game = tracker.game
        if is_root:
            tracker.targets = None
            legal = game.legal_tiles()
            done = [c for c in legal if completes(game, c)] if len(legal) >= 2 else []
            if len(done) >= 2 and len(game.players) >= 2:
                tracker.targets = (game.current_player, done[0], done[-1], tracker.roots)
                logits = [-100.0] * CELLS
                logits[done[0]] = logits[done[-1]] = 0.0
                return (logits, [0.0] * 4)
            return ([0.0] * CELLS, [0.0] * 4)
        values = [0.0] * 4
        targets = getattr(tracker, "targets", None)
        if tracker.in_step and targets:
            mover, x, y, _ = targets
            covered = planes[:4].sum(axis=0)
            if covered[x] == 1.0:
                values[mover] = 1.0
            if covered[y] == 1.0:
                for other in range(4):
                    if other != mover:
                        values[other] = 1.0
        return ([0.0] * CELLS, to_reply_values(values, p))

    def record(tracker, request, planes, is_root):
        reply = strategy(tracker, request, planes, is_root)
        if is_root and tracker.targets:
            decided.append(tracker.targets)
        return reply

    tracker = GameTracker(sims, record)
    responder = Scripted(tracker)
    history, _, _ = tarnex_self_play.generate_game_data(0, Config(sims_per_move=sims), responder, responder)
    assert len(decided) >= 5
    for mover, x, y, root_number in decided:
        assert history[root_number - 1] == (mover, x)


def test_values_are_rotated_to_the_player_to_move():
    """At every real position two legal cells X and Y split the priors; leaves
    where the mover covers X are worth 1 to the mover (absolute), and the
    reply encodes that by the seat convention. The mover must play X, for
    every player to move."""
    sims = 12
    decided = []

    def strategy(tracker, request, planes, is_root):
        p = player_to_move(planes)
        game = tracker.game
        if is_root:
            tracker.target = None
            legal = game.legal_tiles()
            if len(legal) >= 2:
                x, y = legal[len(legal) // 2], legal[-1] if legal[-1] != legal[len(legal) // 2] else legal[0]
                tracker.target = (game.current_player, x, tracker.roots)
                decided.append(tracker.target)
                logits = [-100.0] * CELLS
                logits[x] = logits[y] = 0.0
                return (logits, [0.0] * 4)
            return ([0.0] * CELLS, [0.0] * 4)
        values = [0.0] * 4
        target = getattr(tracker, "target", None)
        if tracker.in_step and target:
            mover, x, _ = target
            own = planes[1] if p == mover else planes[(mover + 1 - p) % 4]
            if own[x] == 1.0:
                values[mover] = 1.0
        return ([0.0] * CELLS, to_reply_values(values, p))

    tracker = GameTracker(sims, strategy)
    responder = Scripted(tracker)
    history, _, _ = tarnex_self_play.generate_game_data(0, Config(sims_per_move=sims), responder, responder)
    checked = [(mover, x, n) for mover, x, n in decided if n <= tracker.roots and tracker.in_step or n < tracker.roots]
    assert len(checked) >= 100
    for mover, x, root_number in checked:
        assert history[root_number - 1] == (mover, x)
    assert {mover for mover, _, _ in checked} == {0, 1, 2, 3}
