"""The evaluation cache of a run (compiled: ``tarnex_zero._native.EvalCache``).

A network's reply is a function of the input planes alone, and the planes are
2,000 values of 0.0 or 1.0, so a run keeps replies keyed by the exact planes
packed to 250 bytes (a 64-bit hash picks the shard and bucket; a hit compares
the whole key). An answer from the cache is therefore exactly what the network
gave for those planes: a run with the cache on plays the same games as one with
it off, for a network whose rows do not depend on the rest of their batch.

Size: ``--cache-mb`` megabytes (MiB) hold ``cache_mb * 2**20 // EvalCache.entry_bytes``
replies (1,884 bytes each: the key, 400 logits, 4 values and the index), split
over 64 shards with a lock each; a full shard overwrites its oldest entry (first
in, first out). The default, 256 MiB, holds about 142,000 positions: at 64
simulations per move a game asks for about 18,000 positions of which about
5,700 are distinct, so the cache keeps every position of 16 games in flight
and more. 0 turns the cache off (and with it the merging of identical requests
within a batch).

One cache belongs to one network: ``InferenceServer.set_evaluator`` empties it.
"""
from __future__ import annotations

from .._native import CachePlan, EvalCache

__all__ = ["CachePlan", "EvalCache", "DEFAULT_CACHE_MB", "make_cache", "cache_entries"]

DEFAULT_CACHE_MB = 256
_MIB = 1 << 20


def cache_entries(cache_mb: float, floats: int = 2000) -> int:
    """How many replies a cache of cache_mb MiB holds (for requests of floats values: 2000, the five planes)."""
    return int(cache_mb * _MIB) // EvalCache.entry_bytes_for(floats)


def make_cache(cache_mb: float, floats: int = 2000) -> EvalCache:
    """A cache within cache_mb MiB (0: a disabled cache that keeps nothing) of requests of floats
    values (2000: the five planes; a network's input format tells its figure)."""
    return EvalCache(int(cache_mb * _MIB), floats=floats)
