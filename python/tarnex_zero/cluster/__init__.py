"""Ray: joining a cluster, the driver that hands chunks of work to actors and survives their
deaths, and thin actor hosts of the same stage code (self-play, arena games, training).

Imports ``base``, ``inference``, ``networks``, ``records``, ``play``, ``selfplay``, ``training``
and ``arena``; Ray itself only when a run uses it.
"""
from .arena import RayArena, run_arena_on_ray
from .connect import check_ray_available, connect, import_ray, init_local_ray
from .driver import ACTOR_NAMESPACE, STOP_GRACE_SECONDS, ChunkDriver, WorkerSetupFailed
from .selfplay import CHUNKS_PER_WORKER, run_on_ray, run_selfplay_on_ray
from .train import TrainingFailed, train_on_ray
from .worker import SparsePolicies, WorkerPlayer, make_player

__all__ = ["RayArena", "run_arena_on_ray", "check_ray_available", "connect", "import_ray", "init_local_ray",
           "ACTOR_NAMESPACE", "STOP_GRACE_SECONDS", "ChunkDriver", "WorkerSetupFailed", "CHUNKS_PER_WORKER",
           "run_on_ray", "run_selfplay_on_ray", "TrainingFailed", "train_on_ray", "SparsePolicies", "WorkerPlayer",
           "make_player"]
