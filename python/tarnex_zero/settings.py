"""The settings of a self-play run: the search's six values and the runner's own.

``SearchSettings`` is the ``config`` object handed to ``generate_game_data``: the
module reads exactly its six attributes. ``RunSettings`` adds what the runner
needs (how many games, how many at once, which network, where to write).
``check()`` refuses bad values with a one-line ``SettingsError`` before anything
starts.
"""
from __future__ import annotations

import math
import os
import struct
from dataclasses import asdict, dataclass, field
from pathlib import Path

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

TRANSPORTS = ("native", "inproc", "mp")
# Native games ask again within microseconds of their last reply: a long gather
# only delays the batch (measured: 0.05 ms is 20-40% faster than 1 ms).
NATIVE_BATCH_WAIT_MS = 0.05
DEFAULT_CACHE_MB = 256  # tarnex_zero.cache.DEFAULT_CACHE_MB: about 142,000 positions
# Where the games run: "local" (this machine) or "ray" (actors of a Ray cluster,
# each with its own batched network; this process writes the records).
BACKENDS = ("local", "ray")
_FLOAT32_MAX = 3.4028234663852886e38
_UINT64_MAX = 2**64 - 1


class SettingsError(ValueError):
    """A setting the runner refuses; its text is one line naming the setting."""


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
        _check_int("sims-per-move", self.sims_per_move, 1, _UINT64_MAX)
        _check_int("sample-moves", self.sample_moves, 0, _UINT64_MAX)
        _check_float("c-base", self.c_base, lambda v: v > 0, "above 0")
        _check_float("c-init", self.c_init, lambda v: v >= 0, "at least 0")
        _check_float("dirichlet-alpha", self.dirichlet_alpha, lambda v: v > 0, "above 0")
        _check_float("exploration-fraction", self.exploration_fraction, lambda v: 0 <= v <= 1, "between 0 and 1")
        if self.first_play not in FIRST_PLAY:
            raise SettingsError(f"--first-play must be one of {', '.join(FIRST_PLAY)}, not {self.first_play!r}")

    def as_dict(self) -> dict:
        return asdict(self)


@dataclass
class RunSettings:
    """Everything one run of ``tarnex-zero selfplay`` needs."""

    games: int = 8
    out: Path = Path("runs/selfplay")
    in_flight: int = 8
    batch_size: int = 8
    batch_wait_ms: float = 1.0
    transport: str = "native"
    network: str = "auto"
    checkpoint: str | None = None
    device: str = "cpu"
    seed: int | None = None
    search: SearchSettings = field(default_factory=SearchSettings)
    progress: bool = True
    pin_games: bool = True
    # Native games: threads searching at once (None: usable cores), the seed of
    # every game's generator (None: from the system), the cache budget in MiB.
    threads: int | None = None
    game_seed: int | None = None
    cache_mb: float = DEFAULT_CACHE_MB
    backend: str = "local"
    ray_address: str | None = None  # None: start a Ray instance on this machine
    workers: int | None = None  # None: as many as the cluster's CPUs allow
    cpus_per_worker: int = 1
    # PyTorch's intra-op threads (None: default_network_threads()); whether
    # records of other settings or another network may share the folder.
    network_threads: int | None = None
    allow_mixed: bool = False

    def check(self) -> None:
        self.search.check()
        _check_int("games", self.games, 1, 10**6)
        _check_int("in-flight", self.in_flight, 1, 4096)
        _check_int("batch-size", self.batch_size, 1, 1 << 16)
        _check_float("batch-wait-ms", self.batch_wait_ms, lambda v: 0 <= v <= 10_000, "between 0 and 10000")
        if self.seed is not None:
            _check_int("seed", self.seed, 0, _UINT64_MAX)
        if self.game_seed is not None:
            _check_int("game-seed", self.game_seed, 0, _UINT64_MAX)
        if self.threads is not None:
            _check_int("threads", self.threads, 1, 4096)
        if self.network_threads is not None:
            _check_int("network-threads", self.network_threads, 1, 1024)
        _check_float("cache-mb", self.cache_mb, lambda v: 0 <= v <= 1 << 20, "between 0 and 1048576")
        if self.game_seed is not None and self.transport != "native":
            raise SettingsError("--game-seed needs --transport native")
        if self.search.first_play != DEFAULT_FIRST_PLAY and self.transport != "native":
            raise SettingsError(f"--first-play {self.search.first_play} needs --transport native (the self-play "
                                "module's own searches value an unvisited child at 0)")
        if self.transport not in TRANSPORTS:
            raise SettingsError(f"--transport must be one of {', '.join(TRANSPORTS)}, not {self.transport!r}")
        self._check_backend()
        if str(self.out).strip() == "":
            raise SettingsError("--out must name a folder (an empty --out would write into the current folder)")
        out = Path(self.out)
        if out.exists() and not out.is_dir():
            raise SettingsError(f"--out {str(out)!r} exists and is not a folder")
        if self.checkpoint is not None and not Path(self.checkpoint).is_file():
            raise SettingsError(f"--checkpoint {self.checkpoint!r} is not a file")

    def _check_backend(self) -> None:
        if self.backend not in BACKENDS:
            raise SettingsError(f"--backend must be one of {', '.join(BACKENDS)}, not {self.backend!r}")
        if self.backend != "ray":
            for name, value, default in (("address", self.ray_address, None), ("workers", self.workers, None),
                                         ("cpus-per-worker", self.cpus_per_worker, 1)):
                if value != default:
                    raise SettingsError(f"--{name} needs --backend ray")
            return
        if self.transport == "mp":
            raise SettingsError("--backend ray runs each worker's games as threads: use another --transport than mp")
        if self.workers is not None:
            _check_int("workers", self.workers, 1, 100_000)
        _check_int("cpus-per-worker", self.cpus_per_worker, 1, 1024)
        if self.ray_address is not None and (not isinstance(self.ray_address, str) or not self.ray_address.strip()):
            raise SettingsError(f"--address must name a Ray cluster (auto, HOST:PORT or ray://HOST:PORT), "
                                f"not {self.ray_address!r}")

    def games_at_once(self, todo: int) -> int:
        """How many games actually run at once for todo games left."""
        return max(1, min(self.in_flight, todo))

    def as_dict(self) -> dict:
        return {
            "games": self.games,
            "in_flight": self.in_flight,
            "batch_size": self.batch_size,
            "batch_wait_ms": self.batch_wait_ms,
            "transport": self.transport,
            "network": self.network,
            "checkpoint": self.checkpoint,
            "device": self.device,
            "seed": self.seed,
            "pin_games": self.pin_games,
            "threads": self.threads,
            "game_seed": self.game_seed,
            "cache_mb": self.cache_mb,
            **({"backend": "ray", "ray_address": self.ray_address, "workers": self.workers,
                "cpus_per_worker": self.cpus_per_worker} if self.backend == "ray" else {}),
            "network_threads": self.network_threads,
            "allow_mixed": self.allow_mixed,
            "search": self.search.as_dict(),
        }


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity mask, e.g. under taskset or a batch scheduler)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def default_network_threads(cpus: int | None = None) -> int:
    """PyTorch threads for the network: the usable CPUs (or cpus, a cluster worker's) but three, at
    most 8 (batches of a few dozen 20x20 positions stop scaling beyond that), at least 1. The
    network's threads spin between layers, so they must leave a CPU each to the game threads, the
    inference server and the run's main thread: on a 9-CPU set 8 network threads ran the residual
    network 6 times slower than 6 or 4."""
    return max(1, min((usable_cpus() if cpus is None else cpus) - 3, 8))


def _check_int(name: str, value, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise SettingsError(f"--{name} must be a whole number, not {value!r}")
    if not low <= value <= high:
        raise SettingsError(f"--{name} must be between {low} and {high}, not {value}")


def _check_float(name: str, value, ok, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SettingsError(f"--{name} must be a number, not {value!r}")
    if not math.isfinite(value) or abs(value) > _FLOAT32_MAX:
        raise SettingsError(f"--{name} must be a finite number, not {value!r}")
    # The search's float settings reach the module as 32-bit floats: test the value it
    # will see too (1e-46 is above 0 as a double but 0.0 there).
    if not ok(value):
        raise SettingsError(f"--{name} must be {what}, not {value!r}")
    narrowed = struct.unpack("f", struct.pack("f", value))[0]
    if not ok(narrowed):
        raise SettingsError(f"--{name} must be {what} as a 32-bit float, and {value!r} is {narrowed!r} there")
