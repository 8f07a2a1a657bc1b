"""The two ways requests reach the inference server.

* ``Transport`` (compiled, in-process): games are threads; ``Transport.put`` is
  the inference queue of every game and ``Transport.pipe(id)`` the pipe of game
  ``id``. Requests are copied into one flat float32 buffer and every wait
  happens without the interpreter lock.
* ``MpBatchSource`` (plain multiprocessing): games run in worker processes, each
  with a ``multiprocessing.Pipe`` of its own for its requests and one for its
  replies (the request id is the worker's slot). No lock is shared between
  processes, so a worker killed at any point (even in the middle of a request)
  costs only its own pipes: the others go on. This is the usual form and the
  baseline the in-process transport is measured against.

Both give the inference server the same three calls: ``next_batch``,
``send_replies`` and ``close``. A batch is ``(ids, planes, generations)``:
``generations`` names the use of each id the request came from (an id is
reused by the next game) and goes back with the replies, so a reply for a game
that has left is dropped instead of reaching the game that took its id.
"""
from __future__ import annotations

import time
from multiprocessing import connection
from typing import Callable

import numpy as np

from .._transport import Pipe, Transport, TransportClosed, TransportProtocolError

__all__ = ["Pipe", "Transport", "TransportClosed", "TransportProtocolError", "MpBatchSource"]


class MpBatchSource:
    """The server side of the multiprocessing transport.

    requests: the parent ends of the workers' request pipes, indexed by id (a worker sends
    ``(id, planes)`` on its own); replies: the parent ends of the workers' reply pipes, indexed
    by id; active: a callable giving the number of workers inside a game right now (lets a
    batch go as soon as every running game is waiting). A pipe whose worker is gone (end of
    file) is dropped.
    """

    def __init__(self, requests, replies, active: Callable[[], int] | None = None):
        self.requests = list(requests)
        self.replies = list(replies)
        self.active = active
        self._live = list(self.requests)
        self._closed: str | None = None

    def _take(self, ready, batch: list) -> None:
        for conn in ready:
            try:
                batch.append(conn.recv())
            except (EOFError, OSError):  # its worker has exited (or was killed)
                self._live.remove(conn)

    def next_batch(self, max_batch: int, gather_timeout: float, idle_timeout: float | None = None):
        if self._closed is not None:
            raise TransportClosed(self._closed)
        batch: list = []
        if not self._live:
            time.sleep(idle_timeout if idle_timeout is not None else 0.1)
        else:
            self._take(connection.wait(self._live, timeout=idle_timeout), batch)
        if batch:
            deadline = time.monotonic() + gather_timeout
            while len(batch) < max_batch and self._live:
                if self.active is not None and len(batch) >= self.active():
                    break
                ready = connection.wait(self._live, timeout=max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                self._take(ready, batch)
        if not batch:
            return np.zeros(0, np.int32), np.zeros((0, 5, 20, 20), np.float32), np.zeros(0, np.uint64)
        ids = np.fromiter((r[0] for r in batch), dtype=np.int32, count=len(batch))
        planes = np.asarray([r[1] for r in batch], dtype=np.float32).reshape(len(batch), 5, 20, 20)
        # A worker's pipe is its own for the whole run: one generation per id.
        return ids, planes, np.zeros(len(batch), np.uint64)

    def drain(self) -> None:
        """Reads and drops every request waiting (so that no worker waits to write one)."""
        for conn in list(self._live):
            try:
                while conn.poll():
                    conn.recv()
            except (EOFError, OSError):
                self._live.remove(conn)

    def send_replies(self, ids, logits, values, generations) -> None:
        if self._closed is not None:
            raise TransportClosed(self._closed)
        for i, slot in enumerate(ids.tolist()):
            try:
                self.replies[slot].send((logits[i], values[i]))
            except (BrokenPipeError, OSError):
                pass  # that worker is gone; the runner notices its exit

    @property
    def closed(self) -> bool:
        return self._closed is not None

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
