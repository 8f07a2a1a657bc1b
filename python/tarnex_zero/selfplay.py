"""The self-play runner: many games in flight feeding one batched network.

``run_selfplay(settings)`` plays the games that ``settings.out`` does not hold
yet and writes one record per finished game. Three transports:

* ``native`` (default): the search runs on C++ threads without the interpreter
  lock (``tarnex_zero.native``); evaluations go straight into the compiled
  batch transport, finished games come back as arrays and are written here.
* ``inproc``: the games are threads of this process, each calling
  ``generate_game_data`` with its own id; the compiled ``Transport`` carries the
  requests to the inference thread without pickling and with every wait
  outside the interpreter lock.
* ``mp``: the games run in worker processes with a shared
  ``multiprocessing.Queue`` for requests and a ``multiprocessing.Pipe`` per
  worker for replies.

All are served by the same ``InferenceServer``, through the run's evaluation
cache (``--cache-mb``). A game that raises is logged
and the others go on; a failing network closes the transport so that every
waiting game wakes, and the run ends with ``RunFailed``. Ctrl-C stops the run
with every finished record complete; running again with the same folder plays
only the games still missing.
"""
from __future__ import annotations

import ctypes
import datetime as _dt
import fcntl
import importlib.metadata
import json
import multiprocessing as mp
import os
import queue
import signal
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from . import output, records
from .cache import make_cache
from .inference import InferenceServer
from .network_host import hosted_evaluator
from .output import RunLog, module_output_to, new_log_path, point_fds_at, wins_text
from .progress import GamesBar
from .settings import RunSettings, SearchSettings, SettingsError, default_network_threads
from .transport import MpBatchSource, Transport

__all__ = ["RunSummary", "RunFailed", "StopSignals", "run_selfplay", "module_version"]


class RunFailed(RuntimeError):
    """The run could not go on (the inference side failed); its text is one line."""

    def __init__(self, message: str, summary: "RunSummary"):
        super().__init__(message)
        self.summary = summary


@dataclass
class RunSummary:
    out: Path
    log_path: Path
    requested: int
    already_done: int
    transport: str
    network: str
    finished: int = 0
    failed: list[tuple[int, str]] = field(default_factory=list)
    moves: int = 0
    evaluations: int = 0
    network_evaluations: int = 0
    cache_hits: int = 0
    served: int = 0  # requests that reached an inference server (native games answer some from the cache first)
    batches: int = 0
    wall_seconds: float = 0.0
    network_seconds: float = 0.0
    wins: list[float] = field(default_factory=lambda: [0.0] * 4)
    interrupted: bool = False
    stop_signal: int | None = None  # the signal that stopped the run, if one did
    error: str | None = None
    cluster: dict | None = None  # the Ray backend's workers, deaths and games redone
    in_folder: int = 0  # complete records in the folder when the run began, any index (--games or beyond)

    @property
    def complete(self) -> bool:
        return self.error is None and not self.interrupted and self.already_done + self.finished >= self.requested

    @property
    def stopped_by(self) -> str:
        return StopSignals.NAMES.get(self.stop_signal, "Ctrl-C")

    @property
    def exit_status(self) -> int:
        """128 + the stopping signal's number (130 for Ctrl-C) for a stopped run."""
        return 128 + (self.stop_signal or signal.SIGINT)

    @property
    def evaluations_per_second(self) -> float:
        return self.evaluations / self.wall_seconds if self.wall_seconds > 0 else 0.0

    @property
    def moves_per_second(self) -> float:
        return self.moves / self.wall_seconds if self.wall_seconds > 0 else 0.0

    @property
    def mean_batch(self) -> float:
        rows = self.served if self.served else self.evaluations
        return rows / self.batches if self.batches else 0.0

    @property
    def hit_share(self) -> float:
        return self.cache_hits / self.evaluations if self.evaluations else 0.0

    @property
    def network_share(self) -> float:
        return self.network_seconds / self.wall_seconds if self.wall_seconds > 0 else 0.0

    def as_dict(self) -> dict:
        return {
            "out": str(self.out),
            "log": str(self.log_path),
            "requested": self.requested,
            "already_done": self.already_done,
            "finished": self.finished,
            "records_in_folder": self.in_folder + self.finished,
            "failed": [{"game_index": i, "error": m} for i, m in self.failed],
            "moves": self.moves,
            "evaluations": self.evaluations,
            "network_evaluations": self.network_evaluations,
            "cache_hits": self.cache_hits,
            "batches": self.batches,
            "wall_seconds": self.wall_seconds,
            "network_seconds": self.network_seconds,
            "evaluations_per_second": self.evaluations_per_second,
            "moves_per_second": self.moves_per_second,
            "mean_batch": self.mean_batch,
            "network_share": self.network_share,
            "wins_per_seat": self.wins,
            "interrupted": self.interrupted,
            "stopped_by": self.stopped_by if self.interrupted else None,
            "error": self.error,
            "complete": self.complete,
            "transport": self.transport,
            "network": self.network,
            "backend": "ray" if self.cluster is not None else "local",
            **({"cluster": dict(self.cluster)} if self.cluster is not None else {}),
        }

    def lines(self) -> list[str]:
        on_disk = self.already_done + self.finished
        if self.interrupted:
            head = f"stopped by {self.stopped_by}"
        elif self.error:
            head = "failed"
        else:
            head = "done" if on_disk >= self.requested else "incomplete"
        held = max(self.in_folder + self.finished, on_disk)
        if head == "done" and self.finished == 0 and not self.failed:
            return [f"selfplay done: nothing to play, {self.out} already holds {_count(held, 'record')} "
                    f"(--games {self.requested})"]
        beyond = f" (it holds {held} records in all)" if held > on_disk else ""
        lines = [
            f"selfplay {head}: {_count(self.finished, 'game')} played this run, {on_disk} of {self.requested} in "
            f"{self.out}{beyond}",
            f"  {self.moves} moves, {self.evaluations} evaluations in {self.wall_seconds:.1f} s: "
            f"{self.evaluations_per_second:.0f} evaluations/s, {self.moves_per_second:.1f} moves/s",
            f"  {self.network_evaluations} network evaluations, {self.cache_hits} answered by the cache "
            f"({100 * self.hit_share:.0f}% of requests)",
            f"  mean batch {self.mean_batch:.2f} ({self.transport} transport, {self.network} network, "
            f"network {100 * self.network_share:.0f}% of wall time)",
            "  wins per seat (shared wins split): " + "  ".join(wins_text(w) for w in self.wins),
        ]
        if self.cluster is not None:
            c = self.cluster
            cpus = c["cpus_per_worker"]
            lines.append(f"  Ray: {c['workers']} workers of {cpus} CPU{'' if cpus == 1 else 's'}, {c['workers_died']} died, "
                         f"{c['games_redone']} games redone")
        if self.failed:
            lines.append(f"  {_count(len(self.failed), 'game')} failed (messages in {self.log_path})")
        if on_disk < self.requested:
            lines.append("  run the same command again to play the rest")
        return lines


def module_version() -> str:
    try:
        return importlib.metadata.version("tarnex-self-play")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="milliseconds")


def _error_text(exc: BaseException) -> str:
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


# ---------------------------------------------------------------------------
# One game, the same in a thread and in a worker process.
# ---------------------------------------------------------------------------
def play_game(index: int, slot: int, config: SearchSettings, inference_queue, pipe) -> tuple:
    """Plays game index with id slot and returns what the record writer takes, writing nothing.

    Returns ("done", index, history, policies, payoff, timing) with timing the
    record's started/finished/seconds metadata, or ("failed", index, message).
    KeyboardInterrupt and SystemExit pass through.
    """
    import tarnex_self_play

    started = _now()
    t0 = time.monotonic()
    try:
        history, policies, payoff = tarnex_self_play.generate_game_data(slot, config, inference_queue, pipe)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the module's Exception and its internal-error class
        return ("failed", index, _error_text(exc))
    timing = {"started": started, "finished": _now(), "seconds": round(time.monotonic() - t0, 3)}
    return ("done", index, history, policies, payoff, timing)


def _play_and_record(index: int, slot: int, config: SearchSettings, inference_queue, pipe, out: Path,
                     metadata: dict) -> tuple:
    """Plays game index with id slot and writes its record.

    Returns ("done", index, moves, payoff) or ("failed", index, message).
    KeyboardInterrupt and SystemExit pass through.
    """
    played = play_game(index, slot, config, inference_queue, pipe)
    if played[0] != "done":
        return played
    _, _, history, policies, payoff, timing = played
    meta = dict(metadata)
    meta.update(id=slot, game_index=index, **timing)
    try:
        records.write_record(out, index, history, policies, payoff, meta)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:
        return ("failed", index, "writing the record failed: " + _error_text(exc))
    return ("done", index, len(history), [float(p) for p in payoff])


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------
def run_selfplay(settings: RunSettings, *, evaluator=None, echo: Callable[[str], None] | None = None,
                 redirect_output: bool = True, stop: "StopSignals | None" = None) -> RunSummary:
    """Plays the missing games of settings.out and returns the summary.

    evaluator: a ready network (default: ``networks.make_evaluator`` from the
    settings, built and evaluated on a thread of its own, see
    ``tarnex_zero.network_host``; a network given here is evaluated on the
    inference side's threads). echo: where the runner's info lines go
    (default: stderr). redirect_output: point descriptors 1 and 2 at the run's
    log file while games run in this process. Raises SettingsError for bad
    settings before anything starts, RunFailed when the inference side fails.

    Called on the main thread, Ctrl-C, SIGTERM and SIGHUP stop the run (see
    ``StopSignals``); the summary then has ``stop_signal`` set. stop: handlers
    the caller installed already (the command line keeps them until it exits);
    by default they are installed for the length of the call.
    """
    settings.check()
    if settings.backend == "ray":
        from .cluster import check_ray_available

        check_ray_available()
    echo = echo or (lambda line: print(line, file=sys.stderr, flush=True))
    if stop is not None:
        return _run(settings, evaluator, echo, redirect_output, stop)
    with StopSignals() as own:
        summary = _run(settings, evaluator, echo, redirect_output, own)
    # A signal after the games ended, while the run was closing, still tells the caller to stop.
    _stop_requested(own, summary)
    return summary


def _run(settings: RunSettings, evaluator, echo: Callable[[str], None], redirect_output: bool,
         stop: "StopSignals") -> RunSummary:
    out = Path(settings.out)
    created = not out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
        lock = _FolderLock(out)
    except OSError as exc:
        raise SettingsError(f"--out {str(out)!r} cannot be used: {exc.strerror or exc}") from None
    host = None
    try:
        done_before = records.completed_metadata(out)
        if evaluator is None:
            evaluator = _build_network(settings, done_before, echo)
            host = getattr(evaluator, "host", None)
        network = _network_identity(evaluator)
        if not settings.allow_mixed:
            _refuse_mixed(out, done_before, settings.search.as_dict(), network)
        log_path = new_log_path(out)
        try:
            log = RunLog(log_path)
        except OSError as exc:
            raise SettingsError(f"--out {str(out)!r} cannot be used: {exc.strerror or exc}") from None
    except BaseException:
        lock.release()
        if host is not None:
            host.close()
        if created:
            _remove_if_only_the_lock(out)
        raise
    todo = [i for i in range(settings.games) if i not in done_before]
    summary = RunSummary(out=out, log_path=log_path, requested=settings.games,
                         already_done=settings.games - len(todo), transport=settings.transport,
                         network=network["name"], in_folder=len(done_before))
    try:
        log(f"selfplay run: {json.dumps(settings.as_dict(), default=str)}")
        log(f"network {summary.network} {network['checksum']} (seed {network.get('seed')}); "
            f"module version {module_version()}")
        if not todo:
            more = (f", which holds {_count(len(done_before), 'record')}: nothing to play (--games is the number "
                    "of records the folder should hold)") if len(done_before) > settings.games else ""
            echo(f"selfplay: all {_count(settings.games, 'game')} are already in {out}{more}")
            return summary
        if stop.signum is not None:  # while the network was being built
            summary.interrupted, summary.stop_signal = True, stop.signum
            return summary
        at_once = settings.games_at_once(len(todo))
        per_worker = " per Ray worker" if settings.backend == "ray" else ""
        echo(f"selfplay: {_count(len(todo), 'game')} to play ({summary.already_done} already in {out}), "
             f"{at_once} at once{per_worker}, {summary.network} network, {settings.transport} transport, "
             f"{_count(settings.search.sims_per_move, 'simulation')} per move; module output in {log_path}")
        metadata = {
            "settings": settings.search.as_dict(),
            "runner": {k: v for k, v in settings.as_dict().items() if k != "search"},
            "network": network,
            "module_version": module_version(),
        }
        start = time.monotonic()
        if settings.backend == "ray":
            from .cluster import run_on_ray

            run_on_ray(settings, todo, evaluator, metadata, summary, log, redirect_output, stop)
        else:
            runner = RUNNERS[settings.transport]  # see the end of this file
            runner(settings, todo, at_once, evaluator, metadata, summary, log, redirect_output, stop)
        summary.wall_seconds = time.monotonic() - start
        for line in summary.lines():
            log(line)
    finally:
        log.close()
        lock.release()
        if host is not None:
            host.close()
    if summary.error is not None:
        raise RunFailed(summary.error, summary)
    return summary


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _build_network(settings: RunSettings, done_before: dict[int, dict], echo: Callable[[str], None]):
    """The run's network, built on a thread of its own that also does every evaluation.

    Without --seed and --checkpoint, a folder whose records were made by a
    randomly initialised network gets that network again (its seed is in the
    records), so that running the same command again continues with it.
    """
    from . import networks

    seed = settings.seed
    if seed is None and settings.checkpoint is None:
        seed = _folder_seed(done_before)
    threads = settings.network_threads or default_network_threads()
    try:
        return hosted_evaluator(lambda: networks.make_evaluator(
            settings.network, device=settings.device, checkpoint=settings.checkpoint, seed=seed, log=echo,
            threads=threads))
    except ValueError as exc:
        raise SettingsError(str(exc).splitlines()[0]) from None


def _folder_seed(done_before: dict[int, dict]) -> int | None:
    for index in sorted(done_before, reverse=True):
        seed = (done_before[index].get("network") or {}).get("seed")
        if isinstance(seed, int) and not isinstance(seed, bool):
            return seed
    return None


def _network_identity(evaluator) -> dict:
    """Name and checksum, and the seed of a randomly initialised network (only then)."""
    identity = {"name": getattr(evaluator, "name", type(evaluator).__name__),
                "checksum": getattr(evaluator, "checksum", "")}
    seed = getattr(evaluator, "seed", None)
    if isinstance(seed, int) and not isinstance(seed, bool):
        identity["seed"] = seed
    return identity


def _refuse_mixed(out: Path, done_before: dict[int, dict], search: dict, network: dict) -> None:
    """Refuses, with one line naming the first difference, a run whose records would differ from
    the folder's in their search settings or network."""
    hint = "use another --out, or --allow-mixed to add to it anyway"
    for index in sorted(done_before):
        meta = done_before[index]
        theirs = meta.get("settings") or {}
        for key, value in search.items():
            if key in theirs and theirs[key] != value:
                raise SettingsError(
                    f"{out} holds records made with --{key.replace('_', '-')} {theirs[key]!r} "
                    f"({records.record_path(out, index).name}), not {value!r}; {hint}")
        net = meta.get("network") or {}
        if (net.get("name"), net.get("checksum")) != (network["name"], network["checksum"]):
            def label(n):
                return f"{n.get('name')} {str(n.get('checksum') or '')[:12]}".strip()

            raise SettingsError(
                f"{out} holds records made with another network ({label(net)}, "
                f"{records.record_path(out, index).name}) than this run's ({label(network)}); {hint}")


def _remove_if_only_the_lock(out: Path) -> None:
    """Removes a folder this run made when nothing but its lock file is in it."""
    try:
        if [p.name for p in out.iterdir()] == [_FolderLock.NAME]:
            (out / _FolderLock.NAME).unlink()
            out.rmdir()
    except OSError:
        pass


class StopSignals:
    """Ctrl-C, SIGTERM and SIGHUP while a run is on (installed on the main thread only).

    The first of them asks the run to stop: no new game starts, the games in
    flight are woken and dropped, every finished game is written, the summary
    is printed and the command exits with 128 + the signal's number (130, 143,
    129). A second one ends the process at once with 128 + its number,
    whatever it is doing: every record on disk is complete (records are
    written atomically) and the same command continues.
    """

    NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}

    def __init__(self):
        self.signum: int | None = None
        self._saved: dict = {}
        self._terminal = -1

    @property
    def name(self) -> str:
        return self.NAMES.get(self.signum, f"signal {self.signum}")

    def __enter__(self) -> "StopSignals":
        return self.install()

    def install(self) -> "StopSignals":
        """Installs the handlers (on the main thread; elsewhere nothing happens); returns self."""
        if threading.current_thread() is not threading.main_thread() or self._saved:
            return self
        self._terminal = os.dup(2)  # descriptor 2 may point at the run's log later
        for sig in self.NAMES:
            try:
                self._saved[sig] = signal.signal(sig, self._handle)
            except (OSError, ValueError):
                pass
        return self

    def __exit__(self, *exc) -> None:
        for sig, old in self._saved.items():
            signal.signal(sig, old)
        self._saved.clear()
        if self._terminal >= 0:
            os.close(self._terminal)
            self._terminal = -1

    def _handle(self, signum, frame) -> None:
        if self.signum is None:
            self.signum = signum
            return
        name = self.NAMES.get(signum, f"signal {signum}")
        try:
            os.write(self._terminal, f"\n{output.program()}: stopped at once by a second {name}; every record "
                                     f"on disk is complete\n".encode())
        except OSError:
            pass
        os._exit(128 + signum)


def _stop_requested(stop: StopSignals, summary: RunSummary) -> bool:
    """True once, when a stop signal has arrived and the run has not yet been told."""
    if stop.signum is None or summary.interrupted:
        return False
    summary.interrupted, summary.stop_signal = True, stop.signum
    return True


class _FolderLock:
    """One run at a time per output folder: two runs would play and write the
    same game indices. The lock is the kernel's, so it goes with the process."""

    NAME = ".selfplay.lock"

    def __init__(self, out: Path):
        self._fd = os.open(out / self.NAME, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._fd)
            raise SettingsError(f"another selfplay run is writing to {str(out)!r}; wait for it or use "
                                "another --out") from None

    def release(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


class _Tally:
    """Takes the games' results on the main thread and keeps the summary and the bar current."""

    def __init__(self, summary: RunSummary, bar: GamesBar, log: RunLog, server: InferenceServer):
        self.summary, self.bar, self.log, self.server = summary, bar, log, server
        self.aborted = 0

    def take(self, result: tuple, stopping: bool) -> None:
        kind, index = result[0], result[1]
        s = self.summary
        if kind == "done":
            s.finished += 1
            s.moves += result[2]
            payoff = result[3]
            for seat in range(4):
                s.wins[seat] += payoff[seat]
            self.log(f"game {index}: {result[2]} moves, payoff {payoff}")
        elif stopping:
            self.aborted += 1
            self.log(f"game {index}: stopped ({result[2]})")
        else:
            s.failed.append((index, result[2]))
            self.log(f"game {index} failed: {result[2]}")
            self.bar.message(f"game {index} failed: {result[2]}")
        self.redraw(force=True)

    def redraw(self, force: bool = False) -> None:
        s = self.summary
        moves = getattr(self.server, "moves_played", s.moves)
        self.bar.update(s.finished, len(s.failed), moves, self.server.evaluations, force=force,
                        network_evaluations=self.server.network_evaluations)

    def finish(self) -> None:
        s = self.summary
        s.evaluations = self.server.evaluations
        s.network_evaluations = self.server.network_evaluations
        s.cache_hits = self.server.cache_hits
        s.served = getattr(self.server, "served", 0)
        s.batches = self.server.batches
        s.network_seconds = self.server.network_seconds
        if self.server.error is not None:
            s.error = f"the inference server failed: {self.server.error}"
        self.bar.close()


def _game_core() -> int | None:
    """The core the game threads share: they run one at a time anyway (each holds the
    interpreter lock while it searches), and handing the lock over between threads on
    one core costs a fraction of a hand-over between cores. The inference thread and the
    network's own threads stay free to use every core."""
    try:
        return max(os.sched_getaffinity(0))
    except (AttributeError, OSError, ValueError):
        return None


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

    core = _game_core() if settings.pin_games else None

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
                results.put(("failed", index, _error_text(exc)))
                return
            with pipe:
                results.put(_play_and_record(index, slot, config, transport, pipe, out, metadata))
            if transport.closed:
                return

    with module_output_to(log.path, redirect=redirect_output) as terminal:
        bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
        tally = _Tally(summary, bar, log, server)
        threads = [threading.Thread(target=game_thread, args=(slot,), name=f"game-{slot}", daemon=True)
                   for slot in range(at_once)]
        server.start()
        for t in threads:
            t.start()
        try:
            while any(t.is_alive() for t in threads):
                if _stop_requested(stop, summary):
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
    from . import native
    from ._native import game_seed

    out = Path(settings.out)
    threads = settings.threads or native.usable_cores()
    orders = [(index, (0, 0, 0, 0), None if settings.game_seed is None else game_seed(settings.game_seed, index))
              for index in todo]
    run = native.NativeRun([evaluator], settings.search, in_flight=at_once, threads=threads,
                           cache_mb=settings.cache_mb, batch_size=settings.batch_size,
                           batch_wait_ms=settings.batch_wait_ms)
    started = _now()

    def write(game: "native.NativeGame") -> tuple:
        meta = dict(metadata)
        meta.update(id=0, game_index=game.index, started=started, finished=_now(), seconds=round(game.seconds, 3))
        try:
            records.write_record(out, game.index, game.history, game.policies, game.payoff, meta, game.roots)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:
            return ("failed", game.index, "writing the record failed: " + _error_text(exc))
        return ("done", game.index, len(game.history), [float(p) for p in game.payoff])

    def take(item, stopping: bool) -> None:
        if isinstance(item, native.StoppedGame):
            tally.take(("failed", item.index, item.error), stopping=stopping or item.stopped)
        else:
            tally.take(write(item), stopping=stopping)

    with module_output_to(log.path, redirect=redirect_output) as terminal:
        bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
        tally = _Tally(summary, bar, log, _NativeFigures(run))
        try:
            run.start(orders)
            while not run.done:
                if _stop_requested(stop, summary):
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


def _run_processes(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict,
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
    tally = _Tally(summary, bar, log, server)
    playing: dict[int, int] = {}  # slot -> game index

    def take(item, stopping: bool) -> None:
        if item[0] == "start":
            playing[item[2]] = item[1]
            return
        slot = item.pop() if isinstance(item, list) else None
        if slot is not None:
            playing.pop(slot, None)
        tally.take(tuple(item), stopping)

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
            if _stop_requested(stop, summary):
                source.close(f"the run was stopped by {stop.name}")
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
                        take(["failed", playing[slot], f"worker process exited with code {w.exitcode}", slot],
                             stopping=False)
        left = len(todo) - summary.finished - len(summary.failed)
        if not no_more.is_set() and left > 0 and server.error is None:
            # Every worker is gone (killed, out of memory) with games still to play.
            summary.error = f"every worker process exited; {_count(left, 'game')} not played"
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
        results.put(["start", index, slot])
        with active.get_lock():
            active.value += 1
        try:
            result = _play_and_record(index, slot, config, requests, reply, out, metadata)
        finally:
            with active.get_lock():
                active.value -= 1
        results.put([*result, slot])
        if reply.closed or stop.is_set():
            break
    sys.stdout.flush()


# The transports: each plays the games of a run and fills its summary, with the same arguments.
RUNNERS: dict[str, Callable[..., None]] = {"native": _run_native, "inproc": _run_threads, "mp": _run_processes}
