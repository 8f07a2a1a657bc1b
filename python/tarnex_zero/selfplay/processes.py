"""Self-play games in worker processes (``--transport mp``): a ``multiprocessing.Queue`` for the
requests and a ``multiprocessing.Pipe`` per worker for the replies."""
from __future__ import annotations

import ctypes
import multiprocessing as mp
import os
import queue
import signal
import sys
import threading
import time
from pathlib import Path

from ..base.output import RunLog, point_fds_at
from ..base.progress import GamesBar
from ..base.signals import StopSignals
from ..inference.cache import make_cache
from ..inference.server import InferenceServer
from ..inference.transport import MpBatchSource
from ..play.driver import FailedGame
from ..play.settings import SearchSettings
from .recording import play_and_record
from .settings import RunSettings
from .summary import RunSummary, Tally, count, stop_requested


def run_processes(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict,
                   summary: RunSummary, log: RunLog, redirect_output: bool, stop: StopSignals) -> None:
    ctx = mp.get_context("spawn")
    requests = ctx.Queue()
    tasks = ctx.Queue()
    results = ctx.Queue()
    no_more = ctx.Event()
    active = ctx.Value("i", 0)
    for index in todo:
        tasks.put(index)
    for _ in range(at_once):
        tasks.put(None)
    pipes = [ctx.Pipe(duplex=False) for _ in range(at_once)]
    source = _StoppingSource(requests, [send for _, send in pipes], active, no_more)
    server = InferenceServer(source, evaluator, max_batch=settings.batch_size,
                             gather_timeout=settings.batch_wait_ms / 1000.0, cache=make_cache(settings.cache_mb))
    workers = [
        ctx.Process(target=_worker_main, name=f"selfplay-worker-{slot}", daemon=True,
                    args=(slot, settings.search, requests, pipes[slot][0], tasks, results, no_more, active,
                          Path(settings.out), metadata, log.path, os.getpid()))
        for slot in range(at_once)
    ]
    terminal = sys.stderr
    bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
    tally = Tally(summary, bar, log, server)
    playing: dict[int, int] = {}  # slot -> game index

    def take(item, stopping: bool) -> None:
        # ("start", slot, index) when a worker takes a game, ("end", slot, result) when it ends.
        kind, slot, what = item
        if kind == "start":
            playing[slot] = what
            return
        playing.pop(slot, None)
        tally.take(what, stopping)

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
        for receive, _ in pipes:
            receive.close()
        reported_dead: set[int] = set()
        while (any(w.is_alive() for w in workers) or not results.empty()) and not no_more.is_set():
            if stop_requested(stop, summary):
                source.close(f"the run was stopped by {stop.name}")
                break
            if tally.write_failed:
                source.close(f"the run stopped: {summary.error}")
                break
            try:
                take(results.get(timeout=0.1), stopping=no_more.is_set())
            except queue.Empty:
                tally.redraw()
            for slot, w in enumerate(workers):
                if w.exitcode not in (None, 0) and slot not in reported_dead:
                    reported_dead.add(slot)
                    if slot in playing and not no_more.is_set():
                        with active.get_lock():  # it left in the middle of a game
                            active.value = max(0, active.value - 1)
                        take(("end", slot, FailedGame(playing[slot], f"worker process exited with code {w.exitcode}")),
                             stopping=False)
        left = len(todo) - summary.finished - len(summary.failed)
        if not no_more.is_set() and left > 0 and server.error is None:
            # Every worker is gone (killed, out of memory) with games still to play.
            summary.error = f"every worker process exited; {count(left, 'game')} not played"
    except KeyboardInterrupt:
        summary.interrupted = True
        no_more.set()
        source.close("the run was stopped by Ctrl-C")
    finally:
        no_more.set()
        server.stop(timeout=10.0)
        # Workers leave once their game is woken; a worker's last request may still be
        # on its way through the queue (a request is larger than what a pipe writes at
        # once), and the worker can only exit once it is through, so keep reading.
        deadline = time.monotonic() + 30.0
        while any(w.is_alive() for w in workers) and time.monotonic() < deadline:
            try:
                take(results.get(timeout=0.05), stopping=True)
            except queue.Empty:
                pass
            try:
                while True:
                    requests.get_nowait()
            except queue.Empty:
                pass
        for w in workers:
            if w.is_alive():
                w.kill()  # workers ignore SIGTERM
            w.join()
        while True:
            try:
                take(results.get(timeout=0.05), stopping=True)
            except (queue.Empty, EOFError, OSError):
                break
        tally.finish()
        for q in (requests, tasks, results):
            q.close()
            q.cancel_join_thread()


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


class _StoppingSource(MpBatchSource):
    """The multiprocessing source; closing it also tells the workers to take no new game."""

    def __init__(self, requests, replies, active, stop):
        super().__init__(requests, replies, active)
        self.stop = stop

    def close(self, message: str) -> None:
        self.stop.set()
        super().close(message)


def _worker_main(slot: int, config: SearchSettings, requests, reply, tasks, results, stop, active, out: Path,
                 metadata: dict, log_path: Path, parent_pid: int) -> None:
    """A worker process: plays games from the task queue with id slot until told to stop."""
    # The parent handles Ctrl-C, SIGTERM and SIGHUP (a terminal or a job scheduler sends them
    # to the whole group) and stops us when it stops; a worker killed on its own could lose a
    # record it was writing.
    for sig in StopSignals.NAMES:
        signal.signal(sig, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, StopSignals.NAMES)  # blocked while it started
    _exit_with_parent(parent_pid)
    point_fds_at(log_path)
    while not stop.is_set():
        try:
            index = tasks.get(timeout=0.2)
        except queue.Empty:
            continue
        if index is None or stop.is_set():
            break
        results.put(("start", slot, index))
        with active.get_lock():
            active.value += 1
        try:
            result = play_and_record(index, slot, config, requests, reply, out, metadata)
        finally:
            with active.get_lock():
                active.value -= 1
        results.put(("end", slot, result))
        if reply.closed or stop.is_set():
            break
    sys.stdout.flush()
