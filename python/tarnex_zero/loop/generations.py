"""``tarnex-zero loop``: generations of self-play, training, an arena gate and fixed anchors.

One generation g (folder ``DIR/gen-NNNN``):

1. ``records/``: self-play games of the current best network (``uniform`` until
   a network has been promoted), and ``selfplay.json``, the summary of the
   self-play run that played them (of its last part, when it was resumed);
2. ``train/``: a candidate trained on the window of the newest positions of
   every generation's records so far, going on from the previous generation's
   candidate, promoted or not (the trained network runs on from generation to
   generation; the gate only picks the network that plays the games):
   ``checkpoint.pt``, ``checkpoint.onnx``, ``metrics.jsonl``, ``curves.png``;
3. ``gate.json``: the candidate against the best network in the arena (A =
   the candidate); it is promoted when its share's interval lies above 0.25,
   or always with ``--no-gate``;
4. ``anchor-greedy.json``, ``anchor-uniform.json``: the candidate against two
   players that never change (``greedy``, and the uniform network at the same
   simulations), so that strength is measured on a fixed scale;
5. ``generation.json``: what the generation did; then ``DIR/loop.json`` (the
   state: settings, best network, generations done) is rewritten atomically and
   ``DIR/strength.png`` redrawn; a promoted candidate becomes ``DIR/best/``
   (:mod:`.best`: ``checkpoint.pt``, its ONNX files and ``best.json``, replaced at once).

Matches that decide nothing run beside the next generation (with ``--backend local``): once a
candidate is trained (and, with a gate, promoted or not by it), the next generation's self-play
starts at once and the candidate's anchors (and with ``--no-gate`` its gate) are played on a
thread of their own, sharing the cores; its ``generation.json``, its entry in ``loop.json`` and
the pictures follow once they end. The next generation's training waits for them (and the loop's
end). ``loop.json`` lists the generations whose matches are still to end (``beside``).

Every stage can be stopped at any point: self-play keeps its finished records,
training its last step, the arena its finished games (in ``*.games.jsonl``),
and ``loop.json`` names the first stage not yet done and the matches still beside. The same
command continues where the loop stopped (those matches too); a larger ``--generations`` goes
on further. ``gen-NNNN/timings.json``: each stage's seconds (``gate`` and ``anchors`` also when
they ran beside a later stage) and ``wall``, the seconds the generation held the loop (from its
self-play's start to the next generation's).
"""
from __future__ import annotations

import contextlib
import json
import math
import os
import re
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, TextIO

from .. import arena, training
from ..arena import ArenaPlayer, stats as arena_stats
from ..base import plotting
from ..base.cpus import usable_cpu_ids, usable_cpus
from ..base.errors import SettingsError, error_text
from ..base.files import AppendFile, remove_stale_temporaries, write_json
from ..base.memory import release_free_memory
from ..base.output import plain
from ..base.progress import ProgressLine, clock
from ..base.signals import SignalStopped
from ..play.settings import native_in_flight
from ..cluster import RayArena, TrainingFailed, connect, run_selfplay_on_ray, train_on_ray
from ..selfplay import RunFailed, RunSettings, run_selfplay
from .best import keep_best_current, update_best_about
from .ladder import LADDER_NAME, write_ladder
from .settings import LoopError, LoopSettings

STATE_NAME = "loop.json"
SELFPLAY_SUMMARY_NAME = "selfplay.json"  # in each generation's folder
STATE_FORMAT = "tarnex-zero-loop"
STATE_VERSION = 1
STAGES = ("selfplay", "train", "gate", "anchor-greedy", "anchor-uniform", "done")


class StageFailed(RuntimeError):
    """A stage of a generation could not be done (self-play or training failed); one line."""


class LoopStopped(SignalStopped):
    """A stage stopped by a signal (signum: Ctrl-C's SIGINT, SIGTERM or SIGHUP); what it had done is kept."""


# ---------------------------------------------------------------------------
# State
# ---------------------------------------------------------------------------
@dataclass
class LoopState:
    settings: dict
    generation: int = 1  # the generation in progress (or next)
    stage: str = STAGES[0]  # its first stage not yet done
    best: int = 0  # generation of the best network; 0: the uniform network
    history: list[dict] = field(default_factory=list)  # one entry per finished generation
    # Generations trained and promoted or not whose matches run beside the later stages, oldest
    # first: {"generation", "best_before", "accepted"}.
    beside: list[dict] = field(default_factory=list)

    def as_dict(self) -> dict:
        return {"format": STATE_FORMAT, "version": STATE_VERSION, "settings": self.settings,
                "generation": self.generation, "stage": self.stage, "best": self.best, "history": self.history,
                "beside": self.beside}


def gen_dir(out: Path, generation: int) -> Path:
    return Path(out) / f"gen-{generation:04d}"


def checkpoint_of(out: Path, generation: int) -> Path | None:
    """The trained network of a generation (None for generation 0, the uniform network)."""
    if generation == 0:
        return None
    return gen_dir(out, generation) / "train" / "checkpoint.pt"


def read_state(out: Path) -> LoopState | None:
    path = Path(out) / STATE_NAME
    if not path.exists():
        return None
    try:
        data = json.loads(path.read_text())
    except (OSError, ValueError) as exc:
        raise LoopError(f"{str(path)!r} cannot be read: {exc}") from None
    if not isinstance(data, dict) or data.get("format") != STATE_FORMAT or data.get("version") != STATE_VERSION:
        raise LoopError(f"{str(path)!r} is not a loop state file")
    if data.get("stage") not in STAGES:
        raise LoopError(f"{str(path)!r} names an unknown stage {data.get('stage')!r}")
    return LoopState(settings=data["settings"], generation=int(data["generation"]), stage=data["stage"],
                     best=int(data["best"]), history=list(data["history"]), beside=list(data.get("beside", [])))


def write_state(out: Path, state: LoopState) -> None:
    write_json(Path(out) / STATE_NAME, state.as_dict())


# ---------------------------------------------------------------------------
# The one progress display
# ---------------------------------------------------------------------------
class LoopDisplay(ProgressLine):
    """One status line for the whole loop, redrawn from what the stages leave on disk: on a
    terminal only, every half second and after each message; messages are always written.

    It writes to its own copy of standard error, so that stages that point the
    process's descriptors at their log files do not take the display with them.
    """

    def __init__(self, enabled: bool):
        try:
            stream: TextIO = os.fdopen(os.dup(sys.stderr.fileno()), "w", buffering=1)
        except (OSError, AttributeError, ValueError):
            stream = sys.stderr
        super().__init__(stream, enabled=enabled, lines=False)
        self._status: Callable[[], str] = lambda: ""

    def set(self, status: Callable[[], str]) -> None:
        """What the line says from now on (asked at every redraw)."""
        self._status = status
        self.keep_drawn(self._text)
        self._redraw()

    def _text(self) -> str:
        return f"{clock(time.monotonic() - self.start, hours=True)} {self._status()}"

    def _redraw(self) -> None:
        if not self.tty:
            return
        try:
            text = self._text()
        except Exception:  # a file the status reads may be in the middle of being replaced
            return
        self.draw(text)

    def message(self, line: str) -> None:
        super().message(line)
        self._redraw()

    def close(self) -> None:
        super().close()
        if self.stream is not sys.stderr:
            with contextlib.suppress(OSError):
                self.stream.close()


def _count_records(folder: Path) -> int:
    try:
        return sum(1 for p in folder.iterdir() if p.name.startswith("game-") and p.name.endswith(".npz"))
    except OSError:
        return 0


def count_lines(path: Path) -> int:
    try:
        with open(path, "rb") as handle:
            return max(0, sum(1 for _ in handle) - 1)
    except OSError:
        return 0


def _last_step(metrics: Path) -> int:
    try:
        with open(metrics, "rb") as handle:
            last = None
            for line in handle:
                last = line
        return int(json.loads(last).get("step", 0)) if last else 0
    except (OSError, ValueError, TypeError, AttributeError):
        return 0


# ---------------------------------------------------------------------------
# The loop
# ---------------------------------------------------------------------------
class Loop:
    def __init__(self, settings: LoopSettings, *, selfplay_stage=None, train_stage=None, play=None,
                 log: Callable[[str], None] | None = None):
        self.s = settings
        self.out = Path(settings.out)
        self.display: LoopDisplay | None = None
        self._selfplay_stage = selfplay_stage or default_selfplay_stage
        self._train_stage = train_stage or default_train_stage
        self._play = play
        self._log_file = None
        self._external_log = log
        # The matches beside the later stages: one thread at a time, its status, its stop, and what
        # stopped it when that was not a stop asked for (raised on the loop's own thread).
        self._lock = threading.RLock()  # the state, the log, the display and the pictures
        self._beside: threading.Thread | None = None
        self._beside_status: Callable[[], str] | None = None
        self._beside_stop = threading.Event()
        self._beside_error: BaseException | None = None
        # The cores set aside for the matches beside (the last of this process's), and the others.
        cores = usable_cpu_ids() or list(range(usable_cpus()))
        aside = settings.beside_cores(len(cores))
        self._aside = cores[len(cores) - aside:] if aside else []
        self._rest = cores[:len(cores) - aside]

    # -- logging -------------------------------------------------------------
    def log(self, line: str) -> None:
        with self._lock:
            if self._external_log is not None:
                self._external_log(line)
            if self._log_file is not None:
                self._log_file.write(time.strftime("%Y-%m-%dT%H:%M:%S ") + plain(line) + "\n")

    def say(self, line: str) -> None:
        with self._lock:
            self.log(line)
            if self.display is not None:
                self.display.message(line)

    def _show(self, status: Callable[[], str]) -> None:
        """The display's line: the loop's stage, and the matches beside it."""
        def text() -> str:
            beside = self._beside_status
            return status() + (f" | beside: {beside()}" if beside is not None else "")

        with self._lock:
            self.display.set(text)

    # -- running ---------------------------------------------------------------
    def run(self) -> LoopState:
        self.s.check()
        self.out.mkdir(parents=True, exist_ok=True)
        state = read_state(self.out)
        if state is None:
            state = LoopState(settings=self.s.fixed())
            write_state(self.out, state)
        else:
            self.s.refuse_differences(state.settings)
            if state.settings != self.s.fixed():  # grown, or a setting the saved loop predates
                state.settings = self.s.fixed()
                write_state(self.out, state)
        # Temporary files of writes a kill cut short, here and in the generations it goes on with.
        for folder in (self.out, gen_dir(self.out, state.generation),
                       *(gen_dir(self.out, b["generation"]) for b in state.beside)):
            remove_stale_temporaries(folder)
        self._log_file = AppendFile(self.out / "loop.log")
        self.display = LoopDisplay(self.s.progress)
        self._beside_stop.clear()
        self._beside_error = None
        try:
            self._keep_best(state)
            if state.beside:
                self.say("loop: the matches of generation " + ", ".join(str(b["generation"]) for b in state.beside)
                         + " go on beside the next stages")
                self._start_beside(state)
            if state.generation > self.s.generations and not state.beside:
                self.say(f"loop: all {self.s.generations} generations are in {self.out}")
                self._plot(state)
                return state
            if state.generation <= self.s.generations:
                self.say(f"loop: generation {state.generation} of {self.s.generations}, stage {state.stage}; "
                         f"best network: {self._best_label(state.best)}; folder {self.out}")
            while state.generation <= self.s.generations:
                self._generation(state)
            self._wait_beside(state, keep=0)
            return state
        finally:
            self._stop_beside()
            self.display.close()
            self.display = None
            self._log_file.close()
            self._log_file = None

    def _keep_best(self, state: LoopState) -> None:
        """DIR/best holds the best generation's network (after a promotion, or once a loop stopped
        in between goes on)."""
        if state.best <= 0:
            return
        entry = next((h for h in state.history if h.get("generation") == state.best), {})
        keep_best_current(self.out, state.best, checkpoint_of(self.out, state.best).parent,
                          {"anchors": entry.get("anchors"), "gate": entry.get("gate")})

    def _best_label(self, best: int) -> str:
        return "uniform" if best == 0 else f"generation {best}"

    def _player(self, generation: int) -> ArenaPlayer:
        path = checkpoint_of(self.out, generation)
        if path is None:
            return ArenaPlayer("uniform", self.s.sims)
        return ArenaPlayer("checkpoint", self.s.sims, str(served_file(self, path)))

    def _advance(self, state: LoopState, stage: str) -> None:
        with self._lock:
            state.stage = stage
            write_state(self.out, state)

    def _generation(self, state: LoopState) -> None:
        g = state.generation
        folder = gen_dir(self.out, g)
        folder.mkdir(parents=True, exist_ok=True)
        head = f"gen {g}/{self.s.generations}"
        timings = self._timings(folder)
        held_since = time.monotonic()

        def timed(stage: str, work: Callable[[], None]) -> None:
            self._timed(folder, timings, stage, work)

        def held() -> None:  # the generation's time on the loop's own thread so far
            nonlocal held_since
            self._add_time(folder, timings, "wall", time.monotonic() - held_since)
            held_since = time.monotonic()

        try:
            self._generation_stages(state, g, folder, head, timings, timed)
        finally:
            held()
        self._start_beside(state)  # its matches, once its timings are complete

    def _generation_stages(self, state: LoopState, g: int, folder: Path, head: str, timings: dict,
                           timed: Callable[[str, Callable[[], None]], None]) -> None:
        if state.stage == "selfplay":
            self._wait_beside(state, keep=1)  # those of the generation before (a loop that goes on)
            records = folder / "records"
            player = (f"teacher {self.s.teacher}" if g == 1 and self.s.teacher else
                      f"{self._best_label(state.best)}, {self.s.sims} sims")
            self._show(lambda: f"{head} self-play: {_count_records(records)}/{self.s.games_of(g)} games "
                               f"({player})")
            with self._on_own_cores(state):
                timed("selfplay", lambda: self._selfplay_stage(self, records, checkpoint_of(self.out, state.best)))
            self._advance(state, "train")
        if state.stage == "train":
            train_dir = folder / "train"
            if self.train_threads() > len(self.own_cores(state)):
                # PyTorch's pool waits for its slowest thread at every layer: a thread without a
                # core of its own slows every step down, so training waits for the matches beside.
                self._wait_beside(state, keep=0)
            self._show(lambda: f"{head} training: step {_last_step(train_dir / 'metrics.jsonl')} of at most "
                               f"{self.s.steps_of(g)}")
            data = [gen_dir(self.out, k) / "records" for k in range(1, g + 1)]
            with self._on_own_cores(state):
                timed("train", lambda: self._train_stage(self, data, train_dir, checkpoint_of(self.out, g - 1)))
            self._advance(state, "gate")
        self._raise_beside_error()
        # The matches that decide nothing go on beside the next generation: all of them with --no-gate,
        # the anchors after a gate (but the gate against the uniform network is its anchor's match).
        # The last generation's have no next one beside them: they take every core.
        beside = (self.s.backend == "local" and bool(self._aside) and (not self.s.gate or state.best > 0)
                  and g < self.s.generations)
        candidate = self._player(g)
        if state.stage == "gate":
            if state.best == 0 or (beside and not self.s.gate):
                # The best is still the uniform network: the gate is the uniform anchor's match;
                # or it decides nothing and is played beside.
                self._advance(state, "anchor-greedy")
            else:
                timed("gate", lambda: self._match(folder / "gate", candidate, self._player(state.best),
                                                  self.s.gate_games, f"{head} gate"))
                self._advance(state, "anchor-greedy")
        if beside and state.stage != "done":
            accepted = not self.s.gate or _gate_accepts(json.loads((folder / "gate.json").read_text()))
            with self._lock:
                state.beside = [b for b in state.beside if b["generation"] != g] + [
                    {"generation": g, "best_before": state.best, "accepted": accepted}]
                if accepted:
                    state.best = g
                state.generation, state.stage = g + 1, STAGES[0]
                write_state(self.out, state)
            self._keep_best(state)
            self.say(f"gen {g}: {'promoted' if accepted else 'kept generation ' + str(state.best)}; "
                     f"its {'gate and ' if not self.s.gate and state.beside[-1]['best_before'] else ''}anchors go on "
                     "beside the next stages")
            return
        if state.stage == "anchor-greedy":
            timed("anchors", lambda: self._match(folder / "anchor-greedy", candidate, ArenaPlayer("greedy"),
                                                 self.s.anchor_games, f"{head} vs greedy", sequential=False))
            self._advance(state, "anchor-uniform")
        if state.stage == "anchor-uniform":
            timed("anchors", lambda: self._match(folder / "anchor-uniform", candidate,
                                                 ArenaPlayer("uniform", self.s.sims),
                                                 max(self.s.anchor_games, self.s.gate_games if state.best == 0 else 0),
                                                 f"{head} vs uniform", sequential=False))
            self._advance(state, "done")
        # done: promote, record the generation, move on (one atomic state write)
        self._gate_of_uniform(folder, state.best)
        accepted = not self.s.gate or _gate_accepts(json.loads((folder / "gate.json").read_text()))
        self._finish(state, g, state.best, accepted, moved_on=False)

    def _gate_of_uniform(self, folder: Path, best_before: int) -> None:
        if best_before == 0 and not (folder / "gate.json").exists():
            # Against the uniform network the gate is the uniform anchor's match.
            write_json(folder / "gate.json", {**json.loads((folder / "anchor-uniform.json").read_text()),
                                               "same_as": "anchor-uniform.json"})

    def _finish(self, state: LoopState, g: int, best_before: int, accepted: bool, moved_on: bool) -> None:
        """Records generation g (its matches all played) in generation.json and the state, in one
        atomic state write; moved_on: the state has gone on past it already (its matches ran beside)."""
        folder = gen_dir(self.out, g)
        gate = json.loads((folder / "gate.json").read_text())
        with self._lock:
            timings = self._timings(folder)
            entry = {
                "generation": g,
                "best_before": best_before,
                "accepted": accepted,
                "gate": _brief(gate),
                "anchors": {name: _brief(json.loads((folder / f"anchor-{name}.json").read_text()))
                            for name in ("greedy", "uniform")},
                "timings": timings,
                "train": _train_brief(folder / "train"),
                "selfplay_games": _count_records(folder / "records"),
            }
            if moved_on:
                entry["beside"] = True
            write_json(folder / "generation.json", entry)
            state.history = sorted([h for h in state.history if h["generation"] != g] + [entry],
                                   key=lambda h: h["generation"])
            if moved_on:
                state.beside = [b for b in state.beside if b["generation"] != g]
            else:
                if accepted:
                    state.best = g
                state.generation = g + 1
                state.stage = STAGES[0]
            write_state(self.out, state)
            if moved_on:
                update_best_about(self.out, g, {"anchors": entry["anchors"], "gate": entry["gate"]})
        if not moved_on:
            self._keep_best(state)
        self._plot(state)
        a_u, a_g = entry["anchors"]["uniform"], entry["anchors"]["greedy"]
        stages = ", ".join(f"{k} {timings[k]:.0f} s" for k in ("selfplay", "train", "gate", "anchors") if k in timings)
        self.say(f"gen {g}: gate {_fmt_share(entry['gate'])} -> {'promoted' if accepted else 'kept generation ' + str(best_before)}; "
                 f"vs uniform {_fmt_share(a_u)}, vs greedy {_fmt_share(a_g)}; {stages}"
                 + (f"; held the loop {timings['wall']:.0f} s" if "wall" in timings else ""))

    # -- timings ---------------------------------------------------------------
    def _timings(self, folder: Path) -> dict:
        path = folder / "timings.json"
        with self._lock:
            return json.loads(path.read_text()) if path.exists() else {}

    def _timed(self, folder: Path, timings: dict, stage: str, work: Callable[[], None]) -> None:
        """Runs work and adds its wall time to the generation's ``stage`` (see _add_time)."""
        start = time.monotonic()
        try:
            work()
        finally:
            self._add_time(folder, timings, stage, time.monotonic() - start)
            release_free_memory()  # what the stage's threads freed, before the next stage's allocate

    def _add_time(self, folder: Path, timings: dict, key: str, seconds: float) -> None:
        """Adds seconds to a generation's timings.json (timings: the caller's copy, kept current)."""
        with self._lock:
            current = self._timings(folder)
            current[key] = current.get(key, 0.0) + seconds
            write_json(folder / "timings.json", current)
            timings.clear()
            timings.update(current)

    # -- the cores -------------------------------------------------------------
    def own_cores(self, state: LoopState) -> list[int]:
        """The cores of the loop's own stages: all of them, but those set aside while matches run beside."""
        return self._rest + ([] if state.beside else self._aside)

    def train_threads(self) -> int:
        """Training's threads: --train-threads, or a thread for each core not set aside (in every
        generation alike, matches beside or not: the thread count changes the sums' rounding, and a
        generation continued after a stop trains as it would have without one)."""
        return self.s.train_threads or len(self._rest)

    def selfplay_threads(self, state: LoopState) -> int | None:
        """Self-play's pipelines: --threads (None: a core each), at most one for each of its cores."""
        own = len(self.own_cores(state))
        return None if self.s.threads is None and not state.beside else min(self.s.threads or own, own)

    @contextlib.contextmanager
    def _on_own_cores(self, state: LoopState):
        """The loop's thread (and the threads a stage starts) on the stage's cores while matches run
        beside on theirs; a thread takes its mask from the one that starts it."""
        if not state.beside or not self._aside:
            yield
            return
        before = _thread_cores()
        _pin_thread(self.own_cores(state))
        try:
            yield
        finally:
            _pin_thread(before)

    # -- the matches beside ------------------------------------------------------
    def matches_beside(self) -> int:
        """The cores of the matches running beside the loop's stages now (0: none run)."""
        with self._lock:
            return len(self._aside) if self._beside is not None else 0

    def _start_beside(self, state: LoopState) -> None:
        """Plays the matches of the generations in state.beside on a thread of their own (one at a
        time), unless it runs already."""
        with self._lock:
            if self._beside is not None or not state.beside or self._beside_stop.is_set():
                return
            self._beside = threading.Thread(target=self._run_beside, args=(state,), name="loop-matches-beside",
                                            daemon=True)
            self._beside.start()

    def _run_beside(self, state: LoopState) -> None:
        _pin_thread(self._aside)  # the games' threads, which it starts, take its cores
        try:
            while True:
                with self._lock:
                    if not state.beside or self._beside_stop.is_set():
                        self._beside = None
                        return
                    todo = dict(state.beside[0])
                self._matches_beside(state, todo)
        except BaseException as exc:  # told on the loop's thread, unless the loop asked for the stop
            with self._lock:
                self._beside = None
                if not self._beside_stop.is_set():
                    self._beside_error = exc
        finally:
            self._beside_status = None

    def _matches_beside(self, state: LoopState, todo: dict) -> None:
        g, best_before = todo["generation"], todo["best_before"]
        folder = gen_dir(self.out, g)
        head = f"gen {g}"
        candidate = self._player(g)
        timings: dict = {}

        def timed(stage: str, work: Callable[[], None]) -> None:
            self._timed(folder, timings, stage, work)

        if best_before > 0 and not (folder / "gate.json").exists():
            timed("gate", lambda: self._match(folder / "gate", candidate, self._player(best_before),
                                              self.s.gate_games, f"{head} gate", beside=True))
        if not (folder / "anchor-greedy.json").exists():
            timed("anchors", lambda: self._match(folder / "anchor-greedy", candidate, ArenaPlayer("greedy"),
                                                 self.s.anchor_games, f"{head} vs greedy", sequential=False,
                                                 beside=True))
        if not (folder / "anchor-uniform.json").exists():
            timed("anchors", lambda: self._match(folder / "anchor-uniform", candidate,
                                                 ArenaPlayer("uniform", self.s.sims),
                                                 max(self.s.anchor_games, self.s.gate_games if best_before == 0 else 0),
                                                 f"{head} vs uniform", sequential=False, beside=True))
        self._gate_of_uniform(folder, best_before)
        self._finish(state, g, best_before, todo["accepted"], moved_on=True)

    def _wait_beside(self, state: LoopState, keep: int) -> None:
        """Waits until at most ``keep`` generations' matches go on beside (raising what stopped them)."""
        self._start_beside(state)  # a loop that goes on: their thread is not running yet
        if len(state.beside) <= keep:
            self._raise_beside_error()
            return
        waited = [b["generation"] for b in state.beside[:len(state.beside) - keep]]
        self._show(lambda: f"waiting for the matches of generation {', '.join(map(str, waited))}")
        while True:
            self._raise_beside_error()
            with self._lock:
                if len(state.beside) <= keep:
                    return
                thread = self._beside
            if thread is None:
                self._start_beside(state)
                continue
            thread.join(0.2)

    def _raise_beside_error(self) -> None:
        error, self._beside_error = self._beside_error, None
        if error is not None:
            raise error

    def _stop_beside(self) -> None:
        """Stops the matches beside (their finished games stay in their logs) and waits for them."""
        self._beside_stop.set()
        thread = self._beside
        if thread is not None:
            thread.join()

    def _match(self, stem: Path, a: ArenaPlayer, b: ArenaPlayer, games: int, what: str,
               sequential: bool = True, beside: bool = False) -> None:
        """A match into stem.json (and its games log). sequential: looked at several times and stopped
        once its interval clears 0.25 (the gate's question: stronger or not); otherwise every game is
        played and looked at once, so that the share is measured as closely as its games allow (the
        anchors' question: how strong, on a scale that tells one generation from the next).
        beside: on the thread of the matches beside the loop's stages, which the loop stops through
        _beside_stop (no signal reaches that thread). The result is written at once, whole."""
        result_path = stem.with_suffix(".json")
        if result_path.exists():
            return
        log_path = stem.with_suffix(".games.jsonl")
        planned = math.ceil(games / arena.CYCLE) * arena.CYCLE
        status = lambda: f"{what}: {count_lines(log_path)}/{planned} games"  # noqa: E731
        if beside:
            self._beside_status = status
        else:
            self._show(status)
        in_flight, threads = self.s.games_at_once, self.s.threads
        if beside:  # a pipeline for each core set aside
            threads = len(self._aside)
            in_flight = self.s.in_flight or native_in_flight(threads)
        with self._arena_games() as kwargs:
            if beside:
                kwargs["play"] = self._stoppable(kwargs.get("play", arena.play_games))
            result = arena.run_match(a, b, games=games, seed=self.s.seed, log_path=log_path,
                                     looks=arena_stats.DEFAULT_LOOKS if sequential else 1, early_stop=sequential,
                                     search=self.s.arena_search, in_flight=in_flight, threads=threads, **kwargs)
        arena.write_json(result, result_path)
        for line in result.lines():
            self.log(line)

    def _stoppable(self, play):
        """An arena's play that ends within moments of the loop's stop of the matches beside, as
        Ctrl-C would (run_match keeps the games finished and raises ArenaStopped)."""
        def stoppable(*args, **kwargs):
            play(*args, should_stop=self._beside_stop.is_set, **kwargs)
            if self._beside_stop.is_set():
                raise KeyboardInterrupt

        return stoppable

    @contextlib.contextmanager
    def _arena_games(self):
        """run_match's play keyword: the given one, none (games on this machine), or a
        RayArena's for --backend ray (its workers live for the one match)."""
        if self._play is not None:
            yield {"play": self._play}
            return
        if self.s.backend != "ray":
            yield {}
            return
        try:
            connect_ray(self)  # one connection for the whole loop (RayArena would stop a Ray it started)
            ray_arena = RayArena(self.s.ray, in_flight=self.s.games_at_once, log=self.log, message=self.say,
                                 ray_log=self.out / "loop.log").__enter__()
        except SettingsError as exc:
            raise StageFailed(f"arena: {exc}") from None
        try:
            yield {"play": ray_arena.play}
        finally:
            ray_arena.close()

    def _plot(self, state: LoopState) -> None:
        """The pictures of the generations whose matches have all ended."""
        with self._lock:
            history = list(state.history)
            try:
                plot_strength(history, self.out / "strength.png")
            except Exception as exc:  # a picture must never stop the loop
                self.log(f"strength.png not drawn: {error_text(exc)}")
            try:
                write_ladder(self.out, [h["generation"] for h in history])
            except Exception as exc:  # nor the ladder
                self.log(f"{LADDER_NAME} not written: {error_text(exc)}")


def _thread_cores() -> list[int]:
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return []


def _pin_thread(cores: list[int]) -> None:
    """Pins the calling thread (on Linux, pid 0 is the thread) and the threads it starts from now on."""
    if not cores:
        return
    try:
        os.sched_setaffinity(0, set(cores))
    except (AttributeError, OSError):
        pass


def _gate_accepts(gate: dict) -> bool:
    return gate["interval"][0] > arena_stats.EQUAL_SHARE


def _brief(result: dict) -> dict:
    return {k: result.get(k) for k in ("share", "interval", "games", "stopped_early", "verdict", "a_alone_share",
                                       "seconds")}


def _fmt_share(brief: dict) -> str:
    low, high = brief["interval"]
    return f"{brief['share']:.3f} [{low:.3f}, {high:.3f}]"


def _train_brief(train_dir: Path) -> dict:
    metrics = train_dir / "metrics.jsonl"
    last_train, last_validation = None, None
    try:
        for line in metrics.read_text().splitlines():
            row = json.loads(line)
            if row.get("kind") == "train":
                last_train = row
            elif row.get("kind") == "validation":
                last_validation = row
    except (OSError, ValueError):
        pass
    return {"last_train": last_train, "last_validation": last_validation}


# ---------------------------------------------------------------------------
# Default stages
# ---------------------------------------------------------------------------
def served_file(loop: Loop, checkpoint: Path) -> Path:
    """The file a generation's network is served from: its checkpoint, or with --precision int8
    its int8 export where training wrote one (a generation whose int8 network missed its bounds
    plays as float, and the log says so)."""
    if loop.s.precision != "int8":
        return checkpoint
    int8 = checkpoint.parent / training.INT8_NAME
    if int8.is_file():
        return int8
    loop.log(f"{checkpoint.parent} has no int8 network: it plays as float")
    return checkpoint


def default_selfplay_stage(loop: Loop, records: Path, best_checkpoint: Path | None) -> None:
    s = loop.s
    generation = int(records.parent.name.split("-")[-1])
    teacher = s.teacher if generation == 1 else None
    state = read_state(loop.out)
    threads = s.threads if state is None else loop.selfplay_threads(state)
    in_flight = s.games_at_once if s.in_flight is not None or s.backend == "ray" else native_in_flight(threads)
    settings = RunSettings(games=s.games_of(generation), out=records, in_flight=in_flight, teacher=teacher,
                           network="uniform" if best_checkpoint is None else "auto",
                           checkpoint=None if best_checkpoint is None else str(served_file(loop, best_checkpoint)),
                           seed=s.seed, search=s.search, progress=False, backend=s.backend, ray=s.ray,
                           batch_size=in_flight, threads=threads, game_seed=s.seed * 1_000_003 + generation)
    # The matches beside run on threads of this process: its CPU time counts theirs too, so it is
    # told over their cores as well. They start only between stages, so one look before is enough.
    beside = loop.matches_beside()
    try:
        if s.backend == "ray":  # one connection for every generation of this process
            connect(settings.ray, Path(loop.out) / "loop.log")
            summary = run_selfplay_on_ray(settings, echo=loop.log)
        else:
            summary = run_selfplay(settings, echo=loop.log)
            if beside and summary.cores:
                summary.cores += beside
                summary.matches_beside = True
    except RunFailed as exc:
        raise StageFailed(f"self-play failed: {exc}") from None
    except SettingsError as exc:
        raise StageFailed(f"self-play: {exc}") from None
    write_json(records.parent / SELFPLAY_SUMMARY_NAME, summary.as_dict())
    if summary.interrupted:
        raise LoopStopped(summary.stop_signal or signal.SIGINT)
    if not summary.complete:
        raise StageFailed(f"self-play left games unplayed in {records}: {summary.failed[:1]}")


def connect_ray(loop: Loop) -> None:
    """Connects this process to the loop's Ray cluster (or starts Ray here) once for every stage;
    Ray's own lines go to the loop's log. SettingsError (one line)."""
    connect(loop.s.ray, Path(loop.out) / "loop.log")



def train_settings(loop: Loop, data: list[Path], out: Path, init: Path | None, threads: int | None = None):
    """The training stage's settings (threads: the loop's training threads unless given)."""
    s = loop.s
    if threads is None:
        state = read_state(loop.out)
        threads = s.train_threads if state is None else loop.train_threads()
    # The generation is the one whose folder holds `out` (gen-NNNN/train); a stage run on a folder
    # of another name trains like any generation after the first.
    named = re.fullmatch(r"gen-(\d+)", Path(out).parent.name)
    generation = int(named.group(1)) if named else 0
    return training.TrainSettings(data=data, out=out, init=init, blocks=s.blocks, channels=s.channels,
                                  input_format=s.input_format,
                                  policy_head=s.policy_head, global_pool=s.global_pool,
                                  batch_size=s.batch_size, steps=s.steps_of(generation), window_min=s.window_min,
                                  window_max=s.window_max, lr=s.lr, seed=s.seed, policy_target=s.policy_target,
                                  teacher_target=s.teacher_target, threads=threads, precision=s.train_precision,
                                  progress=False, int8=s.int8, max_unreadable=s.max_unreadable)


def default_train_stage(loop: Loop, data: list[Path], out: Path, init: Path | None) -> None:
    if loop.s.train_on_worker:
        try:
            summary = train_on_ray(loop.s.ray, lambda cpus: train_settings(loop, data, out, init,
                                                                           threads=loop.s.train_threads or cpus),
                                   cpus=loop.s.train_cpus, log=loop.log, say=loop.say,
                                   ray_log=Path(loop.out) / "loop.log")
        except TrainingFailed as exc:
            raise StageFailed(str(exc)) from None
        except SettingsError as exc:
            raise StageFailed(f"training: {exc}") from None
    else:
        settings = train_settings(loop, data, out, init)
        try:
            summary = training.train(settings, echo=loop.log)
        except training.TrainError as exc:
            raise StageFailed(f"training: {exc}") from None
    if getattr(summary, "interrupted", False):
        raise LoopStopped(getattr(signal, getattr(summary, "stopped_by", None) or "SIGINT", signal.SIGINT))
    if getattr(summary, "error", None) is not None:  # a write failed (a full disk)
        raise StageFailed(f"training: {summary.error}")
    if not summary.complete:
        raise StageFailed(f"training in {out} did not finish")


# ---------------------------------------------------------------------------
# The picture
# ---------------------------------------------------------------------------
def plot_strength(history: list[dict], png: Path):
    """Each candidate's share against the two anchors and in the gate, per generation, with
    the 95% intervals (every one whole: the share axis reaches the widest); promoted generations
    shaded. Returns the figure."""
    gens = [h["generation"] for h in history]
    with plotting.style():
        fig, ax = plotting.figure(width=7.0, height=4.2, title="strength over generations",
                                  xlabel="generation (shaded: promoted)",
                                  ylabel="candidate's payoff share, 95% interval")
        series = [("vs uniform, same simulations", lambda h: h["anchors"]["uniform"], "o", "-"),
                  ("vs greedy", lambda h: h["anchors"]["greedy"], "s", "-"),
                  ("gate vs best", lambda h: h["gate"], "^", "none")]
        for (label, pick, marker, line), colour, offset in zip(series, plotting.SERIES_COLOURS, (-0.12, 0.0, 0.12)):
            shares = [pick(h)["share"] for h in history]
            below = [pick(h)["share"] - pick(h)["interval"][0] for h in history]
            above = [pick(h)["interval"][1] - pick(h)["share"] for h in history]
            ax.errorbar([g + offset for g in gens], shares, yerr=[below, above], label=label, color=colour,
                        marker=marker, linestyle=line, capsize=3)
        for h in history:
            if h["accepted"]:
                ax.axvspan(h["generation"] - 0.4, h["generation"] + 0.4, color="#EEEEEE", zorder=0)
        ax.axhline(0.25, color="#555555", linestyle="--", linewidth=1, label="equal strength (0.25)")
        bounds = [b for h in history for part in (h["anchors"]["uniform"], h["anchors"]["greedy"], h["gate"])
                  for b in part["interval"]]
        top = max([0.7, *bounds])  # intervals lie in [0, 1]; a bar ending above 0.7 is shown whole
        ax.set_ylim(0.0, top + (0.02 if top > 0.7 else 0.0))
        ax.set_xticks(gens)
        ax.legend(loc="upper left")
        plotting.save(fig, png)
    return fig
