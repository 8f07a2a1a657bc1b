"""Giving the heap's free memory back to the system between the long stages of one process.

glibc's malloc keeps freed memory in the arena of the thread that allocated it. A process that
runs stage after stage, each with threads of its own (game pipelines, inference servers, training
batches, matches beside), leaves free but resident memory in many arenas: a loop of 768-game
generations with a million-position window grew by about 1.7 GB a generation this way until the
kernel killed it. ``malloc_trim(0)`` returns the free pages of every arena.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import functools


@functools.lru_cache(maxsize=1)
def _trim():
    name = ctypes.util.find_library("c")
    try:
        libc = ctypes.CDLL(name) if name else None
        trim = getattr(libc, "malloc_trim", None)
    except OSError:
        return None
    if trim is not None:
        trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
    return trim


def release_free_memory() -> bool:
    """Returns the free heap memory of every malloc arena to the system (glibc; elsewhere nothing
    happens). Whether memory was released."""
    trim = _trim()
    return bool(trim(0)) if trim is not None else False
