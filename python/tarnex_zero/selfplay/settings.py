"""The settings of a self-play run (``RunSettings``): the search's and the runner's own.

``check()`` refuses bad values with a one-line ``SettingsError`` before anything starts.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from ..base.checks import (UINT64_MAX, check_cache_mb, check_choice, check_file, check_float, check_folder,
                           check_games_at_once, check_int)
from ..base.errors import SettingsError
from ..base.ray_options import BACKENDS, RayOptions
from ..networks import DEFAULT_NETWORK, PRECISIONS
from ..play.native import SEARCH_FREE_SEATS
from ..play.settings import DEFAULT_CACHE_MB, SearchSettings

__all__ = ["RunSettings", "TRANSPORTS", "BACKENDS", "PRECISIONS"]


TRANSPORTS = ("native", "inproc", "mp")


@dataclass(frozen=True)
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
    # Where the games run (BACKENDS), and the Ray cluster's options for --backend ray.
    backend: str = "local"
    ray: RayOptions = field(default_factory=RayOptions)
    # PyTorch's intra-op threads (None: default_network_threads()); whether
    # records of other settings or another network may share the folder.
    network_threads: int | None = None
    allow_mixed: bool = False
    # A search-free player (SEARCH_FREE_SEATS) that plays all four seats of every game instead of
    # the network: its records hold its chosen cells as one-hot policies (a teacher's games).
    teacher: str | None = None
    # The network's arithmetic: "float", or "int8" (the checkpoint's int8 export on ONNX Runtime).
    precision: str = "float"

    def check(self) -> None:
        self.search.check()
        check_int("games", self.games, 1, 10**6)
        check_games_at_once(self.in_flight, self.threads)
        check_int("batch-size", self.batch_size, 1, 1 << 16)
        check_float("batch-wait-ms", self.batch_wait_ms, lambda v: 0 <= v <= 10_000, "between 0 and 10000")
        if self.seed is not None:
            check_int("seed", self.seed, 0, UINT64_MAX)
        if self.game_seed is not None:
            check_int("game-seed", self.game_seed, 0, UINT64_MAX)
        if self.network_threads is not None:
            check_int("network-threads", self.network_threads, 1, 1024)
        check_cache_mb(self.cache_mb)
        if self.game_seed is not None and self.transport != "native":
            raise SettingsError("--game-seed needs --transport native")
        native_only = self.search.native_options()
        if native_only and self.transport != "native":
            raise SettingsError(f"{', '.join(native_only)} {'needs' if len(native_only) == 1 else 'need'} "
                                "--transport native (the self-play module's own searches have none of these "
                                "options: a PUCT root, every move fully searched, an unvisited child valued at 0)")
        check_choice("transport", self.transport, TRANSPORTS)
        check_choice("precision", self.precision, PRECISIONS)
        self._check_backend()
        if str(self.out).strip() == "":
            raise SettingsError("--out must name a folder (an empty --out would write into the current folder)")
        check_folder("out", self.out)
        if self.checkpoint is not None and self.checkpoint != DEFAULT_NETWORK:
            check_file("checkpoint", self.checkpoint)
        if self.teacher is not None:
            check_choice("teacher", self.teacher, SEARCH_FREE_SEATS)
            if self.transport != "native" or self.backend != "local":
                raise SettingsError("--teacher plays its seats in native games: it needs --transport native and "
                                    "--backend local")

    def _check_backend(self) -> None:
        check_choice("backend", self.backend, BACKENDS)
        if self.backend != "ray":
            self.ray.check_unused()
            return
        if self.transport == "mp":
            raise SettingsError("--backend ray runs each worker's games as threads: use another --transport than mp")
        self.ray.check()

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
            **({"backend": "ray", "ray_address": self.ray.address, "workers": self.ray.workers,
                "cpus_per_worker": self.ray.cpus_per_worker} if self.backend == "ray" else {}),
            "network_threads": self.network_threads,
            "allow_mixed": self.allow_mixed,
            **({"teacher": self.teacher} if self.teacher is not None else {}),
            "precision": self.precision,
            "search": self.search.as_dict(),
        }
