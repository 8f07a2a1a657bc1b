"""The driver's side of work spread over Ray actors, shared by self-play and the arena.

A :class:`ChunkDriver` starts a number of actors of one class, hands its items
(game indices, or games with their seats) out in small chunks, keeps at most
``chunks_per_worker`` chunks in flight per actor (so at most ``workers *
chunks_per_worker`` in all, whatever the number of items), waits on them with
``ray.wait`` and gives each finished chunk to :meth:`ChunkDriver.take_chunk`.

* An actor that dies (killed, out of memory, its node lost) has every item it
  still held put back at the front of the queue, to go to the others and to a
  replacement actor; at most ``max(4, 2 * workers)`` replacements a run.
* An exception raised by an actor's own code, or an actor that cannot start,
  fails the run with one line (no retry): :attr:`ChunkDriver.error`.
* :meth:`ChunkDriver.shut_down` asks the busy actors to stop (their ``stop``
  method's answer goes to :meth:`ChunkDriver.take_stopped`), takes what they
  hand back within ``stop_grace`` seconds, and kills every actor.

An actor class used here has ``ready()`` (a :func:`whereabouts` dict, or a
raised :class:`WorkerSetupFailed` when it cannot work), a chunk method (named
by ``method``) and ``stop()``.
"""
from __future__ import annotations

import contextlib
import math
import os
import socket
import time
from collections import deque
from typing import Callable, Iterable

from ..base.errors import error_text
from .connect import import_ray

__all__ = ["ChunkDriver", "WorkerSetupFailed", "whereabouts", "cause_text", "last_line"]

# Seconds the workers get, after Ctrl-C or a failure, to hand back what they finished.
STOP_GRACE_SECONDS = 10.0
# The Ray namespace of the workers, named <run>-worker-<n> (the runs' logs name them).
ACTOR_NAMESPACE = "tarnex-zero"


class WorkerSetupFailed(RuntimeError):
    """A worker could not get ready (its network does not build there); one line."""


def whereabouts() -> dict:
    """What an actor's ``ready()`` answers: its process, machine and Ray node."""
    ray = import_ray()
    return {"pid": os.getpid(), "host": socket.gethostname(), "node": ray.get_runtime_context().get_node_id()}


class Worker:
    """The driver's view of one actor."""

    def __init__(self, number: int, handle, ready_ref):
        self.number = number
        self.handle = handle
        self.ready_ref = ready_ref
        self.ready = False
        self.alive = True
        self.host = "?"
        self.chunks: dict = {}  # ObjectRef -> the chunk's items
        self.stats: dict = {}


class ChunkDriver:
    """Chunks of items on Ray actors (see the module text). Subclasses give take_chunk
    and may give take_stopped, poll and busy."""

    method = "play"  # the actors' chunk method: method(chunk, *chunk_args)
    stop_grace = STOP_GRACE_SECONDS
    chunks_after_stop = True  # after the stop answers, wait (in the grace time) for the chunks too

    def __init__(self, ray, *, actor_class, actor_args: tuple, items: Iterable, workers: int, cpus: int,
                 chunk_size: int, chunks_per_worker: int, run_name: str, log: Callable[[str], None],
                 message: Callable[[str], None] | None = None, gpus: int = 0):
        self.ray = ray
        self.pending: deque = deque(items)
        self.wanted = max(1, int(workers))
        self.cpus = cpus
        self.gpus = gpus
        self.chunk = max(1, int(chunk_size))
        self.chunks_per_worker = max(1, int(chunks_per_worker))
        self.run_name = run_name
        self.log = log
        self.message = message or log
        self.restarts_left = max(4, 2 * self.wanted)
        self.workers: list[Worker] = []
        self.died = 0
        self.redone = 0
        self.error: str | None = None
        self.chunk_args: tuple = ()
        self.peak_in_flight = 0  # the most chunks out at once
        self._actor_class = actor_class
        self._actor_args = actor_args

    # -- hooks ---------------------------------------------------------------
    def take_chunk(self, worker: Worker, chunk: list, value, stopping: bool) -> None:
        """A finished chunk's value (the actor method's return)."""
        raise NotImplementedError

    def take_stopped(self, worker: Worker, value) -> None:
        """What an actor's stop() answered."""

    def poll(self) -> None:
        """Called once a round, after the finished chunks are taken."""

    def busy(self) -> bool:
        """True when the driver has work of its own (the round's wait is then short)."""
        return False

    # -- workers -------------------------------------------------------------
    def start_workers(self) -> None:
        for _ in range(self.wanted):
            self._start_worker()

    def _start_worker(self) -> None:
        number = len(self.workers)
        options = {"num_cpus": self.cpus, "max_restarts": 0, "max_task_retries": 0,
                   "max_concurrency": self.chunks_per_worker + 2,
                   "name": f"{self.run_name}-worker-{number}", "namespace": ACTOR_NAMESPACE}
        if self.gpus:
            options["num_gpus"] = self.gpus
        handle = self._actor_class.options(**options).remote(*self._actor_args)
        self.workers.append(Worker(number, handle, handle.ready.remote()))

    def alive(self) -> list[Worker]:
        return [w for w in self.workers if w.alive]

    def in_flight(self) -> int:
        """Chunks handed out and not yet taken back."""
        return sum(len(w.chunks) for w in self.workers if w.alive)

    def _worker_died(self, worker: Worker, why: str) -> None:
        if not worker.alive:
            return
        worker.alive = False
        lost = [item for chunk in worker.chunks.values() for item in chunk]
        worker.chunks.clear()
        self.pending.extendleft(reversed(lost))
        self.died += 1
        self.redone += len(lost)
        with contextlib.suppress(Exception):
            self.ray.kill(worker.handle, no_restart=True)
        line = f"Ray worker {worker.number} ({worker.host}) died: {why}; {len(lost)} of its games are handed out again"
        self.log(line)
        self.message(line)
        if self.pending and self.restarts_left > 0:
            self.restarts_left -= 1
            self._start_worker()

    # -- handing out ----------------------------------------------------------
    def _fill(self) -> None:
        ready = [w for w in self.workers if w.alive and w.ready]
        for worker in ready:
            while self.pending and len(worker.chunks) < self.chunks_per_worker:
                size = min(self.chunk, max(1, math.ceil(len(self.pending) / len(ready))))
                chunk = [self.pending.popleft() for _ in range(min(size, len(self.pending)))]
                worker.chunks[getattr(worker.handle, self.method).remote(chunk, *self.chunk_args)] = chunk
        self.peak_in_flight = max(self.peak_in_flight, self.in_flight())

    def _waiting_on(self) -> dict:
        refs = {}
        for worker in self.alive():
            if not worker.ready:
                refs[worker.ready_ref] = (worker, None)
            for ref in worker.chunks:
                refs[ref] = (worker, ref)
        return refs

    # -- taking results ---------------------------------------------------------
    def fail(self, message: str) -> None:
        if self.error is None:
            self.error = message
            self.log(f"the run fails: {message}")

    def _take(self, ref, worker: Worker, chunk_ref, stopping: bool) -> None:
        ray = self.ray
        try:
            value = ray.get(ref)
        except WorkerSetupFailed as exc:
            self.fail(f"on Ray worker {worker.number} ({worker.host}): {cause_text(exc)}")
            return
        except ray.exceptions.RayTaskError as exc:  # any other exception of ours on the worker
            self.fail(f"Ray worker {worker.number} ({worker.host}) failed: {cause_text(exc)}")
            return
        except (ray.exceptions.RuntimeEnvSetupError, ray.exceptions.ActorUnschedulableError) as exc:
            self.fail(f"Ray cannot start a worker: {error_text(exc).splitlines()[0]}")
            return
        except ray.exceptions.RayActorError as exc:
            if exc.actor_init_failed:
                self.fail(f"Ray worker {worker.number} could not start: {last_line(str(exc))}")
            elif not stopping:
                self._worker_died(worker, type(exc).__name__)
            else:
                worker.alive = False
            return
        except ray.exceptions.RayError as exc:  # its process or its node is gone
            if not stopping:
                self._worker_died(worker, type(exc).__name__)
            else:
                worker.alive = False
            return
        if chunk_ref is None:
            worker.ready = True
            worker.host = f"{value['host']}:{value['pid']}"
            self.log(f"Ray worker {worker.number} ({self.run_name}-worker-{worker.number}) ready on {worker.host}")
            return
        chunk = worker.chunks.pop(chunk_ref, None)
        self.take_chunk(worker, chunk or [], value, stopping)

    # -- the run ----------------------------------------------------------------
    def run(self, should_stop: Callable[[], bool] = lambda: False) -> None:
        """Hands out and takes back until every item is done, the run fails or should_stop()
        says so. The workers stay for a later run with more items; the caller shuts them
        down (shut_down) in the end, whatever happened."""
        ray = self.ray
        if not self.workers:
            self.start_workers()
        waiting_since = time.monotonic()
        told = False
        while self.error is None:
            if should_stop():
                break
            self._fill()
            refs = self._waiting_on()
            if not self.pending and not any(w.chunks for w in self.alive()):
                break
            if not self.alive():
                self.fail(f"every Ray worker died ({self.died} deaths, no replacement left); "
                          f"{len(self.pending)} games were not played")
                break
            ready, _ = ray.wait(list(refs), num_returns=1, timeout=0.01 if self.busy() else 0.2)
            if ready:
                ready, _ = ray.wait(list(refs), num_returns=len(refs), timeout=0)
            for ref in ready:
                worker, chunk_ref = refs[ref]
                if worker.alive:
                    self._take(ref, worker, chunk_ref, stopping=False)
            self.poll()
            if any(w.ready for w in self.alive()):
                waiting_since = time.monotonic()
            elif not told and time.monotonic() - waiting_since > 60:
                told = True
                self.message(f"waiting for Ray to place a worker ({self.cpus} CPUs each)")

    def shut_down(self) -> None:
        """Asks the workers to stop, takes what they hand back in the grace time, then kills them."""
        ray = self.ray
        try:
            busy = [w for w in self.alive() if w.ready and w.chunks]
            stops = {w.handle.stop.remote(): w for w in busy}
            deadline = time.monotonic() + self.stop_grace
            while stops and time.monotonic() < deadline:
                ready, _ = ray.wait(list(stops), num_returns=len(stops), timeout=0.2)
                for ref in ready:
                    worker = stops.pop(ref)
                    with contextlib.suppress(ray.exceptions.RayError):
                        self.take_stopped(worker, ray.get(ref))
            while self.chunks_after_stop and time.monotonic() < deadline:
                refs = {ref: (w, ref) for w in self.alive() for ref in w.chunks}
                if not refs:
                    break
                ready, _ = ray.wait(list(refs), num_returns=len(refs), timeout=0.2)
                for ref in ready:
                    worker, chunk_ref = refs[ref]
                    self._take(ref, worker, chunk_ref, stopping=True)
                    worker.chunks.pop(chunk_ref, None)
                self.poll()
        finally:
            for worker in self.workers:
                with contextlib.suppress(Exception):
                    ray.kill(worker.handle, no_restart=True)


def last_line(text: str) -> str:
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else "unknown error"


def cause_text(exc: BaseException) -> str:
    """The one line of the exception a worker raised (a RayTaskError wraps it)."""
    cause = getattr(exc, "cause", None)
    if isinstance(cause, BaseException):
        exc = cause
    text = str(exc).strip()
    if isinstance(exc, WorkerSetupFailed):
        return text.splitlines()[0] if text else type(exc).__name__
    return error_text(exc).splitlines()[0]
