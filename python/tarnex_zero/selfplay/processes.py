"""Self-play games in worker processes (``--transport mp``): every worker has ``multiprocessing``
pipes of its own for its requests, its replies and its games (indices in, results out), so that no
lock is shared between processes and a worker killed at any moment costs only its own game.

A worker writes its game's record itself and then reports the game; one that leaves in between has
finished its game all the same, and the runner counts it from the record (:func:`recorded_game`).
For the tests of that moment, a worker kills itself with SIGKILL, as if killed from outside, where
the environment variable ``TARNEX_ZERO_TEST_KILL_WORKER`` says: ``"<game index>:given"`` once it is
given that game, ``"<game index>:recorded"`` once it has written that game's record and before it
reports it."""
from __future__ import annotations

import ctypes
import multiprocessing as mp
import os
import signal
import sys
import threading
import time
from collections import deque
from multiprocessing import connection
from pathlib import Path

from ..base.output import RunLog, point_fds_at
from ..base.progress import GamesBar
from ..base.signals import StopSignals
from ..inference.cache import make_cache
from ..inference.server import InferenceServer
from ..inference.transport import MpBatchSource
from ..play.driver import FailedGame
from ..play.settings import SearchSettings
from .recording import play_and_record, recorded_game
from .settings import RunSettings
from .summary import RunSummary, Tally, count, stop_requested


def run_processes(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict,
                  summary: RunSummary, log: RunLog, redirect_output: bool, stop: StopSignals) -> None:
    ctx = mp.get_context("spawn")
    out = Path(settings.out)
    # Every worker has pipes of its own: requests out, replies in, and a control pipe (game
    # indices in, results out). Nothing is shared between the workers, so one killed at any
    # moment (even while it writes) leaves the others and the runner unharmed.
    requests = [ctx.Pipe(duplex=False) for _ in range(at_once)]
    replies = [ctx.Pipe(duplex=False) for _ in range(at_once)]
    controls = [ctx.Pipe(duplex=True) for _ in range(at_once)]
    pending = deque(todo)
    playing: dict[int, int] = {}  # slot -> the game index it plays
    source = MpBatchSource([receive for receive, _ in requests], [send for _, send in replies],
                           active=lambda: len(playing))
    server = InferenceServer(source, evaluator, max_batch=settings.batch_size,
                             gather_timeout=settings.batch_wait_ms / 1000.0, cache=make_cache(settings.cache_mb))
    workers = [
        ctx.Process(target=_worker_main, name=f"selfplay-worker-{slot}", daemon=True,
                    args=(slot, settings.search, requests[slot][1], replies[slot][0], controls[slot][1],
                          out, metadata, log.path, os.getpid()))
        for slot in range(at_once)
    ]
    terminal = sys.stderr
    bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
    tally = Tally(summary, bar, log, server)
    live = {slot: controls[slot][0] for slot in range(at_once)}  # control pipes of workers still there

    def give(slot: int) -> None:
        """The worker's next game, or None (it exits) once there is none or the run stops."""
        index = pending.popleft() if pending and not source.closed else None
        try:
            live[slot].send(index)
        except (BrokenPipeError, OSError):  # the worker has gone: the game goes to another
            if index is not None:
                pending.appendleft(index)
            return
        if index is not None:
            playing[slot] = index

    def receive(timeout: float) -> None:
        """Takes what the workers sent within timeout: results, and the end of those that left."""
        by_conn = {conn: slot for slot, conn in live.items()}
        for conn in connection.wait(list(by_conn), timeout=timeout):
            slot = by_conn[conn]
            try:
                result = conn.recv()
            except (EOFError, OSError):  # the worker has exited
                del live[slot]
                gone(slot)
                continue
            playing.pop(slot, None)
            tally.take(result, stopping=source.closed)
            give(slot)

    def gone(slot: int) -> None:
        """A worker that left: the game it was playing, if any, is finished when its record is
        whole in the folder (it left after writing it, before reporting it), failed otherwise."""
        if slot not in playing:
            return
        index = playing.pop(slot)
        workers[slot].join(1.0)
        exited = f"worker process exited with code {workers[slot].exitcode}"
        result = recorded_game(out, index)
        if result is None:
            result = FailedGame(index, exited)
        else:
            log(f"game {index}: the {exited} after writing the game's record")
        tally.take(result, stopping=source.closed)

    server.start()
    try:
        # A worker starts with the stop signals blocked, so that one sent to the whole group
        # while the worker is still starting cannot kill it (it ignores them once it runs); a
        # signal meant for this process waits until they are unblocked here.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, StopSignals.NAMES)
        try:
            for w in workers:
                w.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        for pipes, worker_end in ((requests, 1), (replies, 0), (controls, 1)):
            for pair in pipes:
                pair[worker_end].close()
        for slot in range(at_once):
            give(slot)
        while live and not source.closed:
            if stop_requested(stop, summary):
                source.close(f"the run was stopped by {stop.name}")
                break
            if tally.write_failed:
                source.close(f"the run stopped: {summary.error}")
                break
            receive(0.1)
            tally.redraw()
        left = len(todo) - summary.finished - len(summary.failed)
        if not source.closed and left > 0 and server.error is None:
            # Every worker is gone (killed, out of memory) with games still to play.
            summary.error = f"every worker process exited; {count(left, 'game')} not played"
    except KeyboardInterrupt:
        summary.interrupted = True
        source.close("the run was stopped by Ctrl-C")
    finally:
        source.close("the run has ended")
        server.stop(timeout=10.0)
        # Workers leave once their game is woken (their reply pipe is closed) and they are told
        # that there is no next game; keep taking their results until they are gone.
        deadline = time.monotonic() + 30.0
        while live and time.monotonic() < deadline:
            receive(0.05)
            source.drain()
        for w in workers:
            if w.is_alive():
                w.kill()  # workers ignore SIGTERM
            w.join()
        # What the workers killed here sent or wrote before: a result waiting in a pipe, the
        # record of a game they left (every pipe ends now, so each is ready at once).
        for _ in range(3):
            if not live:
                break
            receive(0.0)
        tally.finish()
        for pair in (requests, controls):
            for conn, _ in pair:
                conn.close()
        for _, conn in replies:
            conn.close()


def _exit_with_parent(parent_pid: int) -> None:
    """A worker never outlives the runner, whatever ends the runner (SIGKILL included, which it
    cannot pass on). On Linux the kernel kills the worker when its parent dies (PR_SET_PDEATHSIG;
    the parent thread that started the worker lives as long as the runner's main thread); as a
    backstop, and elsewhere, a thread checks every half second that the parent is still the
    parent."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent_pid:  # the parent died before the line above
        os._exit(1)

    def watch() -> None:
        while True:
            time.sleep(0.5)
            if os.getppid() != parent_pid:
                os._exit(1)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


_PR_SET_PDEATHSIG = 1


class _Requests:
    """A worker's inference queue: put sends the request down the worker's own pipe."""

    def __init__(self, conn):
        self.put = conn.send


def _worker_main(slot: int, config: SearchSettings, requests, reply, control, out: Path, metadata: dict,
                 log_path: Path, parent_pid: int) -> None:
    """A worker process: plays the games the runner sends on its control pipe with id slot, and
    sends each result back there, until it is sent None (or the pipe ends)."""
    # The parent handles Ctrl-C, SIGTERM and SIGHUP (a terminal or a job scheduler sends them
    # to the whole group) and stops us when it stops; a worker killed on its own could lose a
    # record it was writing.
    for sig in StopSignals.NAMES:
        signal.signal(sig, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, StopSignals.NAMES)  # blocked while it started
    _exit_with_parent(parent_pid)
    point_fds_at(log_path)
    queue = _Requests(requests)
    kill_at = os.environ.get("TARNEX_ZERO_TEST_KILL_WORKER")
    while True:
        try:
            index = control.recv()
        except (EOFError, OSError):
            break
        if index is None:
            break
        if kill_at == f"{index}:given":
            os.kill(os.getpid(), signal.SIGKILL)
        result = play_and_record(index, slot, config, queue, reply, out, metadata)
        if kill_at == f"{index}:recorded":
            os.kill(os.getpid(), signal.SIGKILL)
        try:
            control.send(result)
        except (BrokenPipeError, OSError):
            break
    sys.stdout.flush()
