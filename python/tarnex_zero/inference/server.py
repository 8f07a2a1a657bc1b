"""The inference server: one thread that batches the games' requests for the network.

It takes batches from a source (the in-process ``Transport`` or the
multiprocessing source, both with ``next_batch`` / ``send_replies`` / ``close``),
runs the evaluator once per batch and sends each row back to the game that
asked. A batch never waits to be full: the source gathers for a short time
after the first request and stops early once every running game is waiting.

With a cache (``tarnex_zero.inference.cache.EvalCache``), every batch is served through
it before the network: rows the cache holds are answered from it, identical
rows of one batch are evaluated once, and the network's rows are stored. The
cache belongs to the server's network: ``set_evaluator`` empties it.

If the evaluator (or anything else on this side) fails, the server closes the
source with a message: every waiting game wakes with an error and the run ends
instead of hanging.

The mover's frame
-----------------
A network in the mover's frame (networks/frame.py) that offers its bare run
(``mover_frame_run``: ONNX Runtime's session) and a source that offers batches
in that frame (``frame_batches``: the native games') are served with next to
no Python per batch: the requests leave the source already turned, and the
network's answer goes back as it is, to be turned back, reordered, checked
(the checks of :func:`checked_replies`, in its words) and served through the
cache in C++. Each batch then hands the interpreter lock over once on each
side of the network's run instead of at every NumPy call, which kept the
servers of many pipelines waiting for each other's lock. :func:`frame_path` is
where that is decided; every other evaluator and source takes the ordinary path.

At interpreter exit every server still serving stops taking batches and its
thread is waited for until it has left the network: the interpreter ends the
daemon threads that are left by unwinding them when they next take the
interpreter lock, and a thread unwound inside a network's native code (ONNX
Runtime's run) aborts the process instead of exiting with the script's status.
"""
from __future__ import annotations

import atexit
import inspect
import threading
import time
import weakref
from typing import Protocol

import numpy as np

from .._native import unusable_replies
from .._transport import TransportClosed
from ..base.checks import VALUE_LIMIT
from .cache import make_cache
from .figures import NetworkFigures
from .host import HostedEvaluator

CELLS = 400
PLAYERS = 4
_NOBODY: frozenset[int] = frozenset()


class BatchSource(Protocol):
    def next_batch(self, max_batch: int, gather_timeout: float, idle_timeout: float | None = None):
        """(ids (B,) int32, planes (B, 5, 20, 20) float32, generations (B,) uint64); B == 0 when
        idle_timeout ran out."""

    def send_replies(self, ids, logits, values, generations) -> None:
        """Row i of logits (B, 400) and values (B, 4) goes to the game ids[i] of generations[i]."""

    def close(self, message: str) -> None:
        """Wake every waiting game with an error carrying message."""


class InferenceServer:
    """Serves one source with one evaluator on a thread of its own (``start`` / ``stop``)."""

    def __init__(self, source: BatchSource, evaluator, *, max_batch: int, gather_timeout: float, cache=None):
        self.source = source
        self.evaluator = evaluator
        self.cache = cache if cache is not None and cache.enabled else None
        self.max_batch = max_batch
        self.gather_timeout = gather_timeout
        self.evaluations = 0  # rows served (requests that reached this server)
        self.network_evaluations = 0  # rows the network evaluated
        self.cache_hits = 0  # rows answered by the cache or by an identical row of the same batch
        self._serving = threading.Lock()
        self._evaluating_on: frozenset[int] = _NOBODY  # the threads inside evaluate right now
        self._this_thread = _NOBODY  # the serving thread, once it runs
        self.batches = 0
        self.network_seconds = 0.0
        self.error: str | None = None
        self._stopping = False
        self._thread: threading.Thread | None = None
        self._frame_batches = None  # the source's batches in the mover's frame, once asked for
        self._frame_run = self._frame_path()  # set with the evaluator: the network's bare run, or None

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> None:
        self._thread = threading.Thread(target=self.run, name="inference", daemon=True)
        _SERVING.add(self)
        self._thread.start()

    def stop(self, message: str = "the run has ended", timeout: float | None = None) -> None:
        """Ends serving: closes the source (waking any game still waiting) and joins the thread
        (for at most timeout seconds; the thread is a daemon)."""
        self._stopping = True
        self.source.close(message)
        if self._thread is not None:
            self._thread.join(timeout)

    @property
    def alive(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    @property
    def failed(self) -> bool:
        return self.error is not None

    def figures(self) -> NetworkFigures:
        """What this server did so far (every request it took reached it: served = evaluations)."""
        return NetworkFigures(evaluations=self.evaluations, network_evaluations=self.network_evaluations,
                              cache_hits=self.cache_hits, served=self.evaluations, batches=self.batches,
                              network_seconds=self.network_seconds)

    @classmethod
    def for_network(cls, source: BatchSource, evaluator, *, batch_size: int, batch_wait_ms: float,
                    cache_mb: float = 0.0, cache=None) -> "InferenceServer":
        """The server of one network: batches of at most batch_size gathered for batch_wait_ms, through a
        cache of cache_mb MiB (or the cache given)."""
        return cls(source, evaluator, max_batch=batch_size, gather_timeout=batch_wait_ms / 1000.0,
                   cache=cache if cache is not None else make_cache(cache_mb))

    @property
    def mean_batch(self) -> float:
        return self.evaluations / self.batches if self.batches else 0.0

    def set_evaluator(self, evaluator) -> None:
        """Serves with another network from the next batch on; the cache is emptied. RuntimeError
        from inside the network's evaluate (it would wait for the batch that is waiting for it)."""
        self._refuse_inside_network("set_evaluator")
        with self._serving:
            self.evaluator = evaluator
            self._frame_run = self._frame_path()
            if self.cache is not None:
                self.cache.clear()

    def _frame_path(self):
        """The evaluator's bare run when this server serves it in the mover's frame, else None."""
        run = frame_path(self.source, self.evaluator)
        if run is not None and self._frame_batches is None:
            self._frame_batches = self.source.frame_batches(self.cache)
        return run

    def _refuse_inside_network(self, call: str) -> None:
        if threading.get_ident() in self._evaluating_on:
            raise RuntimeError(f"{call} was called from inside the network's evaluate, which the inference server "
                               "is waiting for; call it from another thread")

    def _network(self, planes, players=None):
        n = len(planes)
        start = time.perf_counter()
        # This thread, and the host thread a hosted network runs on, are inside evaluate.
        host = getattr(getattr(self.evaluator, "host", None), "ident", None)
        self._evaluating_on = frozenset({threading.get_ident()} | ({host} if isinstance(host, int) else set()))
        try:
            if players is None or not _takes_players(self.evaluator):
                reply = self.evaluator.evaluate(planes)
            else:
                reply = self.evaluator.evaluate(planes, players)
        finally:
            self._evaluating_on = _NOBODY
        self.network_seconds += time.perf_counter() - start
        self.network_evaluations += n
        return checked_replies(reply, n, self.evaluator)

    def serve(self, planes, players=None):
        """The (B, 400) logits and (B, 4) values for a batch of planes (and, when known, the (B,)
        players to move, which the evaluator is given), through the cache."""
        self._refuse_inside_network("serve")
        with self._serving:
            if self.cache is None:
                return self._network(planes, players)
            planes = np.ascontiguousarray(planes, dtype=np.float32)
            plan = self.cache.plan(planes)
            need = plan.need
            if len(need) == len(planes):
                logits, values = self._network(planes, players)
            elif len(need):
                logits, values = self._network(np.ascontiguousarray(planes[need]),
                                               None if players is None else players[need])
            else:
                logits = np.zeros((0, CELLS), np.float32)
                values = np.zeros((0, PLAYERS), np.float32)
            self.cache_hits += plan.hits + plan.duplicates
            return plan.complete(logits, values)

    # -- the serving loop --------------------------------------------------
    def run(self) -> None:
        self._this_thread = frozenset({threading.get_ident()})
        try:
            while not self._stopping:
                served = self._serve_in_frame() if self._frame_run is not None else self._serve_batch()
                if not served:
                    break
        except BaseException as exc:  # the server must never die silently
            if not self._stopping:
                self.error = f"{type(exc).__name__}: {exc}".strip().splitlines()[0]
                self.source.close(f"inference failed: {self.error}")
            if not isinstance(exc, Exception):
                raise

    def _serve_batch(self, batch=None) -> bool:
        """Serves one batch of the source (or the batch given) on the ordinary path; False once the
        source is closed."""
        if batch is None:
            try:
                batch = self.source.next_batch(self.max_batch, self.gather_timeout, 0.25)
            except TransportClosed:
                return False
        # (ids, planes, generations), and the players to move from a source that knows them.
        ids, planes, generations = batch[0], batch[1], batch[2]
        players = batch[3] if len(batch) > 3 else None
        n = len(ids)
        if n == 0 or self._stopping:
            return True
        served = getattr(self.source, "served", None)
        logits, values = self.serve(planes, players)
        if served is not None and self.source.served != served:
            # Only this loop takes batches from its source: requests taken meanwhile (a
            # next_batch from inside the network) would never be answered.
            raise RuntimeError("a batch was taken from the inference server's source from inside the "
                               "network's evaluate; its requests cannot be answered")
        try:
            self.source.send_replies(ids, logits, values, generations)
        except TransportClosed:
            return False
        self.evaluations += n
        self.batches += 1
        return True

    def _serve_in_frame(self) -> bool:
        """Serves one batch in the mover's frame (see the module text); False once the source is closed."""
        batches = self._frame_batches
        try:
            n = batches.next(self.max_batch, self.gather_timeout, 0.25)
            if n == 0:
                return True
            if self._stopping:
                batches.drop()
                return True
            network_rows = 0
            with self._serving:
                run = self._frame_run
                if run is None:  # set_evaluator gave a network without a bare run while the batch was taken
                    board_batch = batches.board_batch()
                else:
                    requests = batches.plan()  # None: the cache answered every row
                    if requests is not None:
                        start = time.perf_counter()
                        self._evaluating_on = self._this_thread
                        try:
                            reply = run(requests)
                        finally:
                            self._evaluating_on = _NOBODY
                        self.network_seconds += time.perf_counter() - start
                        network_rows = len(requests)
                        problem = batches.reply(reply, VALUE_LIMIT)
                        if problem is not None:
                            raise ValueError(f"the network {network_label(self.evaluator)} {problem}")
        except TransportClosed:
            return False
        if run is None:
            return self._serve_batch(board_batch)
        self.network_evaluations += network_rows
        self.cache_hits += n - network_rows
        self.evaluations += n
        self.batches += 1
        return True


# The servers started and not yet garbage: the ones still serving are stopped at exit.
_SERVING: "weakref.WeakSet[InferenceServer]" = weakref.WeakSet()
_EXIT_WAIT_SECONDS = 30.0  # for a server's last batch (a network call) at interpreter exit


@atexit.register
def _leave_networks_before_exit() -> None:
    """Stops every server still serving and waits for its thread to end, so that no thread is
    inside a network's native code when the interpreter finalises (atexit runs before that). The
    sources stay open: games waiting for a reply wait on until the process ends."""
    servers = [server for server in list(_SERVING) if server.alive]
    for server in servers:
        server._stopping = True
    deadline = time.monotonic() + _EXIT_WAIT_SECONDS
    for server in servers:
        if server._thread is not threading.current_thread():
            server._thread.join(max(0.0, deadline - time.monotonic()))


def frame_path(source, evaluator):
    """The bare run (``mover_frame_run``) of evaluator when source can serve it in the mover's frame,
    else None (the ordinary path): that takes a source with ``frame_batches`` and a network in the
    mover's frame that runs on the calling thread (a network on a host thread keeps its evaluate there)."""
    if isinstance(evaluator, HostedEvaluator) or not hasattr(source, "frame_batches"):
        return None
    return getattr(evaluator, "mover_frame_run", None)


def _takes_players(evaluator) -> bool:
    """Whether evaluator.evaluate accepts the players to move as a second argument."""
    try:
        params = inspect.signature(evaluator.evaluate).parameters.values()
    except (TypeError, ValueError):
        return False
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    return len(positional) >= 2 or any(p.kind == p.VAR_POSITIONAL for p in params)


def network_label(evaluator) -> str:
    """A network as a message names it: its kind, and its file or the start of its checksum."""
    name = getattr(evaluator, "name", None) or type(evaluator).__name__
    path = getattr(evaluator, "path", None)
    if path is not None:
        return f"{name} {str(path)!r}"
    checksum = getattr(evaluator, "checksum", None)
    return f"{name} {str(checksum)[:12]}" if checksum else str(name)


def checked_replies(reply, n: int, evaluator=None) -> tuple[np.ndarray, np.ndarray]:
    """A network's reply to a batch of ``n`` positions as (logits (n, 400), values (n, 4)) float32,
    or ValueError naming the network and what is wrong with the reply: not a pair (logits,
    values), not numbers, shapes other than those, a NaN or an infinity, logits so far apart that
    the softmax over them overflows (the largest minus the smallest beyond float32), or a value
    beyond +-VALUE_LIMIT (a value estimates a payoff, which lies in [0, 1]). Every way a reply
    reaches a search goes through here (the inference servers of every transport, the search of
    one position)."""
    label = network_label(evaluator)
    if not isinstance(reply, (tuple, list)) or len(reply) != 2:
        what = f"a {type(reply).__name__} of {len(reply)}" if isinstance(reply, (tuple, list)) else (
            f"a {type(reply).__name__}")
        raise ValueError(f"the network {label} replied {what}, not a pair (logits, values)")
    rows = []
    for what, part, width in (("logits", reply[0], CELLS), ("values", reply[1], PLAYERS)):
        try:
            if np.iscomplexobj(part):
                raise TypeError(part)
            array = np.ascontiguousarray(part, dtype=np.float32)
        except (TypeError, ValueError, OverflowError):
            raise ValueError(f"the network {label} replied {what} that are not numbers "
                             f"(a {type(part).__name__})") from None
        if array.shape == (width,) and n == 1:
            array = array.reshape(1, width)
        rows.append(array)
    logits, values = rows
    if logits.shape != (n, CELLS) or values.shape != (n, PLAYERS):
        raise ValueError(
            f"the network {label} returned logits {logits.shape} and values {values.shape} "
            f"for a batch of {n}; expected ({n}, {CELLS}) and ({n}, {PLAYERS})"
        )
    # The checks of the frame path's replies too (runner/src/mover_frame.cpp), in the same words.
    problem = unusable_replies(logits, values, VALUE_LIMIT)
    if problem is not None:
        raise ValueError(f"the network {label} answered {problem}")
    return logits, values
