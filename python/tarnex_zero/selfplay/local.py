"""The local ways of playing a run's games, one a transport: ``native`` (C++ game threads),
``inproc`` (the module's games on Python threads) and ``mp`` (worker processes, see
:mod:`.processes`). Each plays the indices it is given, writes their records and fills the
run's summary, with the same arguments."""
from __future__ import annotations

import os
import queue
import threading
from collections import deque
from pathlib import Path
from typing import Callable

from .. import records
from ..base.cpus import game_core, usable_cpus
from ..base.errors import error_text
from ..base.output import RunLog, module_output_to
from ..base.progress import GamesBar
from ..base.signals import StopSignals
from ..inference.cache import make_cache
from ..inference.server import InferenceServer
from ..inference.transport import Transport
from ..play import native
from ..play.module import now
from .processes import run_processes
from .recording import play_and_record
from .settings import RunSettings
from .summary import RunSummary, Tally, stop_requested

__all__ = ["RUNNERS"]


def _run_threads(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict,
                 summary: RunSummary, log: RunLog, redirect_output: bool, stop: StopSignals) -> None:
    config = settings.search
    out = Path(settings.out)
    transport = Transport(at_once)
    server = InferenceServer(transport, evaluator, max_batch=settings.batch_size,
                             gather_timeout=settings.batch_wait_ms / 1000.0, cache=make_cache(settings.cache_mb))
    tasks = deque(todo)
    tasks_lock = threading.Lock()
    results: queue.SimpleQueue = queue.SimpleQueue()
    no_more = threading.Event()

    def next_task() -> int | None:
        with tasks_lock:
            return tasks.popleft() if tasks and not no_more.is_set() else None

    core = game_core() if settings.pin_games else None

    def game_thread(slot: int) -> None:
        if core is not None:
            try:
                os.sched_setaffinity(0, {core})  # this thread only
            except OSError:
                pass
        while (index := next_task()) is not None:
            try:
                pipe = transport.pipe(slot)
            except Exception as exc:  # the transport is closed: the run is ending
                results.put(("failed", index, error_text(exc)))
                return
            with pipe:
                results.put(play_and_record(index, slot, config, transport, pipe, out, metadata))
            if transport.closed:
                return

    with module_output_to(log.path, redirect=redirect_output) as terminal:
        bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
        tally = Tally(summary, bar, log, server)
        threads = [threading.Thread(target=game_thread, args=(slot,), name=f"game-{slot}", daemon=True)
                   for slot in range(at_once)]
        server.start()
        for t in threads:
            t.start()
        try:
            while any(t.is_alive() for t in threads):
                if stop_requested(stop, summary):
                    no_more.set()
                    transport.close(f"the run was stopped by {stop.name}")
                try:
                    tally.take(results.get(timeout=0.1), stopping=transport.closed)
                except queue.Empty:
                    tally.redraw()
        except KeyboardInterrupt:
            summary.interrupted = True
            no_more.set()
            transport.close("the run was stopped by Ctrl-C")
        finally:
            no_more.set()
            server.stop()
            for t in threads:
                t.join()
            while True:
                try:
                    tally.take(results.get_nowait(), stopping=True)
                except queue.Empty:
                    break
            tally.finish()


class _NativeFigures:
    """What the tally reads from a native run: its requests, cache and network figures."""

    def __init__(self, run):
        self.run = run

    def __getattr__(self, name):
        figures = self.run.figures()
        if name == "moves_played":
            return figures["moves"]
        if name == "error":
            return self.run.error
        if name in figures:
            return figures[name]
        raise AttributeError(name)


def _run_native(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict,
                summary: RunSummary, log: RunLog, redirect_output: bool, stop: StopSignals) -> None:
    out = Path(settings.out)
    threads = settings.threads or usable_cpus()
    orders = [(index, (0, 0, 0, 0), None if settings.game_seed is None else native.game_seed(settings.game_seed, index))
              for index in todo]
    run = native.NativeRun([evaluator], settings.search, in_flight=at_once, threads=threads,
                           cache_mb=settings.cache_mb, batch_size=settings.batch_size,
                           batch_wait_ms=settings.batch_wait_ms)
    started = now()

    def write(game: "native.NativeGame") -> tuple:
        meta = dict(metadata)
        meta.update(id=0, game_index=game.index, started=started, finished=now(), seconds=round(game.seconds, 3))
        try:
            records.write_record(out, game.index, game.history, game.policies, game.payoff, meta, game.roots)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:
            return ("failed", game.index, "writing the record failed: " + error_text(exc))
        return ("done", game.index, len(game.history), [float(p) for p in game.payoff])

    def take(item, stopping: bool) -> None:
        if isinstance(item, native.StoppedGame):
            tally.take(("failed", item.index, item.error), stopping=stopping or item.stopped)
        else:
            tally.take(write(item), stopping=stopping)

    with module_output_to(log.path, redirect=redirect_output) as terminal:
        bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
        tally = Tally(summary, bar, log, _NativeFigures(run))
        try:
            run.start(orders)
            while not run.done:
                if stop_requested(stop, summary):
                    run.stop(f"the run was stopped by {stop.name}")
                item = run.next_result(0.1)
                if item is None:
                    tally.redraw()
                else:
                    take(item, stopping=run.runner.stopping)
        except KeyboardInterrupt:
            summary.interrupted = True
            run.stop("the run was stopped by Ctrl-C")
        finally:
            run.stop("the run has ended")
            run.runner.close()
            # Games that ended while the run was stopping: complete ones are written.
            while (item := run.next_result(0.0)) is not None:
                take(item, stopping=True)
            for server in run.servers:
                server.stop(timeout=10.0)
            tally.finish()


# The transports: each plays the games of a run and fills its summary, with the same arguments.
RUNNERS: dict[str, Callable[..., None]] = {"native": _run_native, "inproc": _run_threads, "mp": run_processes}
