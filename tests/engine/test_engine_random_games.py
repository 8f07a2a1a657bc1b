"""Seeded random games checked against the from-scratch rules of engine_oracle.

Every game is played to the end by uniformly random legal picks. At every turn
start the legal cells and candidate placements must equal the brute-force
placements; after every pick the narrowed candidates, the board's blocked bits
and frontiers, the input planes, turn passing, dropping, piece removal and
finally scores and payoff must follow their definitions. Some picks are made
illegal on purpose and must leave the game unchanged.
"""

from __future__ import annotations

import random

import numpy as np
import pytest

import engine_oracle as oracle
import tarnex

GAMES = 240
BATCH = 20


def snapshot(game: tarnex.Game):
    return (game.history, game.board.cells, game.legal_tiles(), game.current_player,
            game.players, game.last_piece_size)


def check_board(game: tarnex.Game, position: oracle.Position):
    board = game.board
    for p in range(4):
        assert position.blocked_bits[p] == position.blocked(p), f"blocked bits of player {p}"
        assert board.corners(p) == frozenset(oracle.bits(position.frontier(p))), f"frontier of player {p}"


def check_planes(game: tarnex.Game, cells: bytes, legal):
    planes = game.planes()
    assert planes.shape == (5, 400) and planes.dtype == np.float32
    assert np.array_equal(planes, oracle.expected_planes(cells, game.current_player, legal))


class RandomGame:
    """One game played by random legal picks with every check on the way."""

    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.game = tarnex.Game()
        self.remaining = [list(range(21)) for _ in range(4)]
        self.last_size = [0, 0, 0, 0]
        self.order = [0, 1, 2, 3]
        self.history = []
        self.drops = []  # per turn change: (picks so far, players dropped, players left)

    def turn_start(self, candidates=None):
        game = self.game
        cells = game.board.cells
        position = oracle.Position(cells)
        check_board(game, position)
        p = game.current_player
        for q in range(4):
            assert game.board.pieces(q) == self.remaining[q]
        if candidates is None:
            candidates = oracle.legal_placements(position, self.remaining[p], p)
        self.candidates = candidates
        if self.rng.random() < 0.2:
            assert game.consistency_error() == ""
        assert self.candidates, "a player to move always has a legal placement"
        assert game.placements() == oracle.by_cell(self.candidates)
        self.picked: set[int] = set()

    def expected_next(self, mover: int):
        """Turn order after `mover` completed a piece, dropping players without a placement.

        Returns the next player (None when none is left), the dropped players and
        the next player's placements.
        """
        position = oracle.Position(self.game.board.cells)
        i = (self.order.index(mover) + 1) % len(self.order)
        dropped = []
        while True:
            q = self.order[i]
            found = oracle.legal_placements(position, self.remaining[q], q)
            if found:
                return q, dropped, found
            dropped.append(q)
            self.order.pop(i)
            if not self.order:
                return None, dropped, {}
            i %= len(self.order)

    def try_illegal(self, legal):
        game = self.game
        before = snapshot(game)
        choice = self.rng.random()
        if choice < 0.6:
            cell = self.rng.choice([c for c in range(400) if c not in set(legal)])
            with pytest.raises(ValueError, match="^Invalid move$"):
                game.apply(cell)
        elif choice < 0.8:
            with pytest.raises(ValueError, match="cell"):
                game.apply(self.rng.choice([-1, 400, 1 << 64]))
        else:
            count = len(self.remaining[game.current_player])
            with pytest.raises(ValueError, match="piece position"):
                game.apply(legal[0], piece=self.rng.choice([-1, count]))
        assert snapshot(game) == before

    def check_copy(self):
        """A copy equals the original; playing the copy on to the end leaves the original as it was."""
        game = self.game
        before = snapshot(game) + (game.placements(),)
        other = game.copy()
        assert snapshot(other) + (other.placements(),) == before
        while not other.over:
            other.apply(other.legal_tiles()[-1])
        assert snapshot(game) + (game.placements(),) == before

    def pick(self):
        game = self.game
        p = game.current_player
        cells = game.board.cells
        legal = game.legal_tiles()
        assert legal == sorted(set().union(*self.candidates.values()) - self.picked)
        if self.picked:
            narrowed = oracle.by_cell(self.candidates)
            assert game.placements() == {c: narrowed[c] for c in legal}
        check_planes(game, cells, legal)
        if self.rng.random() < 0.1:
            self.try_illegal(legal)
        if self.rng.random() < 0.05:
            self.check_copy()

        cell = self.rng.choice(legal)
        game.apply(cell)
        self.history.append((p, cell))
        self.picked.add(cell)
        self.candidates = {pl: cs for pl, cs in self.candidates.items() if cell in cs}
        assert game.history == self.history
        if any(cs != self.picked for cs in self.candidates.values()):
            assert game.current_player == p, "the turn goes on while a candidate has un-picked cells"
            return
        # The turn ends: every remaining candidate is the same completed piece.
        pieces_used = {self.remaining[p][pl[0]] for pl in self.candidates}
        assert len(pieces_used) == 1
        piece_id = pieces_used.pop()
        self.remaining[p].remove(piece_id)
        self.last_size[p] = oracle.SIZES[piece_id]
        assert game.last_piece_size == self.last_size
        expected, dropped, found = self.expected_next(p)
        self.drops.append((len(self.history), dropped, list(self.order)))
        assert game.players == self.order
        assert game.current_player == expected
        if expected is not None:
            self.turn_start(found)

    def play(self):
        self.turn_start()
        for _ in range(400):
            if self.game.over:
                break
            self.pick()
        game = self.game
        assert game.over and game.current_player is None and game.players == []
        assert game.legal_tiles() == [] and game.placements() == {}
        with pytest.raises(ValueError, match="^No current player$"):
            game.apply(0)
        with pytest.raises(ValueError, match="No current player"):
            game.planes()
        cells = game.board.cells
        scores = oracle.expected_scores(cells, self.remaining, self.last_size)
        assert game.score() == scores
        assert game.payoff() == pytest.approx(oracle.expected_payoff(scores), abs=1e-7)
        assert sum(game.payoff()) == pytest.approx(1.0, abs=1e-6)
        assert game.consistency_error() == ""
        return self


@pytest.mark.parametrize("first", range(0, GAMES, BATCH))
def test_random_games_follow_the_rules(first):
    for seed in range(first, first + BATCH):
        RandomGame(seed).play()


def test_random_games_drop_players_in_order():
    """Some of these games drop a player while others go on, and several players in one turn change."""
    others_go_on = several_at_once = 0
    for seed in range(1000, 1040):
        played = RandomGame(seed).play()
        for picks, dropped, left in played.drops:
            if not dropped:
                continue
            others_go_on += bool(left)
            several_at_once += len(dropped) >= 2
            assert all(player not in dropped for player, _ in played.history[picks:])
    assert others_go_on > 0 and several_at_once > 0


def test_brute_force_oracle_agrees_with_the_literal_rule():
    """The bit-parallel oracle against one-anchor-at-a-time checks, on turn starts of a real game."""
    rng = random.Random(7)
    checked = 0
    replay = tarnex.Game()
    for _, cell in RandomGame(3).play().history:
        mover = replay.current_player
        pieces_before = len(replay.board.pieces(mover))
        replay.apply(cell)
        turn_ended = len(replay.board.pieces(mover)) < pieces_before
        if turn_ended and not replay.over and rng.random() < 0.3:
            p = replay.current_player
            cells = replay.board.cells
            remaining = replay.board.pieces(p)
            literal = oracle.literal_placements(cells, remaining, p)
            assert oracle.placements(oracle.Position(cells), remaining, p) == literal
            assert replay.placements() == literal
            checked += 1
    assert checked >= 10
