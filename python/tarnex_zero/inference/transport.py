"""The two ways requests reach the inference server.

* ``Transport`` (compiled, in-process): games are threads; ``Transport.put`` is
  the inference queue of every game and ``Transport.pipe(id)`` the pipe of game
  ``id``. Requests are copied into one flat float32 buffer and every wait
  happens without the interpreter lock.
* ``MpBatchSource`` (plain multiprocessing): games run in worker processes that
  share one ``multiprocessing.Queue`` for requests and each have a
  ``multiprocessing.Pipe`` for replies (the request id is the worker's slot).
  This is the usual form and the baseline the in-process transport is measured
  against.

Both give the inference server the same three calls: ``next_batch``,
``send_replies`` and ``close``. A batch is ``(ids, planes, generations)``:
``generations`` names the use of each id the request came from (an id is
reused by the next game) and goes back with the replies, so a reply for a game
that has left is dropped instead of reaching the game that took its id.
"""
from __future__ import annotations

import queue
import time

import numpy as np

from .._transport import Pipe, Transport, TransportClosed, TransportProtocolError

__all__ = ["Pipe", "Transport", "TransportClosed", "TransportProtocolError", "MpBatchSource"]


class MpBatchSource:
    """The server side of the multiprocessing transport.

    requests: the shared ``multiprocessing.Queue`` the workers put ``(id, planes)`` on;
    replies: the parent ends of the workers' pipes, indexed by id;
    active: a shared integer, the number of workers inside a game right now
    (lets a batch go as soon as every running game is waiting).
    """

    def __init__(self, requests, replies, active=None):
        self.requests = requests
        self.replies = list(replies)
        self.active = active
        self._closed: str | None = None

    def next_batch(self, max_batch: int, gather_timeout: float, idle_timeout: float | None = None):
        if self._closed is not None:
            raise TransportClosed(self._closed)
        try:
            first = self.requests.get(timeout=idle_timeout)
        except queue.Empty:
            return np.zeros(0, np.int32), np.zeros((0, 5, 20, 20), np.float32), np.zeros(0, np.uint64)
        batch = [first]
        deadline = time.monotonic() + gather_timeout
        while len(batch) < max_batch:
            if self.active is not None and len(batch) >= self.active.value:
                break
            left = deadline - time.monotonic()
            try:
                batch.append(self.requests.get(timeout=left) if left > 0 else self.requests.get_nowait())
            except queue.Empty:
                break
        ids = np.fromiter((r[0] for r in batch), dtype=np.int32, count=len(batch))
        planes = np.asarray([r[1] for r in batch], dtype=np.float32).reshape(len(batch), 5, 20, 20)
        # A worker's pipe is its own for the whole run: one generation per id.
        return ids, planes, np.zeros(len(batch), np.uint64)

    def send_replies(self, ids, logits, values, generations) -> None:
        if self._closed is not None:
            raise TransportClosed(self._closed)
        for i, slot in enumerate(ids.tolist()):
            try:
                self.replies[slot].send((logits[i], values[i]))
            except (BrokenPipeError, OSError):
                pass  # that worker is gone; the runner notices its exit

    def close(self, message: str) -> None:
        """Closes every reply pipe: a worker waiting in recv() gets EOFError."""
        if self._closed is not None:
            return
        self._closed = message
        for conn in self.replies:
            try:
                conn.close()
            except OSError:
                pass
