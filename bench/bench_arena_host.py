"""An arena match between two residual checkpoints: networks served from one network thread
against the old way (each built on the main thread and evaluated on its own inference thread).

    taskset -c 10-14 python bench/bench_arena_host.py            # one cycle of 8 games, 32 simulations
    taskset -c 10-14 python bench/bench_arena_host.py --games 16 --sims 64 --repeats 3

PyTorch's CPU thread pool (GNU OpenMP) is kept per calling thread. The old way gave a match of
two networks three pools (the main thread's, from building them, and one per inference thread);
once their threads outnumber the CPUs the process may use, OpenMP stops spin-waiting between
layers. ``arena_play.play_games`` now builds both networks on one network thread and runs every
evaluation there: one pool.

Each variant plays the same games (same seeds, networks and settings, so the same moves and
evaluations) in a fresh process, alternating, ``--repeats`` times; the figures are the median and
the best wall time (on a machine shared with other work the best is the steadier one), and the
ratios are old / new (above 1: the hosted networks are faster). By default each
variant has its own default network threads (the old arena gave each network the usable CPUs
but one; it now takes self-play's, the usable CPUs but three); ``--network-threads T`` gives
both the same, to see the thread pools alone, and ``--hosted-threads T`` sets those of the
hosted variants only.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

CHILD = textwrap.dedent(r"""
    import json, sys, time
    variant, a, b, games, sims, in_flight, threads, net_threads = sys.argv[1:9]
    games, sims, in_flight = int(games), int(sims), int(in_flight)
    threads = int(threads) or None
    net_threads = int(net_threads) or None
    from tarnex_zero import arena, networks
    from tarnex_zero.arena import games as arena_play
    from tarnex_zero.play import FinishedGame, native
    from tarnex_zero.arena.players import ArenaPlayer
    from tarnex_zero.play import SearchSettings
    search = SearchSettings(sims_per_move=sims, exploration_fraction=0.0)
    schedule = [(i, arena.match_seats(i)) for i in range(games)]
    start = time.monotonic()
    if variant == "old":
        evaluators = [networks.make_evaluator("auto", checkpoint=p, threads=net_threads, log=lambda line: None)
                      for p in (a, b)]
        orders = [(i, seats, native.game_seed(0, i)) for i, seats in schedule]
        with native.NativeDriver(evaluators, search, in_flight=min(in_flight, games), threads=threads) as run:
            run.start(orders)
            done = 0
            while not run.done:
                item = run.next_result(0.1)
                if item is None:
                    continue
                if not isinstance(item, FinishedGame):
                    raise SystemExit(f"game {item.index} failed: {item.message} {run.error}")
                done += 1
            figures = run.figures()
    elif variant == "per-network":
        from tarnex_zero.base import default_network_threads
        evaluators = [networks.make_evaluator("auto", checkpoint=p, threads=net_threads or default_network_threads(),
                                              log=lambda line: None, host=True) for p in (a, b)]
        games_played = native.play_games(evaluators, [seats for _, seats in schedule], search, game_seed=0,
                                         threads=threads, in_flight=min(in_flight, games))
        done = len(games_played)
        figures = {}
    else:
        players = [ArenaPlayer("checkpoint", sims, a), ArenaPlayer("checkpoint", sims, b)]
        outcomes = []
        arena_play.play_games(players, schedule, on_outcome=outcomes.append, seed=0, search=search,
                              in_flight=in_flight, threads=threads, network_threads=net_threads)
        done = len(outcomes)
        figures = {}
    wall = time.monotonic() - start
    print(json.dumps({"variant": variant, "games": done, "wall": wall, **figures}))
""")


def run_child(variant: str, args, a: Path, b: Path) -> dict:
    net_threads = args.network_threads
    if variant != "old" and args.hosted_threads:
        net_threads = args.hosted_threads
    cmd = [sys.executable, "-c", CHILD, variant, str(a), str(b), str(args.games), str(args.sims),
           str(args.in_flight), str(args.threads or 0), str(net_threads or 0)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"{variant} failed ({proc.returncode}):\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--games", type=int, default=8)
    ap.add_argument("--sims", type=int, default=32)
    ap.add_argument("--in-flight", type=int, default=16)
    ap.add_argument("--threads", type=int, default=None, help="games searching at once (default: usable cores)")
    ap.add_argument("--network-threads", type=int, default=None,
                    help="PyTorch threads of the networks in both variants (default: each variant's own default, "
                         "the usable CPUs but one before, but three now)")
    ap.add_argument("--hosted-threads", type=int, default=None,
                    help="PyTorch threads of the hosted variants only (default: as --network-threads)")
    ap.add_argument("--blocks", type=int, default=2)
    ap.add_argument("--channels", type=int, default=32)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--per-network", action="store_true",
                    help="also a third variant: each network on a network thread of its own")
    args = ap.parse_args()

    from tarnex_zero import networks

    cpus = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="bench-arena-host-") as tmp:
        paths = []
        for seed in (1, 2):
            path = Path(tmp) / f"net{seed}.pt"
            networks.save_checkpoint(networks.make_evaluator("resnet", seed=seed, blocks=args.blocks,
                                                             channels=args.channels, threads=1), path)
            paths.append(path)
        walls: dict[str, list[float]] = {"old": [], "hosted": []}
        if args.per_network:
            walls["per-network"] = []
        for _ in range(args.repeats):
            for variant in walls:
                result = run_child(variant, args, *paths)
                walls[variant].append(result["wall"])
    from tarnex_zero.base.cpus import solo_network_threads
    from tarnex_zero.base import default_network_threads

    old_threads = args.network_threads or solo_network_threads()
    new_threads = args.hosted_threads or args.network_threads or default_network_threads()
    old, new = statistics.median(walls["old"]), statistics.median(walls["hosted"])
    print(f"arena match, resnet {args.blocks}x{args.channels} vs another, {args.games} games at {args.sims} "
          f"simulations, {args.in_flight} in flight, on {cpus} CPUs (load average {os.getloadavg()[0]:.1f}):")
    print(f"  old (built on the main thread, one inference thread each, {old_threads} network threads): median {old:.1f} s "
          f"({', '.join(f'{w:.1f}' for w in walls['old'])})")
    print(f"  hosted (one network thread for both, {new_threads} network threads):                 median {new:.1f} s "
          f"({', '.join(f'{w:.1f}' for w in walls['hosted'])})")
    if "per-network" in walls:
        per = statistics.median(walls["per-network"])
        print(f"  per-network (a network thread each, {new_threads} network threads each):       median {per:.1f} s "
              f"({', '.join(f'{w:.1f}' for w in walls['per-network'])})")
        print(f"  ratio old / per-network: {old / per:.2f}x median, "
              f"{min(walls['old']) / min(walls['per-network']):.2f}x best")
    print(f"  ratio old / hosted: {old / new:.2f}x median, {min(walls['old']) / min(walls['hosted']):.2f}x best")


if __name__ == "__main__":
    main()
