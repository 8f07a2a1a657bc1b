"""Arena games on a Ray cluster: ``tarnex-zero arena --backend ray`` and the loop's matches.

:class:`RayArena` stands in for :func:`tarnex_zero.arena_play.play_games`:
``run_match(..., play=ray_arena.play)`` plays every look of a match on the
cluster while the match itself (seat rotation, games log, looks, early stop,
interval, result) stays the arena's own, so a match played here has the same
log and result as a local one and resumes from the same log either way.

* Each checkpoint player's network goes into the object store once per
  :class:`RayArena` (one per match): the weights as plain arrays
  (:func:`~tarnex_zero.networks.network_payload`), a few MB. Every
  chunk names the network by its checksum; a worker fetches and builds it the
  first time it sees the checksum and keeps it for the rest of the match.
* A worker plays the games of its chunks in one native run per set of networks and
  simulations for the whole match (as a self-play worker does), so its pipelines stay full
  from one chunk and one look to the next.
* The games of a look go out in chunks of about half ``in_flight`` games to
  :class:`ArenaWorker` actors (the hand-out, the bound on chunks in flight and
  the redo of a dead worker's games are :class:`~tarnex_zero.cluster.driver.ChunkDriver`'s);
  each game's outcome reaches ``on_outcome`` on the caller's thread as its chunk
  comes back, so the caller's games log gets it at once.
* A failing network (or one a worker cannot build) fails the match with one
  line (ArenaFailed); Ctrl-C asks the workers for every game they have
  finished, hands those to ``on_outcome``, stops the workers and raises
  KeyboardInterrupt.
"""
from __future__ import annotations

import contextlib
import math
import os
import threading
import time
from pathlib import Path
from typing import Callable, Sequence

from ..arena.games import ArenaFailed, GameOutcome, make_player_evaluator, outcome_of, part_setup, parts_by_sims
from ..arena.match import LeagueResult, MatchResult, StatusLine
from ..arena.players import ArenaPlayer
from ..arena.run import run_arena
from ..arena.settings import ArenaSettings
from ..base.errors import error_text
from ..base.ray_options import RayOptions
from ..inference.cache import DEFAULT_CACHE_MB
from ..inference.host import NetworkHost, release
from ..networks import UniformEvaluator, make_evaluator, network_payload
from ..play.driver import FailedGame, FinishedGame
from ..play.settings import NATIVE_BATCH_WAIT_MS, SearchSettings
from .connect import connect, import_ray
from .driver import ChunkDriver, whereabouts
from .worker import WorkerPlayer

__all__ = ["RayArena", "ArenaWorker", "CHUNKS_PER_WORKER", "run_arena_on_ray"]

# Chunks a worker holds at once (as for self-play): one finishing, the next ones already playing.
CHUNKS_PER_WORKER = 3


# ---------------------------------------------------------------------------
# The worker
# ---------------------------------------------------------------------------
class ArenaWorker:
    """One Ray actor playing chunks of arena games with the networks it is sent.

    The games of a part (the same networks, simulations and seed) go to one native run for the
    worker's whole match (a :class:`~.worker.WorkerPlayer`), started by the first chunk that
    needs it: every chunk adds its games to the run, so its pipelines stay full across chunks
    and looks instead of draining at the end of each chunk."""

    def __init__(self, cpus: int, in_flight: int):
        self._cpus = max(1, int(cpus))
        self._in_flight = max(1, int(in_flight))
        self._lock = threading.Lock()
        self._networks: dict[str, object] = {}  # checksum -> evaluator, for the match in progress
        self._runs: dict[tuple, WorkerPlayer] = {}  # (network checksums, search, seed) -> its native run
        self._host = None  # the one thread that builds and evaluates this worker's PyTorch networks
        self._stopped = False
        self._unreturned: dict[int, GameOutcome] = {}  # finished games whose chunk has not returned
        self._runs_started = 0

    def ready(self) -> dict:
        return whereabouts()

    def native_runs(self) -> int:
        """The native runs this worker has started."""
        return self._runs_started

    def _evaluators(self, players: Sequence[ArenaPlayer], networks: dict) -> dict[int, object]:
        """The network of every searching player number: the uniform one built here, a
        checkpoint's from its payload (fetched once per checksum), built and evaluated on the
        worker's network thread (see tarnex_zero.inference.host)."""
        ray = import_ray()

        found = {}
        with self._lock:
            wanted = {key for key, _ in networks.values()}
            for key in [k for k in self._networks if k not in wanted]:
                del self._networks[key]  # a network of an earlier match
            for number, (key, box) in networks.items():
                if key not in self._networks:
                    try:
                        if box is None:
                            self._networks[key] = make_evaluator("uniform")
                        else:
                            if self._host is None:
                                self._host = NetworkHost("arena-network")
                            self._networks[key] = make_evaluator(payload=ray.get(box[0]), threads=self._cpus,
                                                                 host=self._host)
                    except Exception as exc:
                        raise ArenaFailed(f"player {players[number].label}: "
                                          f"{error_text(exc).splitlines()[0]}") from None
                found[number] = self._networks[key]
            gone = [key for key in self._runs if not set(key[0]) <= set(self._networks)]
            old_runs = [self._runs.pop(key) for key in gone]  # runs of networks of an earlier match
        for run in old_runs:
            run.stop("the match is over")
        return found

    def _run_for(self, keys: tuple, evaluators: list, config: SearchSettings, seed: int) -> WorkerPlayer:
        key = (keys, tuple(sorted(config.as_dict().items())), seed)
        with self._lock:
            run = self._runs.get(key)
            if run is None:
                # A part of search-free players only asks no network; the game runner still takes one.
                run = WorkerPlayer("native", config, evaluators or [UniformEvaluator()], in_flight=self._in_flight,
                                   threads=min(self._cpus, self._in_flight), cache_mb=DEFAULT_CACHE_MB,
                                   batch_size=None, batch_wait_ms=NATIVE_BATCH_WAIT_MS, game_seed=seed)
                self._runs[key] = run
                self._runs_started += 1
        return run

    def _drop(self, run: WorkerPlayer) -> None:
        with self._lock:
            for key in [k for k, r in self._runs.items() if r is run]:
                del self._runs[key]
        run.stop("a network failed")

    def play(self, games: list, players: list, networks: dict, seed: int, search) -> tuple[list, str | None]:
        """Plays games ((index, seats) each): the outcomes of the finished ones, and the
        failure's one line (or None)."""
        outcomes: list[GameOutcome] = []

        def take(outcome: GameOutcome) -> None:
            with self._lock:
                outcomes.append(outcome)
                self._unreturned[outcome.index] = outcome

        error = None
        try:
            if not self._stopped:
                evaluators = self._evaluators(players, networks)
                base = search if search is not None else SearchSettings()
                games = [(int(index), tuple(int(s) for s in seats)) for index, seats in games]
                for part_sims, part in parts_by_sims(players, games).items():
                    used, rows, config = part_setup(players, part, part_sims, base)
                    run = self._run_for(tuple(networks[s][0] for s in used), [evaluators[s] for s in used],
                                        config, seed)
                    by_index = dict(part)

                    def finished(result, by_index=by_index) -> None:
                        if isinstance(result, FinishedGame):
                            take(outcome_of(result, by_index[result.index]))

                    results = run.play([index for index, _ in part], rows, on_result=finished)
                    if self._stopped:
                        break
                    failed = next((r for r in results if not isinstance(r, FinishedGame)), None)
                    if failed is not None:
                        if run.error is not None:
                            error = f"a network failed: {run.error}"
                        elif isinstance(failed, FailedGame):
                            error = f"game {failed.index} failed: {failed.message}"
                        else:
                            error = failed.message or "the games could not be played"
                        self._drop(run)
                        break
        except ArenaFailed as exc:
            error = str(exc).splitlines()[0] if str(exc) else "the games could not be played"
        except Exception as exc:
            error = error_text(exc).splitlines()[0]
        finally:
            with self._lock:
                for outcome in outcomes:
                    self._unreturned.pop(outcome.index, None)
        return outcomes, error

    def stop(self) -> list[GameOutcome]:
        """Takes no new game, ends the games in progress (stopped) and returns every game finished
        and not yet handed back."""
        with self._lock:
            self._stopped = True
            runs = list(self._runs.values())
        for run in runs:
            run.stop()  # joins its collector: every game that finished has been taken
        with self._lock:
            return list(self._unreturned.values())


# ---------------------------------------------------------------------------
# The driver
# ---------------------------------------------------------------------------
class _ArenaDriver(ChunkDriver):
    chunks_after_stop = False  # stop() answers with every finished game

    def __init__(self, ray, **kwargs):
        super().__init__(ray, **kwargs)
        self.taken: set[int] = set()
        self.on_outcome: Callable[[GameOutcome], None] = lambda outcome: None

    def deliver(self, outcome: GameOutcome) -> None:
        if outcome.index in self.taken:
            return  # handed back by stop() and again with its chunk
        self.taken.add(outcome.index)
        self.on_outcome(outcome)

    def take_chunk(self, worker, chunk: list, value, stopping: bool) -> None:
        outcomes, error = value
        for outcome in outcomes:
            self.deliver(outcome)
        if error is not None:
            self.fail(f"on Ray worker {worker.number} ({worker.host}): {error}")
        elif not stopping:  # a chunk cut short (its worker was asked to stop): the rest goes out again
            self.pending.extendleft(reversed([game for game in chunk if game[0] not in self.taken]))

    def take_stopped(self, worker, value) -> None:
        for outcome in value:
            self.deliver(outcome)


class RayArena:
    """Arena games on the cluster for one match or league (see the module text); use as a
    context manager, whose end stops the workers (and a Ray instance started for it). options:
    the cluster, the workers and their CPUs, as the stage's settings checked them."""

    def __init__(self, options: RayOptions, *, in_flight: int = 16, log: Callable[[str], None] | None = None,
                 message: Callable[[str], None] | None = None, ray_log: Path | None = None):
        self.connection = options  # checked by the settings it comes from
        self.in_flight = max(1, int(in_flight))
        self.log = log or (lambda line: None)
        self.message = message or self.log
        self.ray_log = ray_log
        self.ray = None
        self._started_ray = False
        self._driver: _ArenaDriver | None = None
        self._networks: dict[tuple, tuple[str, list | None]] = {}  # (label, file) -> (checksum, [ObjectRef])
        self.summary = {"workers": 0, "cpus_per_worker": options.cpus_per_worker, "workers_died": 0, "games_redone": 0,
                        "peak_chunks_in_flight": 0}

    def __enter__(self) -> "RayArena":
        self.ray = import_ray()  # SettingsError (one line) without Ray, or without a cluster at the address
        self._started_ray = connect(self.connection, self.ray_log)
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        try:
            if self._driver is not None:
                self._driver.shut_down()
        finally:
            self._driver = None
            self._networks.clear()
            if self._started_ray:
                self._started_ray = False
                with contextlib.suppress(Exception):
                    self.ray.shutdown()

    # -- the networks ----------------------------------------------------------
    def _network_of(self, player: ArenaPlayer) -> tuple[str, list | None]:
        if player.kind == "uniform":
            return "uniform", None
        stat = os.stat(player.path) if player.path and os.path.exists(player.path) else None
        key = (player.label, None if stat is None else (stat.st_mtime_ns, stat.st_size))
        if key not in self._networks:
            evaluator = make_player_evaluator(player, threads=1)  # ArenaFailed (one line) when it does not load
            payload = network_payload(evaluator)
            release(evaluator)
            self._networks[key] = (str(payload.get("checksum", player.label)), [self.ray.put(payload)])
        return self._networks[key]

    # -- what run_match and run_league call --------------------------------------
    def play(self, players: Sequence[ArenaPlayer], games: Sequence[tuple[int, Sequence[int]]], *,
             on_outcome: Callable[[GameOutcome], None], should_stop: Callable[[], bool] = lambda: False,
             seed: int = 0, search=None, in_flight: int | None = None, threads: int | None = None) -> None:
        """Plays games on the cluster, as arena_play.play_games does here."""
        del threads  # a worker's games search on its own CPUs
        if self.ray is None:
            raise RuntimeError("RayArena.play outside its with block")
        players = list(players)
        games = [(int(index), tuple(int(s) for s in seats)) for index, seats in games]
        for index, seats in games:
            if len(seats) != 4 or any(not 0 <= s < len(players) for s in seats):
                raise ValueError(f"game {index}: seats must be four player numbers, got {list(seats)}")
        if not games:
            return
        used = sorted({s for _, seats in games for s in seats if players[s].searches})
        networks = {s: self._network_of(players[s]) for s in used}
        driver = self._driver_for(len(games))
        driver.pending.extend(games)
        driver.on_outcome = on_outcome
        driver.chunk_args = (players, networks, seed, search)
        interrupted = False
        try:
            driver.run(should_stop=should_stop)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            self.summary.update(workers_died=driver.died, games_redone=driver.redone,
                                peak_chunks_in_flight=max(self.summary["peak_chunks_in_flight"], driver.peak_in_flight))
            if interrupted or driver.error is not None:
                self._driver = None
                try:
                    driver.shut_down()  # hands the finished games to on_outcome first
                except KeyboardInterrupt:  # a second Ctrl-C: stop waiting
                    pass
        if interrupted:
            raise KeyboardInterrupt
        if driver.error is not None:
            raise ArenaFailed(driver.error)
        driver.pending.clear()

    def _driver_for(self, games: int) -> _ArenaDriver:
        if self._driver is not None:
            return self._driver
        ray = self.ray
        cpus = self.connection.cpus_per_worker
        cluster_cpus = int(ray.cluster_resources().get("CPU", 0))
        if cluster_cpus < cpus:
            raise ArenaFailed(f"--cpus-per-worker {cpus}: the Ray cluster has {cluster_cpus} CPUs")
        chunk = max(1, math.ceil(self.in_flight / 2))
        wanted = self.connection.workers or max(1, cluster_cpus // cpus)
        wanted = max(1, min(wanted, math.ceil(games / chunk)))  # no worker without a chunk of the first look
        self._driver = _ArenaDriver(
            ray, actor_class=ray.remote(ArenaWorker), actor_args=(cpus, self.in_flight), items=(), workers=wanted,
            cpus=cpus, chunk_size=chunk, chunks_per_worker=CHUNKS_PER_WORKER,
            run_name=f"arena-{os.getpid()}-{time.time_ns() % 10**9}", log=self.log, message=self.message)
        self.summary["workers"] = wanted
        self.log(f"arena: Ray cluster ({self.connection.address or 'local'}, {cluster_cpus} CPUs): "
                 f"{wanted} workers of {cpus} CPU{'s' if cpus != 1 else ''}")
        return self._driver


def run_arena_on_ray(settings: ArenaSettings, *, status: StatusLine | None = None,
                     message: Callable[[str], None] | None = None) -> MatchResult | LeagueResult:
    """``run_arena`` with the games on Ray workers (settings.backend "ray"): the settings are
    checked before Ray starts; SettingsError (one line) without Ray or a cluster at the address.
    message: the lines a person should see (a worker lost); Ray's own go nowhere."""
    settings.check()
    with RayArena(settings.ray, in_flight=settings.games_at_once, message=message, ray_log=Path(os.devnull)) as ray_arena:
        return run_arena(settings, status=status, play=ray_arena.play)
