"""The search's settings (``SearchSettings``): the ``config`` object handed to
``generate_game_data``, whose six attributes the module reads, and how native games value an
unvisited child. ``check()`` refuses bad values with a one-line ``SettingsError``.
"""
from __future__ import annotations

from dataclasses import asdict, dataclass

from ..base.checks import MAX_IN_FLIGHT, UINT64_MAX, check_choice, check_float, check_int
from ..base.cpus import usable_cpus

__all__ = ["SearchSettings", "FIRST_PLAY", "DEFAULT_FIRST_PLAY", "POLICY_TARGETS", "NATIVE_BATCH_WAIT_MS",
           "NATIVE_GAMES_PER_PIPELINE", "DEFAULT_CACHE_MB", "DEFAULT_SIMS_PER_MOVE", "DEFAULT_SAMPLE_MOVES",
           "ALPHAZERO_SIMS_PER_MOVE", "RAY_IN_FLIGHT", "native_in_flight"]

# The standard AlphaZero values, except the number of simulations per move: a
# game here is 250 to 356 moves (one move per cell, four players), so 800
# simulations make one game about a quarter of a million network evaluations.
# 64 keeps a four-game demo within a minute or two on a two-core CPU.
ALPHAZERO_SIMS_PER_MOVE = 800
DEFAULT_SIMS_PER_MOVE = 64
DEFAULT_SAMPLE_MOVES = 30
DEFAULT_C_BASE = 19652.0
DEFAULT_C_INIT = 1.25
DEFAULT_DIRICHLET_ALPHA = 0.3
DEFAULT_EXPLORATION_FRACTION = 0.25
FIRST_PLAY = ("loss", "parent")
DEFAULT_FIRST_PLAY = "loss"
# What the trainer's policy learns from: the root's visit fractions, or the search's improved policy.
POLICY_TARGETS = ("visits", "improved")

# Native games ask again within microseconds of their last reply: a long gather
# only delays the batch (measured: 0.05 ms is 20-40% faster than 1 ms).
NATIVE_BATCH_WAIT_MS = 0.05
# Games in flight per native pipeline when nothing says otherwise: the batch its network sees
# (about half of the requests are answered by the cache); the 4 x 32 network on one thread runs
# at 0.6-0.7x of its best at batch 1-4 and near its best from 8 on.
NATIVE_GAMES_PER_PIPELINE = 16
# Games at once on each Ray worker of an arena or a loop when nothing says otherwise.
RAY_IN_FLIGHT = 16


def native_in_flight(threads: int | None = None) -> int:
    """The games at once of a native run on this machine when nothing says otherwise:
    NATIVE_GAMES_PER_PIPELINE for each of its pipelines (threads; None: the usable CPUs)."""
    return max(1, min(MAX_IN_FLIGHT, NATIVE_GAMES_PER_PIPELINE * (threads or usable_cpus())))


from ..inference.cache import DEFAULT_CACHE_MB  # noqa: E402  (the search settings name it beside the batch wait)


@dataclass(frozen=True)
class SearchSettings:
    """The six search values that ``generate_game_data`` reads from its ``config``, and how the
    native games' searches value a child without a visit (``first_play``: ``"loss"``, 0, as the
    module's searches do; or ``"parent"``, the mean value of its visited siblings)."""

    sims_per_move: int = DEFAULT_SIMS_PER_MOVE
    sample_moves: int = DEFAULT_SAMPLE_MOVES
    c_base: float = DEFAULT_C_BASE
    c_init: float = DEFAULT_C_INIT
    dirichlet_alpha: float = DEFAULT_DIRICHLET_ALPHA
    exploration_fraction: float = DEFAULT_EXPLORATION_FRACTION
    first_play: str = DEFAULT_FIRST_PLAY

    def check(self) -> None:
        check_int("sims-per-move", self.sims_per_move, 1, UINT64_MAX)
        check_int("sample-moves", self.sample_moves, 0, UINT64_MAX)
        check_float("c-base", self.c_base, lambda v: v > 0, "above 0")
        check_float("c-init", self.c_init, lambda v: v >= 0, "at least 0")
        check_float("dirichlet-alpha", self.dirichlet_alpha, lambda v: v > 0, "above 0")
        check_float("exploration-fraction", self.exploration_fraction, lambda v: 0 <= v <= 1, "between 0 and 1")
        check_choice("first-play", self.first_play, FIRST_PLAY)

    def as_dict(self) -> dict:
        return asdict(self)


