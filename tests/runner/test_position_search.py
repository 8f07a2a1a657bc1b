"""One move from any position (``play.native.search_position`` / ``search_free_cell``): the network's
logits reach the right cells, its values the right players, and bad positions and failing networks are
refused with a clear error."""
from dataclasses import replace

import numpy as np
import pytest
import tarnex
from tarnex_zero.arena.settings import ARENA_SEARCH
from tarnex_zero.networks import UniformEvaluator
from tarnex_zero.play import native


class Favours:
    """A network that puts all its weight on one cell and gives fixed values in the reply's order."""

    def __init__(self, cell, values=(0.25, 0.25, 0.25, 0.25)):
        self.cell, self.values, self.calls = cell, np.asarray(values, dtype=np.float32), 0

    def evaluate(self, planes):
        self.calls += 1
        assert planes.shape == (1, 5, 20, 20) and planes.dtype == np.float32
        logits = np.zeros((1, 400), dtype=np.float32)
        logits[0, self.cell] = 30.0
        return logits, self.values[None]


def a_position(moves):
    picks = []
    for k in range(moves):
        picks.append(native.search_free_cell("greedy", picks, seed=k))
    return picks


@pytest.mark.parametrize("moves", [0, 37, 90, 150])
def test_the_search_follows_the_network_and_reports_its_root(moves):
    picks = a_position(moves)
    legal = tarnex.Game.from_picks(picks).legal_tiles()
    wanted = legal[len(legal) // 2]
    values = (0.4, 0.3, 0.2, 0.1)
    network = Favours(wanted, values=values)
    found = native.search_position(picks, replace(ARENA_SEARCH, sims_per_move=24, first_play="parent"), network,
                                   seed=1)
    assert found.cell == wanted and found.root_visits == 24 and network.calls >= 2
    assert sorted(found.cells.tolist()) == legal
    best = int(np.argmax(found.visits))
    assert found.cells[best] == wanted and found.priors[best] > 0.99
    # The network's value for the mover p at the root: element k of a reply is player (k - p) mod 4's.
    mover = tarnex.Game.from_picks(picks).current_player
    assert found.value == pytest.approx(values[(2 * mover) % 4])


def test_the_root_noise_is_there_only_when_asked():
    config = replace(ARENA_SEARCH, sims_per_move=8, exploration_fraction=0.5)
    plain = native.search_position([], config, UniformEvaluator(), noise=False, seed=3)
    noisy = native.search_position([], config, UniformEvaluator(), noise=True, seed=3)
    assert np.allclose(plain.priors, plain.priors[0]) and np.allclose(noisy.priors, plain.priors)  # before noise
    assert plain.root_visits == noisy.root_visits == 8


@pytest.mark.parametrize("name", ["greedy", "random"])
def test_a_search_free_pick_is_legal_and_follows_its_seed(name):
    picks = a_position(60)
    legal = tarnex.Game.from_picks(picks).legal_tiles()
    cells = {native.search_free_cell(name, picks, seed=s) for s in range(12)}
    assert cells <= set(legal)
    assert native.search_free_cell(name, picks, seed=5) == native.search_free_cell(name, picks, seed=5)


def finished():
    picks = []
    while not tarnex.Game.from_picks(picks).over:
        picks.append(native.search_free_cell("greedy", picks, seed=len(picks)))
    return picks


@pytest.mark.parametrize("picks, words", [
    ([399], "not legal"),
    ([0, 1, 2, 3, 4, 0], "not legal"),
    ([400], "not on the board"),
    ([-3], "not on the board"),
    (None, "over"),
])
def test_positions_that_cannot_be_searched_are_refused(picks, words):
    picks = finished() if picks is None else picks
    for call in (lambda: native.search_position(picks, ARENA_SEARCH, UniformEvaluator()),
                 lambda: native.search_free_cell("greedy", picks)):
        with pytest.raises(ValueError, match=words):
            call()


class Broken:
    def __init__(self, fail_after):
        self.left = fail_after

    def evaluate(self, planes):
        self.left -= 1
        if self.left < 0:
            raise ValueError("the weights are gone")
        return np.zeros((1, 400), np.float32), np.full((1, 4), 0.25, np.float32)


@pytest.mark.parametrize("fail_after", [0, 3])
def test_a_failing_network_fails_the_search_with_its_message(fail_after):
    with pytest.raises(RuntimeError, match="the weights are gone"):
        native.search_position([], replace(ARENA_SEARCH, sims_per_move=16), Broken(fail_after))


def test_a_network_of_the_wrong_shape_is_refused():
    class Short:
        def evaluate(self, planes):
            return np.zeros((1, 300), np.float32), np.full((1, 4), 0.25, np.float32)

    with pytest.raises(RuntimeError, match=r"returned logits \(1, 300\) and values \(1, 4\) for a batch of 1"):
        native.search_position([], ARENA_SEARCH, Short())
