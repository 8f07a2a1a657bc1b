"""Scripted stand-ins for the inference queue and pipe of generate_game_data:
small Python objects that answer every request by a rule, so that a test can
predict what the search must do."""

import numpy as np

import tarnex

CELLS = 400


class Config:
    """The six search settings, with small defaults for fast tests."""

    def __init__(self, sims_per_move=4, sample_moves=0, c_base=19652.0, c_init=1.25,
                 dirichlet_alpha=0.3, exploration_fraction=0.0):
        self.sims_per_move = sims_per_move
        self.sample_moves = sample_moves
        self.c_base = c_base
        self.c_init = c_init
        self.dirichlet_alpha = dirichlet_alpha
        self.exploration_fraction = exploration_fraction


def uniform_reply(request, index):
    return ([0.0] * CELLS, [0.0, 0.0, 0.0, 0.0])


class Scripted:
    """Queue and pipe in one object: put keeps the request, recv answers the
    last one with rule(request, index) (index counts requests from 0).
    Strict alternation is asserted."""

    def __init__(self, rule=uniform_reply, keep=False):
        self.rule = rule
        self.keep = keep
        self.requests = []
        self.count = 0
        self.last = None
        self.pending = False

    def put(self, request):
        assert not self.pending, "two puts without a recv"
        self.pending = True
        self.last = request
        self.count += 1
        if self.keep:
            self.requests.append(request)

    def recv(self):
        assert self.pending, "recv without a put"
        self.pending = False
        return self.rule(self.last, self.count - 1)


def planes_of(request, check=False):
    """The request's planes as a (5, 400) float32 array; with `check`, the
    request's form is asserted first."""
    ident, planes = request
    if check:
        assert type(request) is tuple and len(request) == 2
        assert type(ident) is int
        assert type(planes) is list and len(planes) == 5
        for plane in planes:
            assert type(plane) is list and len(plane) == CELLS
            assert all(type(v) is float and v in (0.0, 1.0) for v in plane)
    return np.array(planes, dtype=np.float32)


def player_to_move(planes):
    """The absolute player to move, read from the request: player 0's first
    piece always covers cell 0, so the plane holding cell 0 gives it; before
    that piece is complete player 0 is to move."""
    for j in range(4):
        if planes[j][0] == 1.0:
            return (1 - j) % 4
    return 0


def owners(planes):
    """{cell: absolute player} of the covered cells of a request."""
    p = player_to_move(planes)
    result = {}
    for j in range(4):
        for c in np.flatnonzero(planes[j] == 1.0):
            result[int(c)] = (j + p - 1) % 4
    return result


def to_reply_values(absolute, p):
    """The reply's value list for absolute values by player, when p is to
    move: element k is the value of player (k - p) mod 4."""
    return [absolute[(k - p) % 4] for k in range(4)]


def completes(game, cell):
    """True when picking `cell` completes a piece of the player to move."""
    player = game.current_player
    after = game.copy()
    after.apply(cell)
    return len(after.board.pieces(player)) < len(game.board.pieces(player))


class GameTracker:
    """Follows the real game through the requests of a game whose searches
    all run `sims` simulations: every (sims + 1)-th request is a search root,
    the real position, whose played move is the one newly covered cell since
    the previous root. Calls strategy(tracker, request, planes, is_root) for
    a reply. The root count is checked against the engine at every root; once
    a search makes fewer requests (a simulation ended in a final position)
    the count no longer holds and `in_step` becomes False for good."""

    def __init__(self, sims, strategy):
        self.sims = sims
        self.strategy = strategy
        self.game = tarnex.Game()
        self.roots = 0
        self.in_step = True
        self.root_planes = None

    def __call__(self, request, index):
        planes = planes_of(request)
        is_root = self.in_step and index % (self.sims + 1) == 0
        if is_root:
            if self.root_planes is not None:
                new = np.flatnonzero((planes[:4].sum(axis=0) == 1.0) & (self.root_planes[:4].sum(axis=0) == 0.0))
                if len(new) != 1:
                    self.in_step = False
                    is_root = False
                else:
                    self.game.apply(int(new[0]))
            if is_root:
                if self.game.over or not np.array_equal(np.asarray(self.game.planes()), planes):
                    self.in_step = False
                    is_root = False
                else:
                    self.root_planes = planes
                    self.roots += 1
        return self.strategy(self, request, planes, is_root)
