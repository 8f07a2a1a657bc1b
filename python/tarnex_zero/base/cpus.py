"""The CPUs this process may use, and how the runner shares them out."""
from __future__ import annotations

import os

__all__ = ["usable_cpu_ids", "usable_cpus", "default_network_threads", "solo_network_threads", "game_core",
           "pin_process"]


def usable_cpu_ids() -> list[int] | None:
    """The numbers of the CPUs this process may run on (its affinity mask, e.g. under taskset or a
    batch scheduler), lowest first; None where the system cannot tell."""
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None


def usable_cpus() -> int:
    """How many CPUs this process may run on (all of the machine's where the mask cannot be read)."""
    ids = usable_cpu_ids()
    if ids is None:
        return max(1, os.cpu_count() or 1)
    return max(1, len(ids))


def default_network_threads(cpus: int | None = None) -> int:
    """PyTorch threads for the network: the usable CPUs (or cpus, a cluster worker's) but three, at
    most 8 (batches of a few dozen 20x20 positions stop scaling beyond that), at least 1. The
    network's threads spin between layers, so they must leave a CPU each to the game threads, the
    inference server and the run's main thread: on a 9-CPU set 8 network threads ran the residual
    network 6 times slower than 6 or 4."""
    return max(1, min((usable_cpus() if cpus is None else cpus) - 3, 8))


def solo_network_threads() -> int:
    """A network's intra-op threads when nothing tells it otherwise: all usable cores but one, at
    most 8 (the runner's game threads keep about one core busy between them, and batches of a few
    dozen 20x20 positions stop scaling beyond that)."""
    return max(1, min(usable_cpus() - 1, 8))


def game_core() -> int | None:
    """The core the game threads share: they run one at a time anyway (each holds the
    interpreter lock while it searches), and handing the lock over between threads on
    one core costs a fraction of a hand-over between cores. The inference thread and the
    network's own threads stay free to use every core."""
    ids = usable_cpu_ids()
    return ids[-1] if ids else None


def pin_process(cores: set[int]) -> None:
    """Pins every thread of this process (and so the threads it starts later) to cores."""
    try:
        tids = [int(t) for t in os.listdir("/proc/self/task")]
    except OSError:
        tids = [0]
    for tid in tids:
        try:
            os.sched_setaffinity(tid, cores)
        except OSError:
            pass
