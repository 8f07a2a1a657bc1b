"""The worker side of a cluster run: play given game indices, hand back the games, write nothing.

A :class:`GamePlayer` owns one batched network and a fixed set of game threads
(``in_flight`` games at once) fed from a queue. ``play(indices)`` puts its
indices on that queue and returns, once each of them has finished, one result
per index in the order given:

* ``("done", index, history, policies, payoff, metadata)``: exactly what
  ``records.write_record`` takes (``metadata`` holds the game's id and timing);
* ``("failed", index, message)``: the game raised;
* ``("stopped", index, message)``: the player was stopped before the game ended.

Several ``play`` calls may run at once from different threads; they share the
game threads, so a worker stays busy while its caller decides what to hand out
next. A failing network closes the transport (every waiting game wakes, its
game comes back "stopped") and :attr:`GamePlayer.network_error` holds the
server's one-line message; the games finished before still come back "done".

Nothing here knows about Ray: the Ray actor in ``cluster.py`` is a thin shell
around a ``GamePlayer``, and the network arrives as a :func:`network_payload`
(plain arrays, built once on the driver) turned back into an evaluator by
:func:`evaluator_from_payload`.
"""
from __future__ import annotations

import os
import queue
import threading
from typing import Any, Iterable

import numpy as np

from .inference import InferenceServer
from .selfplay import _error_text, play_game
from .settings import SearchSettings
from .transport import Transport

__all__ = ["GamePlayer", "network_payload", "evaluator_from_payload", "pin_process"]


class GamePlayer:
    """Game threads of one process feeding one batched evaluator (see the module text)."""

    def __init__(self, search: SearchSettings, evaluator, *, in_flight: int, batch_size: int,
                 batch_wait_ms: float, game_core: int | None = None):
        self.search = search
        self.in_flight = in_flight
        self._transport = Transport(in_flight)
        self._server = InferenceServer(self._transport, evaluator, max_batch=batch_size,
                                       gather_timeout=batch_wait_ms / 1000.0)
        self._tasks: queue.SimpleQueue = queue.SimpleQueue()
        self._stopped: str | None = None
        self._lock = threading.Lock()
        self._game_core = game_core
        self._server.start()
        self._threads = [threading.Thread(target=self._game_thread, args=(slot,), name=f"game-{slot}", daemon=True)
                         for slot in range(in_flight)]
        for t in self._threads:
            t.start()

    # -- what a caller uses --------------------------------------------------
    def play(self, indices: Iterable[int]) -> list[tuple]:
        """Plays every index (see the module text)."""
        indices = [int(i) for i in indices]
        chunk = _Chunk(len(indices))
        with self._lock:
            stopped = self._stopped
            if stopped is None:
                for position, index in enumerate(indices):
                    self._tasks.put((index, position, chunk))
        if stopped is not None:
            for position, index in enumerate(indices):
                chunk.put(position, ("stopped", index, stopped))
        chunk.wait()
        return chunk.results

    @property
    def network_error(self) -> str | None:
        """The inference server's one line once the network has failed, else None."""
        error = self._server.error
        return None if error is None else f"the inference server failed: {error}"

    def stats(self) -> dict[str, Any]:
        """The network's counts since the player started."""
        return {"evaluations": self._server.evaluations, "batches": self._server.batches,
                "network_seconds": self._server.network_seconds}

    def stop(self, message: str = "the run was stopped") -> None:
        """Takes no new game, wakes the running ones and joins every thread; unfinished games
        come back as "stopped". Safe to call more than once."""
        with self._lock:
            if self._stopped is None:
                self._stopped = message
                for _ in self._threads:
                    self._tasks.put(None)
        self._transport.close(message)
        self._server.stop(message)
        for t in self._threads:
            t.join()
        # Tasks queued after the threads left (none, given the lock) or left behind by them.
        while True:
            try:
                task = self._tasks.get_nowait()
            except queue.Empty:
                break
            if task is not None:
                index, position, chunk = task
                chunk.put(position, ("stopped", index, message))

    # -- the game threads ----------------------------------------------------
    def _game_thread(self, slot: int) -> None:
        if self._game_core is not None:
            try:
                os.sched_setaffinity(0, {self._game_core})  # this thread only
            except OSError:
                pass
        while True:
            task = self._tasks.get()
            if task is None:
                return
            index, position, chunk = task
            if self._stopped is not None or self._transport.closed:
                chunk.put(position, ("stopped", index, self._stopped or "the transport is closed"))
                continue
            try:
                pipe = self._transport.pipe(slot)
            except Exception as exc:  # the transport is closed: the worker is ending
                chunk.put(position, ("stopped", index, _error_text(exc)))
                continue
            with pipe:
                result = play_game(index, slot, self.search, self._transport, pipe)
            if result[0] == "done":
                _, _, history, policies, payoff, timing = result
                result = ("done", index, history, policies, payoff, {"id": slot, **timing})
            elif self._stopped is not None or self._transport.closed:
                result = ("stopped", index, result[2])
            chunk.put(position, result)


class _Chunk:
    """The results of one play call, filled in by the game threads."""

    def __init__(self, size: int):
        self.results: list = [None] * size
        self._left = size
        self._done = threading.Event()
        self._lock = threading.Lock()
        if size == 0:
            self._done.set()

    def put(self, position: int, result: tuple) -> None:
        with self._lock:
            if self.results[position] is None:
                self.results[position] = result
                self._left -= 1
                if self._left == 0:
                    self._done.set()

    def wait(self) -> None:
        self._done.wait()


# ---------------------------------------------------------------------------
# The network, as it travels from the driver to the workers
# ---------------------------------------------------------------------------
def network_payload(evaluator) -> dict:
    """What a worker needs to rebuild ``evaluator``: a name for the two built-in kinds
    (the residual network's weights as NumPy arrays), else the evaluator object itself
    (it must pickle). Built once per run; the driver puts it into the object store."""
    name = getattr(evaluator, "name", None)
    if name == "uniform" and type(evaluator).__name__ == "UniformEvaluator":
        return {"kind": "uniform", "checksum": evaluator.checksum}
    if name == "resnet" and hasattr(evaluator, "model") and hasattr(evaluator, "hparams"):
        state = {key: value.detach().to("cpu").contiguous().numpy().copy()
                 for key, value in evaluator.model.state_dict().items()}
        payload = {"kind": "resnet", "hparams": dict(evaluator.hparams), "state": state,
                   "checksum": evaluator.checksum}
        if hasattr(evaluator, "frame"):  # the frame the network works in travels with its weights
            payload["frame"] = evaluator.frame
        return payload
    return {"kind": "object", "evaluator": evaluator}


def evaluator_from_payload(payload: dict, *, device: str = "cpu", threads: int = 1):
    """The evaluator a :func:`network_payload` describes, on this worker's device with
    ``threads`` PyTorch threads; ValueError with one line when it cannot be built."""
    kind = payload.get("kind")
    if kind == "uniform":
        from .networks import UniformEvaluator

        return UniformEvaluator()
    if kind == "object":
        return payload["evaluator"]
    if kind != "resnet":
        raise ValueError(f"unknown network payload {kind!r}")
    from .networks import _import_torch, TORCH_INSTALL_HINT

    torch = _import_torch()
    if torch is None:
        raise ValueError(f"the resnet network needs PyTorch, which is not installed on this worker: "
                         f"{TORCH_INSTALL_HINT}")
    from .networks import resnet

    dev = resnet._device(device)
    torch.set_num_threads(max(1, threads))
    model = resnet.ResNet(**payload["hparams"])
    model.load_state_dict({key: torch.from_numpy(np.array(value)) for key, value in payload["state"].items()},
                          strict=True)
    frame = {"frame": payload["frame"]} if "frame" in payload else {}
    evaluator = resnet.ResNetEvaluator(model, dev, **frame)
    if evaluator.checksum != payload["checksum"]:
        raise ValueError("the network's weights changed on their way to the worker (checksum differs)")
    return evaluator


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
