"""The self-play runner: many games in flight feeding one batched network.

``run_selfplay(settings)`` plays the games that ``settings.out`` does not hold
yet and writes one record per finished game. Three transports:

* ``native`` (default): the search runs on C++ threads without the interpreter
  lock (``tarnex_zero.play.native``); evaluations go straight into the compiled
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

import fcntl
import json
import os
import sys
import time
from pathlib import Path
from typing import Callable

from .. import networks, records
from ..base.cpus import default_network_threads, usable_cpus
from ..base.errors import SettingsError
from ..base.output import RunLog, new_log_path
from ..base.signals import StopSignals
from ..inference.host import release
from ..networks.features import refuse_on_planes_path
from ..play.module import module_version
from ..play.settings import SearchSettings
from .local import RUNNERS
from .settings import RunSettings
from .summary import RunFailed, RunSummary, count, stop_requested

__all__ = ["run_selfplay", "build_network", "teacher_identity", "PlayGames"]

# How a run's games are played: (settings, todo, games at once, evaluator, metadata, summary, log,
# redirect_output, stop) -> None, filling the summary. The local ones are chosen by transport;
# the Ray backend hands its own to run_selfplay.
PlayGames = Callable[..., None]


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------
def run_selfplay(settings: RunSettings, *, evaluator=None, echo: Callable[[str], None] | None = None,
                 redirect_output: bool = True, stop: StopSignals | None = None,
                 play: PlayGames | None = None) -> RunSummary:
    """Plays the missing games of settings.out and returns the summary.

    evaluator: a ready network (default: ``networks.make_evaluator`` from the
    settings, built and evaluated on a thread of its own, see
    ``tarnex_zero.inference.host``; a network given here is evaluated on the
    inference side's threads). echo: where the runner's info lines go
    (default: stderr). redirect_output: point descriptors 1 and 2 at the run's
    log file while games run in this process. Raises SettingsError for bad
    settings before anything starts, RunFailed when the inference side fails.

    Called on the main thread, Ctrl-C, SIGTERM and SIGHUP stop the run (see
    ``StopSignals``); the summary then has ``stop_signal`` set. stop: handlers
    the caller installed already (the command line keeps them until it exits);
    by default they are installed for the length of the call. play: how the games are played
    (default: the local runner of ``settings.transport``); ``tarnex_zero.cluster.run_selfplay``
    passes the Ray cluster's.
    """
    settings.check()
    if settings.backend != "local" and play is None:
        raise SettingsError(f"--backend {settings.backend} plays through its own runner "
                            "(tarnex_zero.cluster.run_selfplay_on_ray), not the local one")
    echo = echo or (lambda line: print(line, file=sys.stderr, flush=True))
    if stop is not None:
        return _run(settings, evaluator, echo, redirect_output, stop, play)
    with StopSignals() as own:
        summary = _run(settings, evaluator, echo, redirect_output, own, play)
    # A signal after the games ended, while the run was closing, still tells the caller to stop.
    stop_requested(own, summary)
    return summary


def _run(settings: RunSettings, evaluator, echo: Callable[[str], None], redirect_output: bool,
         stop: StopSignals, play: PlayGames | None) -> RunSummary:
    out = Path(settings.out)
    created = not out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
        lock = _FolderLock(out)
    except OSError as exc:
        raise SettingsError(f"--out {str(out)!r} cannot be used: {exc.strerror or exc}") from None
    built = None  # the network this run built, let go at its end
    try:
        problems: list[str] = []
        done_before = records.completed_metadata(out, problems)
        for line in problems:
            echo(f"selfplay: skipped {line}")
        _refuse_blocked(out, [i for i in range(settings.games) if i not in done_before])
        if evaluator is None:
            evaluator = built = build_network(settings, done_before, echo)
        network = _network_identity(evaluator) if settings.teacher is None else teacher_identity(settings.teacher)
        if not settings.allow_mixed:
            _refuse_mixed(out, done_before, settings.search.as_dict(), network)
        log_path = new_log_path(out)
        try:
            log = RunLog(log_path)
        except OSError as exc:
            raise SettingsError(f"--out {str(out)!r} cannot be used: {exc.strerror or exc}") from None
    except BaseException:
        lock.release()
        release(built)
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
            more = (f", which holds {count(len(done_before), 'record')}: nothing to play (--games is the number "
                    "of records the folder should hold)") if len(done_before) > settings.games else ""
            echo(f"selfplay: all {count(settings.games, 'game')} are already in {out}{more}")
            return summary
        if stop.signum is not None:  # while the network was being built
            summary.interrupted, summary.stop_signal = True, stop.signum
            return summary
        at_once = settings.games_at_once(len(todo))
        per_worker = " per Ray worker" if settings.backend == "ray" else ""
        echo(f"selfplay: {count(len(todo), 'game')} to play ({summary.already_done} already in {out}), "
             f"{at_once} at once{per_worker}, {summary.network} network, {settings.transport} transport, "
             f"{count(settings.search.sims_per_move, 'simulation')} per move; module output in {log_path}")
        metadata = {
            "settings": settings.search.as_dict(),
            "runner": {k: v for k, v in settings.as_dict().items() if k != "search"},
            "network": network,
            "module_version": module_version(),
        }
        start, cpu_start = time.monotonic(), cpu_seconds()
        play = play or RUNNERS[settings.transport]
        play(settings, todo, at_once, evaluator, metadata, summary, log, redirect_output, stop)
        summary.wall_seconds = time.monotonic() - start
        summary.cpu_seconds = cpu_seconds() - cpu_start
        if settings.backend == "local":
            summary.cores = usable_cpus()
        for line in summary.lines():
            log(line)
    finally:
        log.close()
        lock.release()
        release(built)
    if summary.error is not None:
        raise RunFailed(summary.error, summary)
    return summary


def cpu_seconds() -> float:
    """CPU time used so far by this process and by its children that have ended (the mp transport's
    workers are joined before the run ends)."""
    times = os.times()
    return times.user + times.system + times.children_user + times.children_system


def build_network(settings: RunSettings, done_before: dict[int, dict], echo: Callable[[str], None]):
    """The run's network, built on a thread of its own that also does every evaluation.

    Without --seed and --checkpoint, a folder whose records were made by a
    randomly initialised network gets that network again (its seed is in the
    records), so that running the same command again continues with it.
    """

    if settings.teacher is not None:  # the teacher plays every seat: the driver's one network is never asked
        return networks.make_evaluator("uniform", log=echo)
    seed = settings.seed
    if seed is None and settings.checkpoint is None:
        seed = _folder_seed(done_before)
    threads = settings.network_threads
    if threads is None:
        # Native pipelines each run the network on their own thread, side by side: an ONNX session
        # with a pool of its own per run would oversubscribe the cores.
        pipelined = settings.transport == "native" and networks.serves_onnx(settings.network, settings.checkpoint,
                                                                           settings.device, settings.precision)
        threads = 1 if pipelined else default_network_threads()
    try:
        evaluator = networks.make_evaluator(settings.network, device=settings.device, checkpoint=settings.checkpoint,
                                            seed=seed, log=echo, threads=threads, host=True,
                                            precision=settings.precision)
        if settings.transport != "native":
            try:
                refuse_on_planes_path([evaluator], f"--transport {settings.transport}")
            except ValueError:
                release(evaluator)
                raise
        return evaluator
    except ValueError as exc:
        raise SettingsError(str(exc).splitlines()[0]) from None


def teacher_identity(teacher: str) -> dict:
    """What the records of a teacher's games name as their player in place of a network."""
    return {"name": f"teacher:{teacher}", "checksum": f"search-free {teacher}"}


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
        # The native runner's options are named only where they differ from the module's search.
        defaults = SearchSettings.NATIVE_DEFAULTS
        for key in [*search, *(k for k in defaults if k in theirs and k not in search)]:
            value = search.get(key, defaults.get(key))
            held = theirs.get(key, defaults.get(key)) if key in defaults else theirs.get(key, value)
            if held != value:
                raise SettingsError(
                    f"{out} holds records made with --{key.replace('_', '-')} {held!r} "
                    f"({records.record_path(out, index).name}), not {value!r}; {hint}")
        net = meta.get("network") or {}
        if (net.get("name"), net.get("checksum")) != (network["name"], network["checksum"]):
            def label(n):
                return f"{n.get('name')} {str(n.get('checksum') or '')[:12]}".strip()

            raise SettingsError(
                f"{out} holds records made with another network ({label(net)}, "
                f"{records.record_path(out, index).name}) than this run's ({label(network)}); {hint}")


def _refuse_blocked(out: Path, todo: list[int]) -> None:
    """Refuses, before any game is played, a run where a game's record cannot be written because a
    folder has its name (a record replaces a file of its name, never a folder: moving a folder
    away is the owner's call)."""
    for index in todo:
        path = records.record_path(out, index)
        if path.is_dir() and not path.is_symlink():
            raise SettingsError(f"{str(path)!r} is a folder where the record of game {index} goes: move it away, "
                                "or use another --out")


def _remove_if_only_the_lock(out: Path) -> None:
    """Removes a folder this run made when nothing (or nothing but a lock file) is in it."""
    try:
        if [p.name for p in out.iterdir()] in ([], [_FolderLock.NAME]):
            (out / _FolderLock.NAME).unlink(missing_ok=True)
            out.rmdir()
    except OSError:
        pass


class _FolderLock:
    """One run at a time per output folder: two runs would play and write the
    same game indices. The lock is the kernel's, so it goes with the process.

    The lock file is removed when the run ends, while it is still locked; a run that locked the
    file of a name just removed finds that the name no longer leads to its file and locks anew,
    so two runs never hold locks on different files of the one name. A run that was killed
    leaves the file behind, unlocked: the next run takes it."""

    NAME = ".selfplay.lock"

    def __init__(self, out: Path):
        path = out / self.NAME
        while True:
            self._fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(self._fd)
                raise SettingsError(f"another selfplay run is writing to {str(out)!r}; wait for it or use "
                                    "another --out") from None
            try:
                if os.stat(path).st_ino == os.fstat(self._fd).st_ino:
                    break
            except FileNotFoundError:
                pass
            os.close(self._fd)  # removed by the run that held it as this one locked it: again
        self._path = path

    def release(self) -> None:
        if self._fd >= 0:
            try:
                self._path.unlink()  # while still locked: see the class text
            except OSError:
                pass
            os.close(self._fd)
            self._fd = -1


