"""Where a command's work runs on a Ray cluster (``RayOptions``): nested in the settings of every
stage that can run there, so that the options are checked and read alike everywhere."""
from __future__ import annotations

from dataclasses import dataclass

from .checks import check_int, check_unset
from .errors import SettingsError

__all__ = ["RayOptions", "BACKENDS"]

# Where the games run: "local" (this machine) or "ray" (actors of a Ray cluster,
# each with its own batched network; this process writes the records).
BACKENDS = ("local", "ray")


@dataclass(frozen=True)
class RayOptions:
    """address: the cluster (auto, HOST:PORT or ray://HOST:PORT; None starts Ray on this machine);
    workers: Ray workers (None: as many as the cluster's CPUs allow); cpus_per_worker: the CPUs
    each takes."""

    address: str | None = None
    workers: int | None = None
    cpus_per_worker: int = 1

    def check(self) -> None:
        if self.workers is not None:
            check_int("workers", self.workers, 1, 100_000)
        check_int("cpus-per-worker", self.cpus_per_worker, 1, 1024)
        if self.address is not None and (not isinstance(self.address, str) or not self.address.strip()):
            raise SettingsError(f"--address must name a Ray cluster (auto, HOST:PORT or ray://HOST:PORT), "
                                f"not {self.address!r}")

    def check_unused(self) -> None:
        """Refuses options given for a run that does not use Ray (one line naming the first)."""
        check_unset((("address", self.address, None), ("workers", self.workers, None),
                     ("cpus-per-worker", self.cpus_per_worker, 1)), "--backend ray")
