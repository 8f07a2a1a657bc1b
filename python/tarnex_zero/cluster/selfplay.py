"""Self-play on a Ray cluster: ``tarnex-zero selfplay --backend ray``.

The driver (this process) owns the output folder exactly as a local run does:
the same run lock, the same check of the records already there, the same
writer and the same summary. The games run in Ray actors, each a
:class:`~tarnex_zero.cluster.worker.WorkerPlayer` with its own batched network on
its own CPUs; a worker never touches the folder.

* The network goes into the object store once per run (``ray.put``); each
  worker is built from that one object.
* The driver hands out the missing game indices in small chunks and keeps at
  most ``CHUNKS_PER_WORKER`` chunks in flight per worker, waiting on them with
  ``ray.wait``; each finished game is written at once (on a few writer
  threads) and dropped, so the driver's memory does not grow with the run.
* A worker that dies (killed, out of memory, its node lost) has every index it
  still held handed out again, to the others and to a replacement actor; an
  index is written once, by the driver, atomically, so a record is never lost,
  doubled or half-written.
* A failing network, or a worker that cannot build its network, fails the run
  with one line (no retry). Ctrl-C stops the workers, writes the games they
  had finished and keeps every record.

The hand-out, the deaths and the stop are :class:`~tarnex_zero.cluster.driver.ChunkDriver`'s
(shared with the arena's games on the cluster, :mod:`.arena`); this module adds
the records.
"""
from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import fcntl
import math
import os
import tempfile
import time
from collections import deque
from pathlib import Path

from ..base.cpus import default_network_threads, pin_process, usable_cpu_ids
from ..base.errors import SettingsError, error_text
from ..base.output import RunLog, module_output_to
from ..base.progress import GamesBar
from ..base.signals import StopSignals
from ..inference.figures import NetworkFigures
from ..networks import make_evaluator, network_payload
from ..play.driver import FailedGame, FinishedGame, GameResult, StoppedGame
from ..selfplay import RunSettings, RunSummary, Tally, run_selfplay, stop_requested, write_game
from .connect import import_ray, join
from .driver import ChunkDriver, WorkerSetupFailed, whereabouts
from .worker import SparsePolicies, make_player

__all__ = ["run_on_ray", "run_selfplay_on_ray", "CHUNKS_PER_WORKER"]

# Chunks a worker holds at once: one being finished, the next ones already queued on its
# game threads, so that a worker never idles while the driver writes and hands out more.
CHUNKS_PER_WORKER = 3
# Threads writing records, and the most records being written before the driver waits.
WRITER_THREADS = 4
MAX_WRITING = 64
# ---------------------------------------------------------------------------
# The worker: a thin Ray shell around a player (.worker)
# ---------------------------------------------------------------------------
class SelfPlayWorker:
    """One Ray actor. Never raises from ``__init__`` (Ray would only report a dead actor):
    a setup failure is kept and raised by every call as WorkerSetupFailed."""

    def __init__(self, payload: dict, settings: RunSettings):
        self._player = None
        self._error: str | None = None
        self._cores_lock = None
        try:
            game_core = None
            if settings.pin_games:
                cores, self._cores_lock = _claim_cores(settings.ray.cpus_per_worker)
                if cores:
                    pin_process(cores)
                    game_core = max(cores)
            # As a local run on the worker's CPUs: as many network threads (or --network-threads),
            # and a built-in network built and evaluated on one thread of its own (one OpenMP pool).
            threads = settings.network_threads or default_network_threads(settings.ray.cpus_per_worker)

            # A network object sent as it is (not one of the built-in kinds) runs where it is called.
            evaluator = make_evaluator(payload=payload, device=settings.device, threads=threads,
                                       host=payload.get("kind") in ("resnet", "onnx"))
            self._player = make_player(settings, evaluator, cpus=settings.ray.cpus_per_worker, game_core=game_core)
        except Exception as exc:
            self._error = error_text(exc).splitlines()[0]

    def _checked(self):
        if self._error is not None:
            raise WorkerSetupFailed(self._error)
        assert self._player is not None
        return self._player

    def ready(self) -> dict:
        self._checked()
        return whereabouts()

    def play(self, indices: list[int]) -> tuple[list[GameResult], NetworkFigures, str | None]:
        """The games' results, the network's figures, and the network's failure (or None)."""
        player = self._checked()
        results = player.play(indices)
        return results, player.stats(), player.network_error

    def stop(self) -> NetworkFigures:
        if self._player is None:
            return NetworkFigures()
        self._player.stop("the run was stopped")
        return self._player.stats()


def _claim_cores(count: int) -> tuple[set[int] | None, int | None]:
    """Cores of this machine for one worker, not shared with the other workers here: slot k
    of a machine takes its usable cores k*count .. (k+1)*count - 1. Slots are kernel locks on
    files in the temporary folder, so a dead worker's slot frees itself. (None, None) when
    every slot is taken or the cores do not divide."""
    usable = usable_cpu_ids()
    if usable is None:
        return None, None
    folder = Path(tempfile.gettempdir()) / f"tarnex-zero-cores-{os.getuid()}"
    try:
        folder.mkdir(mode=0o700, exist_ok=True)
    except OSError:
        return None, None
    for slot in range(len(usable) // count):
        try:
            fd = os.open(folder / f"slot-{slot}-of-{count}.lock", os.O_RDWR | os.O_CREAT, 0o600)
        except OSError:
            return None, None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        return set(usable[slot * count:(slot + 1) * count]), fd
    return None, None


def run_selfplay_on_ray(settings: RunSettings, **kwargs) -> RunSummary:
    """``run_selfplay`` with the games on Ray workers (settings.backend "ray"); the same keywords.
    SettingsError (one line) when Ray is not installed, before anything starts."""
    settings.check()
    import_ray()
    return run_selfplay(settings, play=run_on_ray, **kwargs)


def run_on_ray(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict, summary: RunSummary,
               log: RunLog, redirect_output: bool = True, stop: StopSignals | None = None) -> None:
    """Plays the indices todo on Ray workers and writes their records to settings.out (at_once
    games on each worker: settings.in_flight).

    Fills summary as a local run does, plus summary.cluster; sets summary.error when the
    run cannot go on. The caller holds the folder's run lock and the log. stop: the
    caller's stop handlers; once one of its signals has arrived no chunk is handed out
    and the workers are asked to stop, as for a KeyboardInterrupt.
    """
    ray = import_ray()
    # Ray's own lines (start-up notes, warnings about dead workers) go to the run's log.
    with module_output_to(log.path, redirect=redirect_output) as terminal:
        started_here = join(ray, settings.ray)
        try:
            _Driver(ray, settings, todo, evaluator, metadata, summary, log, terminal, stop).run()
        finally:
            if started_here:
                with contextlib.suppress(Exception):
                    ray.shutdown()


class _Counts:
    """The workers' network figures, summed: what the tally reads from a local driver."""

    error = None

    def __init__(self, workers: list):
        self._workers = workers

    def figures(self) -> NetworkFigures:
        return NetworkFigures.total(w.stats for w in self._workers if isinstance(w.stats, NetworkFigures))


class _Driver(ChunkDriver):
    """Self-play's chunks: game indices out, finished games back, each written at once."""

    def __init__(self, ray, settings: RunSettings, todo: list[int], evaluator, metadata: dict,
                 summary: RunSummary, log: RunLog, terminal, stop: StopSignals | None = None):
        cpus = settings.ray.cpus_per_worker
        cluster_cpus = int(ray.cluster_resources().get("CPU", 0))
        if cluster_cpus < cpus:
            raise SettingsError(f"--cpus-per-worker {cpus}: the Ray cluster has {cluster_cpus} CPUs")
        wanted = settings.ray.workers or max(1, cluster_cpus // cpus)
        super().__init__(ray, actor_class=None, actor_args=(), items=todo, workers=wanted, cpus=cpus,
                         chunk_size=math.ceil(settings.in_flight / 2), chunks_per_worker=CHUNKS_PER_WORKER,
                         run_name=f"selfplay-{os.getpid()}-{time.time_ns() % 10**9}", log=log,
                         message=lambda line: self.bar.message(line),
                         gpus=1 if str(settings.device).startswith("cuda") else 0)
        self.stop = stop
        self.settings = settings
        self.out = Path(settings.out)
        self.metadata = metadata
        self.summary = summary
        self.terminal = terminal
        self.evaluator = evaluator
        self.written: set[int] = set()  # indices written or being written
        # Records are written on a few threads (compression and fsync leave the interpreter
        # lock free), taken back in order on the driver's thread.
        self._writer = concurrent.futures.ThreadPoolExecutor(WRITER_THREADS, thread_name_prefix="record-writer")
        self._writing: deque = deque()
        summary.cluster = {
            "address": settings.ray.address or "local",
            "workers": self.wanted,
            "cpus_per_worker": self.cpus,
            "cluster_cpus": cluster_cpus,
            "workers_died": 0,
            "games_redone": 0,
        }

    # -- the hooks ------------------------------------------------------------
    def take_chunk(self, worker, chunk: list, value, stopping: bool) -> None:
        results, stats, network_error = value
        worker.stats = stats
        for result in results:  # the games finished before any failure are kept
            self._record(result, worker, stopping or network_error is not None)
        if network_error is not None:
            self.fail(f"on Ray worker {worker.number} ({worker.host}): {network_error}")

    def poll(self) -> None:
        self._written(wait_for=MAX_WRITING)
        self.summary.cluster.update(workers_died=self.died, games_redone=self.redone)
        self.tally.redraw()

    def busy(self) -> bool:
        return bool(self._writing)

    def _record(self, result: GameResult, worker, stopping: bool) -> None:
        index = result.index
        if isinstance(result, StoppedGame):
            if not stopping:
                self.pending.appendleft(index)
            return
        if isinstance(result, FailedGame):
            self.tally.take(result, stopping)
            return
        if index in self.written:  # cannot happen: an index is only ever out once
            self.log(f"game {index}: came back twice; the second copy is dropped")
            return
        self.written.add(index)
        future = self._writer.submit(self._write, result, {**self.metadata, "worker": worker.number})
        self._writing.append((future, index, stopping))

    def _write(self, game: FinishedGame, metadata: dict) -> GameResult:
        """On a writer thread: the record of one game; the game (without its arrays), or why it
        could not be written."""
        if isinstance(game.policies, SparsePolicies):
            game = dataclasses.replace(game, policies=game.policies.dense(), roots=game.policies.roots())
        try:
            written = write_game(self.out, game, metadata)
        except BaseException as exc:
            return FailedGame(game.index, "writing the record failed: " + error_text(exc))
        return dataclasses.replace(written, policies=None, roots=None) if isinstance(written, FinishedGame) else written

    def _written(self, wait_for: int | None = None) -> None:
        """Takes the writes that are done, in order; first waits until at most wait_for are left."""
        while self._writing:
            future, index, stopping = self._writing[0]
            if not future.done() and (wait_for is None or len(self._writing) <= wait_for):
                return
            result = future.result()
            self._writing.popleft()
            if not isinstance(result, FinishedGame):
                self.written.discard(index)
            self.tally.take(result, stopping)

    # -- the run ----------------------------------------------------------------
    def run(self) -> None:
        ray = self.ray
        summary = self.summary
        self.bar = GamesBar(self.terminal, summary.requested, summary.already_done, enabled=self.settings.progress)
        self.tally = Tally(summary, self.bar, self.log, _Counts(self.workers))
        cluster = summary.cluster
        line = (f"selfplay: Ray cluster ({cluster['address']}, {cluster['cluster_cpus']} CPUs): {self.wanted} "
                f"workers of {_cpus(self.cpus)}")
        self.log(line)
        if self.settings.progress:
            print(line, file=self.terminal, flush=True)
        try:
            self._actor_args = (ray.put(network_payload(self.evaluator)), self.settings)
            self._actor_class = ray.remote(SelfPlayWorker)
            stop = self.stop
            super().run(should_stop=lambda: (stop is not None and stop_requested(stop, summary))
                        or self.tally.write_failed)
        except KeyboardInterrupt:
            summary.interrupted = True
        finally:
            try:
                self.shut_down()
            except KeyboardInterrupt:  # a second Ctrl-C: stop waiting
                summary.interrupted = True
            if self.error is not None and summary.error is None:
                summary.error = self.error
            summary.cluster.update(workers_died=self.died, games_redone=self.redone)
            try:
                self._written(wait_for=0)
            except KeyboardInterrupt:  # the writes still finish (below); only the tally misses them
                self.summary.interrupted = True
            self._writer.shutdown(wait=True)
            self.tally.finish()

    def fail(self, message: str) -> None:
        super().fail(message)
        if self.summary.error is None:
            self.summary.error = message


def _cpus(n: int) -> str:
    return f"{n} CPU" if n == 1 else f"{n} CPUs"
