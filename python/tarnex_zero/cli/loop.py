"""The ``loop`` subcommand of ``tarnex-zero``."""
from __future__ import annotations

import signal
import sys
from pathlib import Path

from ..arena.games import ArenaFailed
from ..arena.match import ArenaError
from ..base.errors import WriteFailed
from ..base.exits import EXIT_FAILED, EXIT_OK, EXIT_USAGE, stopped_status
from ..base.output import program
from ..base.ray_options import RayOptions
from ..base.signals import StopSignals, signal_name
from ..loop import Loop, LoopError, LoopSettings, LoopStopped, StageFailed, read_state
from ..play.native import SEARCH_FREE_SEATS
from ..training import TEACHER_TARGETS
from . import options as O


def add_parser(commands) -> None:
    d = LoopSettings(out=Path("runs/loop"))
    lp = O.command(
        commands, "loop",
        help="generations of self-play, training, an arena gate and fixed anchors",
        description=(
            "Each generation: self-play games of the best network, training a candidate on the window of the "
            "newest positions, an arena gate against the best (promoted when its share's 95% interval lies "
            "above 0.25, or always with --no-gate), and matches against two fixed anchors (greedy, and the "
            "uniform network at the same simulations). One folder per generation under --out; OUT/loop.json "
            "holds the state, OUT/strength.png the strength over generations. Stopped at any point, the same "
            "command continues; a larger --generations goes on further. On a folder that holds a loop its own "
            "settings are the defaults (the values below are those of a new loop): an option given that differs "
            "is refused, except --generations, a larger --games, --steps or --window-max, and how the loop runs "
            "(--in-flight, --threads, --train-threads, --no-progress, the Ray options)."
        ),
    )
    lp.add_argument("--out", type=Path, default=d.out, help="the loop's folder")
    lp.add_argument("--generations", type=int, default=d.generations, help="generations to reach")
    lp.add_argument("--games", type=int, default=d.games, help="self-play games per generation")
    lp.add_argument("--first-games", type=int, default=None, metavar="N",
                    help="self-play games of generation 1, which the uniform network plays at a fraction of a "
                         "network game's cost (default: --games)")
    lp.add_argument("--teacher", choices=SEARCH_FREE_SEATS, default=None,
                    help="a search-free player that plays generation 1's games instead of the uniform network: the "
                         "first network learns its moves and the outcomes of its games")
    lp.add_argument("--teacher-target", choices=TEACHER_TARGETS, default=d.teacher_target,
                    help="what training takes from a teacher's move: its chosen cell, or the cells of the piece it "
                         "is laying not yet picked, alike")
    O.sims(lp, d.sims, "simulations per move in self-play and in the arena")
    O.network_shape(lp, blocks=d.blocks, channels=d.channels, blocks_help="residual blocks of the network",
                    channels_help="channels of the network")
    O.input_format(lp, d.input_format, "what the first network sees (later ones keep it): 1, the five planes; "
                   "2, also the piece in progress, every player's corners and pieces left and the cells the "
                   "mover may not cover")
    O.network_levers(lp, policy_head=d.policy_head, global_pool=d.global_pool)
    lp.add_argument("--steps", type=int, default=d.steps,
                    help="training steps per generation (fewer when the window would be reused more than 4 times)")
    lp.add_argument("--first-steps", type=int, default=None, metavar="N",
                    help="training steps of generation 1, whose network starts from scratch (default: --steps)")
    O.batch_size(lp, d.batch_size, "training batch")
    O.window(lp, low=d.window_min, high=d.window_max,
             low_help="positions the training window holds in full before it grows more slowly",
             high_help="largest training window in positions")
    O.learning_rate(lp, "learning rate (default: the trainer's)")
    O.max_unreadable(lp, d.max_unreadable)
    O.policy_target(lp, d.policy_target)
    O.first_play(lp)
    O.root(lp)
    O.playout_cap(lp)
    lp.add_argument("--int8", action="store_true",
                    help="each generation's training also exports its int8 network (train --int8)")
    O.precision(lp, "float: self-play and the arena serve the networks as trained; int8: their int8 exports "
                    "(needs --int8; a generation whose int8 network missed its bounds plays as float)")
    lp.add_argument("--no-gate", action="store_true", help="promote every candidate")
    lp.add_argument("--gate-games", type=int, default=d.gate_games, help="games of the gate match at most")
    lp.add_argument("--anchor-games", type=int, default=d.anchor_games, help="games of each anchor match at most")
    O.in_flight(lp, d.in_flight, O.IN_FLIGHT_BY_PIPELINE)
    O.game_threads(lp, "pipelines of self-play and the arena's matches, each keeping a core busy with its "
                       "16 games (default: cores)")
    lp.add_argument("--train-threads", type=int, default=None, metavar="T",
                    help="PyTorch threads of training; the cores it leaves play the anchors beside it (default: "
                         "the cores, but a quarter set aside for those matches)")
    lp.add_argument("--train-bfloat16", action="store_true",
                    help="training's steps in bfloat16 (train --bfloat16), for processors with bfloat16 "
                         "instructions")
    O.seed(lp, d.seed, "seed of the networks, the games and the batches")
    O.no_progress(lp)
    ray = O.ray_cluster(lp, O.RayHelp(
        title="self-play and the arena on a Ray cluster (pip install \".[ray]\"); training too with --train-on-worker",
        backend="where self-play and the arena's games run", workers="Ray workers (default: CPUs / C)",
        cpus_per_worker="CPUs of each Ray worker"))
    ray.add_argument("--train-on-worker", action="store_true",
                     help="train in a Ray actor too; the loop folder must then be on a file system that every "
                          "machine of the cluster sees at the same path")
    ray.add_argument("--train-cpus", type=int, default=None, metavar="C",
                     help="CPUs of the training actor (default: those of the cluster's largest machine)")
    for action in lp._actions:  # a default shown in the help, told apart from the same value given
        if action.dest in _STORED and action.default is not None and action.dest != "no_gate":
            action.default = _Default(action.default)
    lp.set_defaults(handler=run)


class _Default:
    """An option's default, as the parser leaves it when the option is not given: a continued loop
    takes its folder's setting instead. Its text is the default's, for the help."""

    def __init__(self, value):
        self.value = value

    def __str__(self) -> str:
        return str(self.value)


# The options of the settings a loop folder keeps (LoopSettings.fixed()), by their parser names.
_STORED = ("generations", "games", "first_games", "teacher", "teacher_target", "sims", "blocks", "channels",
           "input_format", "policy_head", "global_pool", "steps",
           "first_steps", "batch_size", "window_min", "window_max", "lr", "policy_target", "first_play", "root",
           "gumbel_k", "playout_cap", "fast_sims", "no_gate",
           "gate_games", "anchor_games", "seed")


def _stopping_signal(stop: KeyboardInterrupt) -> int:
    """The signal behind a stop: the one a stage or the handler named, here or in the exception
    that a stage's stop came from (an arena match re-raises its own), else Ctrl-C's."""
    seen: BaseException | None = stop
    while seen is not None:
        signum = getattr(seen, "signum", None)
        if signum is not None:
            return int(signum)
        seen = seen.__cause__ or seen.__context__
    return int(signal.SIGINT)


def settings_from(args) -> LoopSettings:
    """The loop's settings: those given on the command line, and for the others the folder's own when
    it holds a loop (its defaults otherwise); a given one that differs from the folder's is refused
    (LoopError naming every such option) unless a continued loop may change it."""
    given = {}
    for name in _STORED:
        value = getattr(args, name)
        if isinstance(value, _Default) or value is None or (name == "no_gate" and value is False):
            continue
        given["gate" if name == "no_gate" else name] = not value if name == "no_gate" else value
    # a Gumbel root trains on the improved policy unless told otherwise
    if given.get("root") == "gumbel" and "policy_target" not in given:
        given["policy_target"] = "improved"
    # --generations may always change; a default one is the default, not the folder's
    given.setdefault("generations", _value(args.generations))
    runtime = dict(out=args.out, in_flight=args.in_flight, threads=args.threads, train_threads=args.train_threads,
                   train_precision="bfloat16" if args.train_bfloat16 else "float32", progress=not args.no_progress,
                   backend=args.backend, ray=RayOptions(args.address, args.workers, args.cpus_per_worker),
                   train_on_worker=args.train_on_worker, train_cpus=args.train_cpus, int8=args.int8,
                   precision=args.precision, max_unreadable=args.max_unreadable)
    stored = None
    if Path(args.out).is_dir():
        state = read_state(args.out)
        stored = state.settings if state is not None else None
    if stored is None:  # a new loop: the defaults
        given = {name: _value(getattr(args, name)) for name in _STORED if name != "no_gate"} | given
        given.setdefault("gate", True)
    return LoopSettings.continuing(stored, given, **runtime)


def _value(value):
    return value.value if isinstance(value, _Default) else value


def run(args) -> int:
    prog = program()
    try:
        loop = Loop(settings_from(args))
    except LoopError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    # SIGTERM or SIGHUP outside a stage's own handlers (between stages, in an arena match): handled
    # like Ctrl-C. Self-play and training put their own handlers in place while they run and these
    # back after.
    stop = StopSignals((signal.SIGTERM, signal.SIGHUP), raise_as=LoopStopped).install()
    try:
        state = loop.run()
    except (LoopError, ArenaError) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except (StageFailed, WriteFailed) as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    except ArenaFailed as exc:
        print(f"{prog}: error: the arena failed: {exc}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt as exc:
        signum = _stopping_signal(exc)
        print(f"{prog}: stopped by {signal_name(signum)}; the same command continues", file=sys.stderr)
        return stopped_status(signum)
    finally:
        stop.uninstall()
    done = state.generation - 1
    best = "uniform" if state.best == 0 else f"generation {state.best}"
    print(f"loop: {done} generations in {args.out}, best network: {best}")
    if state.history:
        last = state.history[-1]
        for name in ("uniform", "greedy"):
            a = last["anchors"][name]
            print(f"  generation {last['generation']} vs {name}: share {a['share']:.3f}, 95% interval "
                  f"[{a['interval'][0]:.3f}, {a['interval'][1]:.3f}] over {a['games']} games")
    return EXIT_OK
