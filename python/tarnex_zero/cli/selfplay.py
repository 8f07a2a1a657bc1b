"""``tarnex-zero selfplay``: its options, and the run they describe."""
from __future__ import annotations

import os
import sys
from pathlib import Path

from ..base.cpus import usable_cpus
from ..base.errors import SettingsError
from ..base.exits import EXIT_FAILED, EXIT_OK, EXIT_USAGE, stopped_status
from ..base.files import check_output_file, write_json
from ..base.output import program
from ..base.ray_options import RayOptions
from ..base.signals import StopSignals
from ..cluster import run_selfplay_on_ray
from ..networks import available_networks
from ..play.native import SEARCH_FREE_SEATS
from ..play.settings import (ALPHAZERO_SIMS_PER_MOVE, DEFAULT_C_BASE, DEFAULT_C_INIT, DEFAULT_CACHE_MB,
                             DEFAULT_DIRICHLET_ALPHA, DEFAULT_EXPLORATION_FRACTION, DEFAULT_SIMS_PER_MOVE,
                             NATIVE_BATCH_WAIT_MS, NATIVE_GAMES_PER_PIPELINE, SearchSettings)
from ..selfplay import TRANSPORTS, RunFailed, RunSettings, run_selfplay
from . import options as O

__all__ = ["add_parser", "run", "settings_from"]


def add_parser(commands) -> None:
    sp = O.command(
        commands, "selfplay",
        help="play self-play games and write one training record per game",
        description=(
            "Plays self-play games with many games in flight feeding one batched network and writes one "
            "compressed record per finished game (OUT/game-NNNNNN.npz). Running again with the same --out "
            "plays only the games still missing; Ctrl-C keeps every finished record. The module's per-game "
            "progress bars and summary lines go to OUT/logs/."
        ),
    )
    runs = sp.add_argument_group("the run")
    runs.add_argument("--games", type=int, default=8, help="number of games OUT should hold at the end")
    runs.add_argument("--out", type=O.folder, default=Path("runs/selfplay"), help="output folder for the records")
    runs.add_argument("--allow-mixed", action="store_true",
                     help="add to an OUT whose records were made with other search settings or another network "
                          "(refused otherwise, naming the difference)")
    O.in_flight(runs, None, f"games played at once (default: {NATIVE_GAMES_PER_PIPELINE} per pipeline for the native "
                            "transport on this machine, 8 otherwise; worker processes with --transport mp)")
    runs.add_argument("--transport", choices=TRANSPORTS, default="native",
                     help="native: the search on C++ threads without the interpreter lock, evaluations written "
                          "straight into the batch transport; inproc: the self-play module's games as threads of "
                          "this process with the compiled transport; mp: the module in worker processes with a "
                          "multiprocessing Queue and Pipes")
    O.game_threads(runs, "native: pipelines, each a C++ thread that runs its share of the games and batches their "
                        "evaluations (default: the usable cores, as taskset or a batch scheduler set them)")
    runs.add_argument("--game-seed", type=int, default=None, metavar="S",
                     help="native: seed every game's random generator from S and its index, so that the same "
                          "seed, network, settings, --threads and --in-flight give the same records (--seed seeds "
                          "the network's weights)")
    runs.add_argument("--cache-mb", type=O.number, default=DEFAULT_CACHE_MB, metavar="MB",
                     help="evaluation cache in MiB, shared by every game: replies keyed by the exact input planes "
                          "(1,884 bytes each; the default holds about 142,000 positions, every position of dozens "
                          "of games at 64 simulations per move); identical requests of one batch go to the "
                          "network once; 0 turns it off")
    runs.add_argument("--no-pin-games", action="store_true",
                     help="let the game threads of the inproc transport runs on any core (by default they share "
                          "one core: they take turns holding the interpreter lock, and a hand-over on one core "
                          "is several times cheaper; the network keeps every core)")
    O.no_progress(runs, O.NO_PROGRESS_BAR)
    O.summary_json(runs)

    O.ray_cluster(sp, O.RayHelp(
        title="a Ray cluster (pip install \".[ray]\")",
        backend="local: play on this machine; ray: play on Ray workers (each with its own batched network on its "
                "CPUs) while this process writes the records",
        address="the Ray cluster to use (auto, HOST:PORT or ray://HOST:PORT); default: start Ray on this machine "
                "for the run",
        workers="Ray workers (default: the cluster's CPUs divided by --cpus-per-worker)",
        cpus_per_worker="CPUs each Ray worker takes for its games and its network; --in-flight counts games per "
                        "worker"))

    net = sp.add_argument_group("the network")
    net.add_argument("--teacher", choices=SEARCH_FREE_SEATS, default=None,
                     help="play every seat with this search-free player instead of the network (native "
                          "transport): its records hold its chosen cells as one-hot policy targets, for a "
                          "network's first training")
    net.add_argument("--network", choices=available_networks(), default="auto",
                     help="auto: the checkpoint's ONNX file when it has one beside it and ONNX Runtime is "
                          "installed, else the residual network when PyTorch is installed; without --checkpoint "
                          "the package's own trained network (default); uniform: zero logits and equal values "
                          "(NumPy only); resnet: the residual network (PyTorch; randomly initialised without "
                          "--checkpoint); onnx: the checkpoint's .onnx file on ONNX Runtime (no PyTorch needed)")
    net.add_argument("--checkpoint", default=None,
                     help="the network's file: a checkpoint, an .onnx file, or default (the package's own "
                          "network)")
    O.precision(net)
    O.device(net, "PyTorch device for the residual network, e.g. cuda")
    O.seed(net, None, "seed of a randomly initialised network (default: a random one, kept in the records so that "
                      "running the same command again continues with the same network)")
    net.add_argument("--network-threads", type=int, default=None, metavar="T",
                     help="PyTorch threads of the network (default: the CPUs this process may use, as taskset or a "
                          "batch scheduler set them, but three, at most 8); more than the usable CPUs is slower")
    O.batch_size(net, None, "largest batch the network evaluates at once (default: a native pipeline's games; 8 "
                            "for the other transports)")
    net.add_argument("--batch-wait-ms", type=O.number, default=None, metavar="MS",
                     help="after the first waiting request, wait at most this long for more before running "
                          "the batch (a batch also goes as soon as every running game is waiting); default 0.05 for "
                          "native games, whose requests come close together, and 1.0 for the others")

    search = sp.add_argument_group(
        "the search (defaults: the standard AlphaZero settings, except --sims-per-move)")
    search.add_argument("--sims-per-move", "--sims", type=int, default=DEFAULT_SIMS_PER_MOVE, metavar="S",
                        help=f"simulations (network evaluations) per move. AlphaZero uses "
                             f"{ALPHAZERO_SIMS_PER_MOVE}; a game here has 250 to 356 moves, so "
                             f"{ALPHAZERO_SIMS_PER_MOVE} means about a quarter of a million evaluations per game. "
                             f"{DEFAULT_SIMS_PER_MOVE} keeps a four-game demo to a minute or two on a two-core "
                             f"CPU (800 would take about 12 times as long); raise it for stronger data")
    O.sample_moves(search, "moves 1 .. M-1 of a game are sampled in proportion to the visit counts (exploration "
                           "in the opening); from move M on the most visited move is played")
    search.add_argument("--c-base", type=float, default=DEFAULT_C_BASE,
                        help="exploration schedule: the exploration weight grows with log((1 + N + c_base) / c_base) "
                             "for a node visited N times")
    search.add_argument("--c-init", type=float, default=DEFAULT_C_INIT,
                        help="exploration weight of the prior against the value when a node is young")
    search.add_argument("--dirichlet-alpha", type=float, default=DEFAULT_DIRICHLET_ALPHA,
                        help="concentration of the Dirichlet noise mixed into the root priors (smaller: spikier)")
    search.add_argument("--exploration-fraction", type=float, default=DEFAULT_EXPLORATION_FRACTION,
                        help="share of the root prior replaced by the Dirichlet noise (0 to 1)")
    O.first_play(search)
    O.root(search)
    O.playout_cap(search)
    sp.set_defaults(handler=run)


def settings_from(args) -> RunSettings:
    native = args.transport == "native" and args.backend == "local"
    in_flight = args.in_flight
    if in_flight is None:
        in_flight = NATIVE_GAMES_PER_PIPELINE * (args.threads or usable_cpus()) if native else 8
    return RunSettings(
        games=args.games,
        out=args.out,
        in_flight=in_flight,
        batch_size=args.batch_size if args.batch_size is not None else in_flight if native else 8,
        batch_wait_ms=(args.batch_wait_ms if args.batch_wait_ms is not None
                       else NATIVE_BATCH_WAIT_MS if args.transport == "native" else 1.0),
        transport=args.transport,
        network=args.network,
        checkpoint=args.checkpoint,
        device=args.device,
        seed=args.seed,
        progress=not args.no_progress,
        pin_games=not args.no_pin_games,
        threads=args.threads,
        game_seed=args.game_seed,
        cache_mb=args.cache_mb,
        backend=args.backend,
        ray=RayOptions(args.address, args.workers, args.cpus_per_worker),
        network_threads=args.network_threads,
        allow_mixed=args.allow_mixed,
        teacher=args.teacher,
        precision=args.precision,
        search=SearchSettings(
            sims_per_move=args.sims_per_move,
            sample_moves=args.sample_moves,
            c_base=args.c_base,
            c_init=args.c_init,
            dirichlet_alpha=args.dirichlet_alpha,
            exploration_fraction=args.exploration_fraction,
            first_play=args.first_play,
            root=args.root,
            gumbel_k=args.gumbel_k,
            playout_cap=args.playout_cap,
            fast_sims=args.fast_sims,
        ),
    )


def run(args) -> int:
    # Kept until the process exits: a signal while the summary is printed still ends the
    # command with its status, a second one at once.
    stop = StopSignals().install()
    status = _run_selfplay(args, stop)
    if stop.signum is not None:
        # Stopped by a signal: leave without the interpreter's shutdown, which puts the default
        # handlers back, so that another Ctrl-C in that moment cannot turn the status into a
        # death by signal. Everything of the run is on disk and the summary is printed.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(status)
    return status


def _run_selfplay(args, stop) -> int:
    settings = settings_from(args)
    try:
        check_output_file(args.summary_json, "--summary-json")
        play = run_selfplay_on_ray if settings.backend == "ray" else run_selfplay
        summary = play(settings, stop=stop)
    except SettingsError as exc:
        print(f"{program()}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except RunFailed as exc:
        _report(exc.summary, args.summary_json)
        print(f"{program()}: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    written = _report(summary, args.summary_json)
    if summary.interrupted:
        return summary.exit_status
    if stop.signum is not None:  # after the games, while the summary was written
        return stopped_status(stop.signum)
    return EXIT_OK if summary.complete and written else EXIT_FAILED


def _report(summary, json_path: Path | None) -> bool:
    """Prints the summary and writes it to json_path; False when that file could not be written."""
    for line in summary.lines():
        print(line, flush=True)
    if json_path is not None:
        try:
            write_json(json_path, summary.as_dict())
        except OSError as exc:
            print(f"{program()}: error: the summary could not be written to {str(json_path)!r}: "
                  f"{exc.strerror or exc}", file=sys.stderr)
            return False
    return True


