"""The settings of a loop (``LoopSettings``): what every generation's self-play, training and
arena matches run with, which of them a continued loop may change, and the check of them all."""
from __future__ import annotations

from dataclasses import asdict, dataclass, field, fields
from pathlib import Path

from ..arena import ARENA_EXPLORATION_FRACTION
from ..base.checks import (MAX_IN_FLIGHT, check_at_least, check_choice, check_folder, check_unset, check_whole,
                           check_within, refusals_as)
from ..base.ray_options import BACKENDS, RayOptions
from ..networks.features import DEFAULT_FORMAT, FORMATS
from ..networks.shape import DEFAULT_GLOBAL_POOL, DEFAULT_POLICY_HEAD, POLICY_HEADS
from ..play.native import SEARCH_FREE_SEATS
from ..play.settings import (DEFAULT_GUMBEL_K, DEFAULT_ROOT, FIRST_PLAY, POLICY_TARGETS, RAY_IN_FLIGHT, ROOTS,
                             SearchSettings, native_in_flight)
from ..training.settings import PRECISIONS, TEACHER_TARGETS, TrainSettings

__all__ = ["LoopSettings", "LoopError"]


class LoopError(ValueError):
    """A setting or a loop folder the loop refuses; the text is one line."""


@dataclass(frozen=True)
class LoopSettings:
    out: Path
    generations: int = 10
    games: int = 64  # self-play games per generation
    # Games of generation 1, which the uniform network plays without a network evaluation, so they
    # cost a fraction of a later generation's; many of them give the first value head many
    # outcomes to learn from (None: --games).
    first_games: int | None = None
    # A search-free player (play.SEARCH_FREE_SEATS) that plays generation 1's games in place of the
    # uniform network: the first network imitates its moves (one-hot policy targets) and learns the
    # values of its games; later generations play their own games (None: the uniform network).
    teacher: str | None = None
    # How training takes the teacher's moves (training.TEACHER_TARGETS).
    teacher_target: str = "cell"
    sims: int = 32  # simulations per move in self-play and in the arena
    blocks: int = 4
    channels: int = 32
    # The input format of the first network (networks.features); later ones keep their parent's.
    input_format: int = DEFAULT_FORMAT
    # The policy head and the global pooling of the networks (networks.shape).
    policy_head: str = DEFAULT_POLICY_HEAD
    global_pool: bool = DEFAULT_GLOBAL_POOL
    steps: int = 200  # training steps per generation (fewer if the window is small)
    # Training steps of generation 1 (None: --steps): a first network that learns a teacher's
    # moves from scratch takes more than a later one that goes on from its predecessor.
    first_steps: int | None = None
    batch_size: int = 256
    window_min: int = 100_000
    window_max: int = 500_000
    lr: float | None = None
    # The trainer's policy target: "visits" (the root's visit fractions) or "improved" (the search's
    # improved policy from the root's priors and values; see training).
    policy_target: str = "visits"
    # How the searches of self-play and the arena value an unvisited child (SearchSettings.first_play).
    first_play: str = "loss"
    # The root of self-play's and the arena's searches (SearchSettings.root, gumbel_k): a Gumbel root
    # trains on the improved policy. The arena's matches play the best surviving action.
    root: str = DEFAULT_ROOT
    gumbel_k: int = DEFAULT_GUMBEL_K
    # Self-play's playout cap (SearchSettings.playout_cap, fast_sims); the arena searches every move fully.
    playout_cap: float = 1.0
    fast_sims: int | None = None
    gate: bool = True
    gate_games: int = 200
    anchor_games: int = 200
    in_flight: int | None = None  # None: games_at_once's default
    threads: int | None = None  # pipelines of self-play and the arena's matches (None: the usable CPUs)
    # PyTorch threads of training (None: a thread for each core of the loop's own stages, see
    # beside_cores), apart from --threads: a pipeline keeps its core busy only with 16 games, and
    # PyTorch's pool waits for its slowest thread, so the two want different counts.
    train_threads: int | None = None
    # The arithmetic of training's steps (TrainSettings.precision): float32 or bfloat16.
    train_precision: str = "float32"
    seed: int = 0
    progress: bool = True
    # Self-play and the arena's matches on a Ray cluster; training too with train_on_worker
    # (in one actor of train_cpus CPUs, default: the largest machine's), reading and writing
    # the loop folder, which every machine of the cluster must then see at the same path.
    backend: str = "local"
    ray: RayOptions = field(default_factory=RayOptions)
    train_on_worker: bool = False
    train_cpus: int | None = None
    # Each generation's training also exports its int8 network (int8); self-play and the arena's
    # matches serve the networks at this precision ("int8": the int8 exports, where they exist).
    int8: bool = False
    precision: str = "float"
    # The share of unreadable record files training skips before it refuses (TrainSettings'); a
    # continued loop may change it, to train past records that are damaged.
    max_unreadable: float = TrainSettings.max_unreadable

    # What a continued loop may change: how far it goes and how it runs.
    MAY_CHANGE = ("out", "generations", "in_flight", "threads", "train_threads", "train_precision", "progress",
                  "backend", "ray", "train_on_worker", "train_cpus", "int8", "precision", "max_unreadable")
    # What a continued loop may raise but not lower: later stages take more of it (a stage in
    # progress goes on to the larger count).
    MAY_GROW = ("games", "steps", "window_max")
    # What a saved loop that predates a setting ran with.
    BEFORE = {"policy_target": "visits", "first_play": "loss", "teacher": None, "first_steps": None,
              "teacher_target": "cell", "input_format": 1, "policy_head": "dense",
              "global_pool": False, "root": DEFAULT_ROOT, "gumbel_k": DEFAULT_GUMBEL_K,
              "playout_cap": 1.0, "fast_sims": None}

    # Settings that loop.json holds only where they differ from BEFORE, so that a loop with the
    # defaults keeps the file a loop before them wrote.
    KEPT_WHEN_SET = ("root", "gumbel_k", "playout_cap", "fast_sims")

    @classmethod
    def continuing(cls, stored: dict | None, given: dict, **runtime) -> "LoopSettings":
        """The settings of a loop folder that holds ``stored`` (its ``fixed()``, None for a new
        loop): the stored ones, then the ``given`` ones (the options given on the command line), then
        ``runtime`` (the settings a continued loop may change, always taken as given). A given
        setting that differs from the stored one and may not change is refused, every one of them
        in one LoopError line."""
        names = {f.name for f in fields(cls)}
        values = {} if stored is None else {k: v for k, v in {**cls.BEFORE, **stored}.items() if k in names}
        settings = cls(**{**values, **given, **runtime})
        if stored is not None:
            settings.refuse_differences(stored, only=set(given))
        return settings

    def differences(self, stored: dict, only: set[str] | None = None) -> list[str]:
        """The settings that keep this loop from continuing one with ``stored`` settings."""
        mine, saved = {**self.BEFORE, **self.fixed()}, {**self.BEFORE, **stored}
        differs = []
        for key in sorted(set(mine) | set(saved)):
            if (only is not None and key not in only) or mine.get(key) == saved.get(key):
                continue
            if (key in self.MAY_GROW and isinstance(mine.get(key), int) and isinstance(saved.get(key), int)
                    and mine[key] >= saved[key]):
                continue
            differs.append(key)
        return differs

    def refuse_differences(self, stored: dict, only: set[str] | None = None) -> None:
        differs = self.differences(stored, only)
        if not differs:
            return
        saved, mine = {**self.BEFORE, **stored}, {**self.BEFORE, **self.fixed()}

        def option(key: str) -> str:
            return "--" + key.replace("_", "-")

        def shown(key: str, value) -> str:
            if key == "gate":
                return "a gate" if value else "--no-gate"
            if key == "global_pool":
                return "--global-pool" if value else "--no-global-pool"
            return f"{option(key)} {value!r}"

        held = ", ".join(shown(k, saved.get(k)) for k in differs)
        asked = ", ".join(shown(k, mine.get(k)) for k in differs)
        grow = [option(k) for k in differs if k in self.MAY_GROW]
        note = f" ({', '.join(grow)} may grow, not shrink)" if grow else ""
        raise LoopError(f"{str(self.out)!r} holds a loop with {held}, not {asked}{note}: leave "
                        f"{'that option' if len(differs) == 1 else 'those options'} out to continue it with its "
                        "own settings, or use another --out")

    def check(self) -> None:
        """Refuses a bad setting with a one-line LoopError."""
        with refusals_as(LoopError):
            self._check()

    def _check(self) -> None:
        check_choice("input-format", self.input_format, FORMATS)
        for name in ("generations", "games", "sims", "blocks", "channels", "steps", "batch_size", "window_min",
                     "window_max", "gate_games", "anchor_games"):
            check_whole(name.replace("_", "-"), getattr(self, name))
        # the self-play and arena stages take the same bound: refused here, before a generation starts
        if self.in_flight is not None:
            check_whole("in-flight", self.in_flight)
        if self.games_at_once > MAX_IN_FLIGHT:
            raise LoopError(f"--in-flight must be at most {MAX_IN_FLIGHT}, not {self.games_at_once}")
        for name in ("first_games", "first_steps"):
            if getattr(self, name) is not None:
                check_whole(name.replace("_", "-"), getattr(self, name))
        if self.window_max < self.window_min:
            raise LoopError("--window-max must be at least --window-min")
        for name in ("threads", "train_threads"):
            value = getattr(self, name)
            if value is not None:
                check_at_least(name.replace("_", "-"), value, 1)
                if value > MAX_IN_FLIGHT:
                    raise LoopError(f"--{name.replace('_', '-')} must be at most {MAX_IN_FLIGHT}, not {value}")
        check_choice("backend", self.backend, BACKENDS)
        check_choice("train-precision", self.train_precision, PRECISIONS)
        if self.backend != "ray":
            self.ray.check_unused()
            check_unset((("train-on-worker", self.train_on_worker, False), ("train-cpus", self.train_cpus, None)),
                        "--backend ray")
        if self.train_cpus is not None and not self.train_on_worker:
            raise LoopError("--train-cpus needs --train-on-worker")
        for name, value in (("workers", self.ray.workers), ("train-cpus", self.train_cpus)):
            if value is not None:
                check_whole(name, value)
        check_whole("cpus-per-worker", self.ray.cpus_per_worker)
        check_choice("first-play", self.first_play, FIRST_PLAY)
        check_choice("policy-head", self.policy_head, POLICY_HEADS)
        if not isinstance(self.global_pool, bool):
            raise LoopError(f"--global-pool must be on or off, not {self.global_pool!r}")
        check_choice("teacher-target", self.teacher_target, TEACHER_TARGETS)
        if self.teacher is not None:
            check_choice("teacher", self.teacher, SEARCH_FREE_SEATS)
            if self.backend != "local":
                raise LoopError("--teacher plays generation 1 on this machine: it needs --backend local")
        check_choice("precision", self.precision, ("float", "int8"))
        if self.precision == "int8" and not self.int8:
            raise LoopError("--precision int8 serves the generations' int8 networks: give --int8 too, so that "
                            "training exports them")
        check_choice("policy-target", self.policy_target, POLICY_TARGETS)
        check_choice("root", self.root, ROOTS)
        if self.root == "gumbel" and self.policy_target != "improved":
            raise LoopError("--root gumbel trains on the search's improved policy: give --policy-target improved "
                            "(its visits are spent by sequential halving, no policy to learn)")
        self.search.check()
        check_within("max-unreadable", self.max_unreadable, lambda v: 0 <= v <= 1, "from 0 to 1")
        if self.lr is not None:
            check_within("lr", self.lr, lambda v: 0 < v <= 10, "above 0 and at most 10")
        check_folder("out", self.out)

    def fixed(self) -> dict:
        """The settings a continued loop must share with the loop it continues (kept in loop.json)."""
        return {k: v for k, v in asdict(self).items()
                if k not in self.MAY_CHANGE and (k not in self.KEPT_WHEN_SET or v != self.BEFORE[k])}

    def games_of(self, generation: int) -> int:
        """Self-play games of a generation."""
        return self.first_games if generation == 1 and self.first_games is not None else self.games

    def steps_of(self, generation: int) -> int:
        """Training steps of a generation."""
        return self.first_steps if generation == 1 and self.first_steps is not None else self.steps

    def beside_cores(self, cores: int) -> int:
        """Of ``cores``, those set aside for the matches that run beside the next generation's
        stages: those --train-threads leaves, else a quarter (at least one); none on one core (the
        matches then run in turn with the other stages)."""
        if cores < 2:
            return 0
        if self.train_threads is not None and self.train_threads < cores:
            return cores - self.train_threads
        return max(1, round(cores / 4))

    @property
    def games_at_once(self) -> int:
        """--in-flight, or by default 16 games for each pipeline here (--threads, or the usable
        cores), 16 for each worker on Ray: self-play's, the gate's and the anchors'."""
        if self.in_flight is not None:
            return self.in_flight
        return RAY_IN_FLIGHT if self.backend == "ray" else native_in_flight(self.threads)

    @property
    def search(self) -> SearchSettings:
        return SearchSettings(sims_per_move=self.sims, first_play=self.first_play, root=self.root,
                              gumbel_k=self.gumbel_k, playout_cap=self.playout_cap, fast_sims=self.fast_sims)

    @property
    def arena_search(self) -> SearchSettings:
        return SearchSettings(sims_per_move=self.sims, exploration_fraction=ARENA_EXPLORATION_FRACTION,
                              first_play=self.first_play, root=self.root, gumbel_k=self.gumbel_k)
