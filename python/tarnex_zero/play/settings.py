"""The search's settings (``SearchSettings``): the ``config`` object handed to
``generate_game_data``, whose six attributes the module reads, and how native games value an
unvisited child. ``check()`` refuses bad values with a one-line ``SettingsError``.
"""
from __future__ import annotations

from dataclasses import asdict, dataclass

from ..base.checks import MAX_IN_FLIGHT, UINT64_MAX, check_choice, check_float, check_int
from ..base.cpus import usable_cpus

__all__ = ["SearchSettings", "FIRST_PLAY", "DEFAULT_FIRST_PLAY", "ROOTS", "DEFAULT_ROOT", "DEFAULT_GUMBEL_K", "POLICY_TARGETS", "NATIVE_BATCH_WAIT_MS",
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
# How a native search's root spends its simulations: PUCT with Dirichlet noise (the module's), or
# Gumbel sampling of --gumbel-k actions and sequential halving over them.
ROOTS = ("puct", "gumbel")
DEFAULT_ROOT = "puct"
DEFAULT_GUMBEL_K = 16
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
    """The six search values that ``generate_game_data`` reads from its ``config``, and the options
    only native games' searches have: how they value a child without a visit (``first_play``:
    ``"loss"``, 0, as the module's searches do; or ``"parent"``, the mean value of its visited
    siblings), their root (``root``: ``"puct"`` as the module's, or ``"gumbel"``: ``gumbel_k``
    actions sampled by Gumbel-top-k, the simulations spent on them by sequential halving, the
    surviving one played; with it ``sample_moves`` bounds the moves whose search draws Gumbel noise,
    the later ones play the best survivor without noise) and a playout cap (``playout_cap``: the
    share of moves fully searched, the others with ``fast_sims`` and without noise)."""

    sims_per_move: int = DEFAULT_SIMS_PER_MOVE
    sample_moves: int = DEFAULT_SAMPLE_MOVES
    c_base: float = DEFAULT_C_BASE
    c_init: float = DEFAULT_C_INIT
    dirichlet_alpha: float = DEFAULT_DIRICHLET_ALPHA
    exploration_fraction: float = DEFAULT_EXPLORATION_FRACTION
    first_play: str = DEFAULT_FIRST_PLAY
    # The root (ROOTS) and the actions a Gumbel root samples.
    root: str = DEFAULT_ROOT
    gumbel_k: int = DEFAULT_GUMBEL_K
    # Playout cap: the share of moves searched with sims_per_move; the others get a cheap search of
    # fast_sims (None: a quarter of sims_per_move, at least 1) without root noise, and train only the
    # value. 1: every move is a full one.
    playout_cap: float = 1.0
    fast_sims: int | None = None

    # The options beyond the module's six, with the values that search as the module does.
    NATIVE_DEFAULTS = {"first_play": DEFAULT_FIRST_PLAY, "root": DEFAULT_ROOT, "gumbel_k": DEFAULT_GUMBEL_K,
                       "playout_cap": 1.0, "fast_sims": None}

    @property
    def fast_sims_per_move(self) -> int:
        """The simulations of a playout cap's cheap search."""
        return self.fast_sims if self.fast_sims is not None else max(1, self.sims_per_move // 4)

    def native_options(self) -> list[str]:
        """The options given that only native games' searches have, as on the command line
        (gumbel-k counts only with a Gumbel root, fast-sims only with a playout cap)."""
        given = []
        for key, default in self.NATIVE_DEFAULTS.items():
            value = getattr(self, key)
            if value == default or (key == "gumbel_k" and self.root != "gumbel") or (
                    key == "fast_sims" and self.playout_cap >= 1):
                continue
            given.append(f"--{key.replace('_', '-')} {value:g}" if isinstance(value, float) else
                         f"--{key.replace('_', '-')} {value}")
        return given

    def check(self) -> None:
        check_int("sims-per-move", self.sims_per_move, 1, UINT64_MAX)
        check_int("sample-moves", self.sample_moves, 0, UINT64_MAX)
        check_float("c-base", self.c_base, lambda v: v > 0, "above 0")
        check_float("c-init", self.c_init, lambda v: v >= 0, "at least 0")
        check_float("dirichlet-alpha", self.dirichlet_alpha, lambda v: v > 0, "above 0")
        check_float("exploration-fraction", self.exploration_fraction, lambda v: 0 <= v <= 1, "between 0 and 1")
        check_choice("first-play", self.first_play, FIRST_PLAY)
        check_choice("root", self.root, ROOTS)
        check_int("gumbel-k", self.gumbel_k, 1, 400)
        check_float("playout-cap", self.playout_cap, lambda v: 0 <= v <= 1, "between 0 and 1")
        if self.fast_sims is not None:
            check_int("fast-sims", self.fast_sims, 0, UINT64_MAX)

    def as_dict(self) -> dict:
        """The settings by name; the options beyond the module's six only where they differ from the
        module's search (so that records and results of a default search name just what they did)."""
        return {k: v for k, v in asdict(self).items()
                if k not in self.NATIVE_DEFAULTS or k == "first_play" or v != self.NATIVE_DEFAULTS[k]}


