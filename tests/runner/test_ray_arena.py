"""The arena and the loop on a Ray cluster: the same games log and results as on this
machine, every game exactly once when a worker dies, a failing network in one line,
a bounded number of chunks in flight, and the training stage on a worker writing the
local stage's files.

One local Ray instance (3 CPUs) is started for the module; the runs connect to it with
--address, as they would to any existing cluster.
"""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("tarnex_zero.play.native")  # the arena's games with a network per seat

from runner_helpers import cli, start_cli  # noqa: E402

from ray_helpers import address, all_cpus_free, wait_for  # noqa: E402,F401 (address: the module's cluster)


def _log(path: Path) -> tuple[dict, list[dict]]:
    lines = path.read_text().splitlines()
    return json.loads(lines[0]), [json.loads(line) for line in lines[1:]]


def _games_once(path: Path, planned: int) -> dict[int, dict]:
    """The log's games by index, checking that each index is there exactly once."""
    _, games = _log(path)
    indices = [g["index"] for g in games]
    assert sorted(indices) == list(range(planned)), "every game exactly once"
    return {g["index"]: g for g in games}


def _without_seconds(result: dict) -> dict:
    return {k: v for k, v in result.items() if k != "seconds"}


MATCH = ("arena", "uniform", "greedy", "--sims", 2, "--games", 16, "--no-early-stop", "--seed", 3, "--no-progress")


def test_a_ray_match_logs_and_scores_the_games_a_local_match_does_and_resumes(address, tmp_path):
    local = cli(*MATCH, "--games-log", tmp_path / "local.jsonl", "--json", tmp_path / "local.json", "--threads", 2)
    assert local.returncode == 0, local.stderr
    on_ray = ("--backend", "ray", "--address", address, "--workers", 2, "--in-flight", 2)
    res = cli(*MATCH, *on_ray, "--games-log", tmp_path / "ray.jsonl", "--json", tmp_path / "ray.json")
    assert res.returncode == 0, res.stderr
    all_cpus_free(ray)
    # The uniform network and greedy play the same game for the same seed wherever it runs.
    assert _log(tmp_path / "ray.jsonl")[0] == _log(tmp_path / "local.jsonl")[0]
    assert _games_once(tmp_path / "ray.jsonl", 16) == _games_once(tmp_path / "local.jsonl", 16)
    expected = _without_seconds(json.loads((tmp_path / "local.json").read_text()))
    assert _without_seconds(json.loads((tmp_path / "ray.json").read_text())) == expected
    assert res.stdout.splitlines()[0] == local.stdout.splitlines()[0]

    # A match stopped after five games goes on from its log: the rest are played, once.
    header, games = _log(tmp_path / "ray.jsonl")
    kept = tmp_path / "stopped.jsonl"
    kept.write_text("".join(json.dumps(x) + "\n" for x in [header, *games[:5]]))
    res = cli(*MATCH, *on_ray, "--games-log", kept, "--json", tmp_path / "resumed.json")
    assert res.returncode == 0, res.stderr
    assert [g["index"] for g in _log(kept)[1][:5]] == [g["index"] for g in games[:5]]
    assert _games_once(kept, 16) == _games_once(tmp_path / "local.jsonl", 16)
    assert _without_seconds(json.loads((tmp_path / "resumed.json").read_text())) == expected
    all_cpus_free(ray)


def _arena_workers():
    return [a for a in ray.util.list_named_actors(all_namespaces=True) if a["name"].startswith("arena-")]


@pytest.mark.parametrize("kill", ["ray.kill", "SIGKILL"])
def test_a_worker_killed_mid_match_costs_no_game_and_plays_none_twice(address, tmp_path, kill):
    log = tmp_path / "games.jsonl"
    games = 48
    proc = start_cli("arena", "uniform", "random", "--sims", 4, "--games", games, "--no-early-stop", "--looks", 1,
                     "--games-log", log, "--json", tmp_path / "result.json", "--no-progress", "--backend", "ray",
                     "--address", address, "--workers", 2, "--in-flight", 2)
    try:
        # Both workers are up and games are coming back: worker 0 holds chunks in flight.
        wait_for(lambda: log.exists() and len(log.read_text().splitlines()) >= 3 and len(_arena_workers()) == 2)
        victim = next(a for a in _arena_workers() if a["name"].endswith("-worker-0"))
        handle = ray.get_actor(victim["name"], namespace=victim["namespace"])
        if kill == "ray.kill":
            ray.kill(handle)
        else:
            os.kill(ray.get(handle.ready.remote())["pid"], signal.SIGKILL)
        stdout, stderr = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, stdout + stderr
    assert len(_games_once(log, games)) == games
    result = json.loads((tmp_path / "result.json").read_text())
    assert result["games"] == games and result["cycles"] == games // 8
    assert re.search(r"Ray worker 0 \(\S+\) died: \w+; \d+ of its games are handed out again", stderr), stderr
    assert len(_log(log)[1]) == games  # nothing written twice
    all_cpus_free(ray)


def test_ctrl_c_keeps_the_finished_games_and_the_same_command_continues(address, tmp_path):
    log = tmp_path / "games.jsonl"
    args = ("arena", "uniform", "random", "--sims", 4, "--games", 48, "--no-early-stop", "--looks", 1,
            "--games-log", log, "--no-progress", "--backend", "ray", "--address", address, "--workers", 2,
            "--in-flight", 2)
    proc = start_cli(*args)
    try:
        wait_for(lambda: log.exists() and len(log.read_text().splitlines()) >= 3)
        before = {g["index"] for g in _log(log)[1]}
        os.killpg(proc.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole foreground group
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130 and re.search(r"stopped by Ctrl-C\b.*the same command continues", stderr), stderr
    kept = [g["index"] for g in _log(log)[1]]
    assert len(kept) == len(set(kept)) < 48 and before <= set(kept)
    told = re.search(r"(\d+) finished games? kept", stderr)
    assert told is None or int(told.group(1)) == len(kept)
    all_cpus_free(ray)
    res = cli(*args)
    assert res.returncode == 0, res.stderr
    assert [g["index"] for g in _log(log)[1]][:len(kept)] == kept  # kept as they were, the rest played once
    assert len(_games_once(log, 48)) == 48
    all_cpus_free(ray)


# The arena's own API in a child process, so that a hang is caught by the timeout; the
# network object travels to the workers by value (its class lives in __main__).
FAILING = textwrap.dedent(
    """
    import sys
    from tarnex_zero import arena
    from tarnex_zero.cluster import arena as cluster_arena
    from tarnex_zero.arena.games import ArenaFailed
    from tarnex_zero.arena.players import ArenaPlayer
    from tarnex_zero.networks import make_evaluator
    from tarnex_zero.play import SearchSettings
    from tarnex_zero.base import RayOptions

    address, failure, log = sys.argv[1:4]
    uniform = make_evaluator("uniform")

    def refuse():
        raise ImportError("no module named 'accelerator'")

    class FailingNetwork:
        name, checksum = "failing", "0" * 64
        batches = 0
        def evaluate(self, planes, player=None):
            self.batches += 1
            if self.batches > 1500:  # a few games finish first
                raise RuntimeError("the network exploded")
            return uniform.evaluate(planes, player)
        def __reduce__(self):
            return (refuse, ()) if failure == "cannot load" else (FailingNetwork, ())

    cluster_arena.make_player_evaluator = lambda player, threads=None: FailingNetwork()
    try:
        with cluster_arena.RayArena(RayOptions(address, workers=2), in_flight=2) as ray_arena:
            arena.run_match(ArenaPlayer("checkpoint", 2, "failing.pt"), ArenaPlayer("random"), games=64, looks=1,
                            log_path=log, search=SearchSettings(sims_per_move=2), play=ray_arena.play)
    except ArenaFailed as exc:
        print("ArenaFailed:", exc)
        sys.exit(1)
    print("no failure")
    """
)


@pytest.mark.parametrize("failure, message", [
    ("raises", r"^ArenaFailed: on Ray worker \d \(\S+\): a network failed: .*the network exploded$"),
    ("cannot load", r"^ArenaFailed: on Ray worker \d \(\S+\): player failing\.pt@2: .*no module named 'accelerator'$"),
])
def test_a_failing_network_fails_the_match_with_one_line(address, tmp_path, failure, message):
    log = tmp_path / "games.jsonl"
    res = subprocess.run([sys.executable, "-c", FAILING, address, failure, str(log)], capture_output=True, text=True,
                         timeout=180, cwd=tmp_path)
    assert res.returncode == 1, res.stdout + res.stderr
    assert len(res.stdout.strip().splitlines()) == 1 and re.search(message, res.stdout.strip()), res.stdout
    played = _log(log)[1]
    assert len({g["index"] for g in played}) == len(played) < 64
    assert (len(played) >= 1) if failure == "raises" else not played
    all_cpus_free(ray)


def test_a_worker_keeps_one_native_run_for_the_whole_match_and_plays_the_local_games():
    """Chunks handed to one worker, several at once and one after another, go to one native run,
    and their games are those the local arena plays with the same seed."""
    import threading

    from tarnex_zero.arena.games import play_games
    from tarnex_zero.arena.players import ArenaPlayer
    from tarnex_zero.cluster.arena import ArenaWorker
    from tarnex_zero.play import SearchSettings

    players = [ArenaPlayer("uniform", 4), ArenaPlayer("greedy"), ArenaPlayer("random")]
    games = [(i, [(0, 1, 0, 2), (1, 0, 2, 0), (2, 2, 1, 1), (0, 0, 0, 1)][i % 4]) for i in range(12)]
    search = SearchSettings(sims_per_move=4)
    local = []
    play_games(players, games, on_outcome=local.append, seed=7, search=search, threads=2, in_flight=4)

    worker = ArenaWorker(cpus=2, in_flight=4)
    uniform = {0: ("uniform", None)}
    answers = [None, None]

    def chunk(k, part):
        answers[k] = worker.play(part, players, uniform, 7, search)

    together = [threading.Thread(target=chunk, args=(k, games[4 * k:4 * k + 4])) for k in range(2)]
    for thread in together:
        thread.start()
    for thread in together:
        thread.join()
    later, error = worker.play(games[8:], players, uniform, 7, search)
    assert error is None and all(a[1] is None for a in answers)
    played = [o for a in answers for o in a[0]] + later
    assert sorted(played, key=lambda o: o.index) == sorted(local, key=lambda o: o.index)
    # The search-free games (2, 6, 10) make a part of their own: one run for them, one for the rest.
    assert worker.native_runs() == 2
    assert worker.stop() == []


class _Counted:
    """Stands in for ray.remote, ray.get and ray.kill: counts the chunk calls submitted and not
    yet fetched, from the actor handles' side (whatever the driver's own book-keeping says)."""

    def __init__(self, remote, get, kill):
        self._remote, self._get, self._kill = remote, get, kill
        self.out: set = set()
        self.peak = 0
        self.submitted = 0

    def remote(self, cls):
        counted, actor_class = self, self._remote(cls)

        class Method:
            def __init__(self, method):
                self.method = method

            def remote(self, *args):
                ref = self.method.remote(*args)
                counted.out.add(ref)
                counted.submitted += 1
                counted.peak = max(counted.peak, len(counted.out))
                return ref

        class Handle:
            def __init__(self, handle):
                self.handle = handle

            def __getattr__(self, name):
                method = getattr(self.handle, name)
                return Method(method) if name == "play" else method

        class Options:
            def __init__(self, options):
                self.options = options

            def remote(self, *args):
                return Handle(actor_class.options(**self.options).remote(*args))

        class ActorClass:
            def options(self, **options):
                return Options(options)

        return ActorClass()

    def get(self, ref, **kwargs):
        try:
            return self._get(ref, **kwargs)
        finally:
            self.out.discard(ref)

    def kill(self, handle, **kwargs):
        return self._kill(getattr(handle, "handle", handle), **kwargs)


def test_the_chunks_in_flight_stay_within_their_bound_through_many_games(address, tmp_path, monkeypatch):
    from tarnex_zero import arena
    from tarnex_zero.cluster import arena as cluster_arena
    from tarnex_zero.arena.players import ArenaPlayer
    from tarnex_zero.base import RayOptions

    counted = _Counted(ray.remote, ray.get, ray.kill)
    for name in ("remote", "get", "kill"):
        monkeypatch.setattr(ray, name, getattr(counted, name))
    games, workers = 160, 2
    bound = workers * cluster_arena.CHUNKS_PER_WORKER
    with cluster_arena.RayArena(RayOptions(address, workers=workers), in_flight=2) as ray_arena:
        result = arena.run_match(ArenaPlayer("random"), ArenaPlayer("random"), games=games, looks=2,
                                 early_stop=False, log_path=tmp_path / "games.jsonl", play=ray_arena.play)
    monkeypatch.undo()
    assert result.games == games and len(_games_once(tmp_path / "games.jsonl", games)) == games
    assert counted.submitted >= games  # one game a chunk (in_flight 2): many chunks went out...
    assert cluster_arena.CHUNKS_PER_WORKER <= counted.peak <= bound  # ...never more than the bound at once
    assert ray_arena.summary["peak_chunks_in_flight"] == counted.peak
    assert not counted.out  # every chunk was taken back
    all_cpus_free(ray)


TINY = ["--games", "2", "--sims", "2", "--blocks", "1", "--channels", "8", "--steps", "3", "--batch-size", "32",
        "--window-min", "200", "--gate-games", "8", "--anchor-games", "8", "--in-flight", "4", "--threads", "2",
        "--train-threads", "2", "--no-progress", "--no-gate", "--generations", "2"]


def _files(out: Path) -> set[str]:
    return {str(p.relative_to(out)) for p in out.rglob("*") if p.is_file() and "logs" not in p.parts
            and p.name != "loop.log"}


def _same_form(mine, theirs, path=""):
    """The same keys (recursively) and the same kinds of value."""
    if isinstance(theirs, dict):
        assert isinstance(mine, dict) and set(mine) == set(theirs), path
        for key in theirs:
            _same_form(mine[key], theirs[key], f"{path}.{key}")
    else:
        assert type(mine) is type(theirs) or {type(mine), type(theirs)} <= {int, float}, path


def test_a_loop_on_the_cluster_trains_on_a_worker_and_writes_what_a_local_loop_writes(address, tmp_path):
    torch = pytest.importorskip("torch")
    pytest.importorskip("tarnex_zero.training")
    res = cli("loop", "--out", "local", *TINY, cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    res = cli("loop", "--out", "ray", *TINY, "--backend", "ray", "--address", address, "--workers", 2,
              "--train-on-worker", cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    all_cpus_free(ray)
    local, on_ray = tmp_path / "local", tmp_path / "ray"
    assert _files(on_ray) == _files(local)
    text = (on_ray / "loop.log").read_text()
    assert "training on a Ray worker" in text and "arena: Ray cluster" in text and "train: 3 steps" in text
    for g in (1, 2):
        gen = f"gen-{g:04d}"
        # The trainer's files where the local stage writes them, from the same records: the same network.
        mine = torch.load(on_ray / gen / "train" / "checkpoint.pt", weights_only=True)
        theirs = torch.load(local / gen / "train" / "checkpoint.pt", weights_only=True)
        assert mine["checksum"] == theirs["checksum"]
        assert mine["training"]["settings"]["out"] == f"ray/{gen}/train"  # the driver's own (relative) path
        metrics = [json.loads(line) for line in (on_ray / gen / "train" / "metrics.jsonl").read_text().splitlines()]
        assert [m["step"] for m in metrics] == [m["step"] for m in map(
            json.loads, (local / gen / "train" / "metrics.jsonl").read_text().splitlines())]
        names = ["anchor-greedy", "anchor-uniform"] + (["gate"] if g == 2 else [])
        for name in names:  # generation 2's gate: two trained networks, each sent once to the workers
            result, expected = (json.loads((root / gen / f"{name}.json").read_text()) for root in (on_ray, local))
            _same_form(result, expected)
            assert result["games"] == expected["games"] and result["a"]["path"] == f"ray/{gen}/train/checkpoint.pt"
            _games_once(on_ray / gen / f"{name}.games.jsonl", result["games"])
    state = json.loads((on_ray / "loop.json").read_text())
    _same_form(state, json.loads((local / "loop.json").read_text()))
    assert state["generation"] == 3 and state["history"][1]["gate"]["games"] == 8


@pytest.mark.parametrize("args, message", [
    (["arena", "uniform", "greedy", "--workers", "2"], "--workers needs --backend ray"),
    (["arena", "uniform", "greedy", "--backend", "ray", "--address", "127.0.0.1:1"], "no Ray cluster answers there"),
    (["loop", "--train-on-worker"], "--train-on-worker needs --backend ray"),
    (["loop", "--backend", "ray", "--train-cpus", "2"], "--train-cpus needs --train-on-worker"),
])
def test_bad_cluster_settings_are_refused_with_one_line(tmp_path, args, message):
    where = ["--games-log", tmp_path / "games.jsonl"] if args[0] == "arena" else ["--out", tmp_path / "loop"]
    res = cli(*args, *where, "--no-progress", timeout=60)
    assert res.returncode == 2 and message in res.stderr, res.stderr
    assert len(res.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "games.jsonl").exists() and not (tmp_path / "loop" / "loop.json").exists()


STEPS = 100  # a few seconds of training: long enough to stop it after its first metrics line


@pytest.fixture(scope="module")
def eight_games(tmp_path_factory):
    """Records enough (8 games, all in the window) for STEPS steps of 16 positions without
    reusing a position more than 4 times."""
    out = tmp_path_factory.mktemp("records") / "records"
    res = cli("selfplay", "--games", 8, "--out", out, "--network", "uniform", "--sims-per-move", 2, "--no-progress")
    assert res.returncode == 0, res.stderr
    return out


def _checkpoint_step(path: Path) -> int:
    import torch

    return int(torch.load(path, weights_only=True)["training"]["step"])


def _metrics_steps(path: Path) -> list[int]:
    try:
        return [row["step"] for row in map(json.loads, path.read_text().splitlines()) if row["kind"] == "train"]
    except (OSError, ValueError):
        return []


def _when(predicate, action):
    """Runs action on a thread of its own once predicate() holds (within two minutes)."""
    import threading

    def watch():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not predicate():
            time.sleep(0.01)
        action()

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("stop", ["Ctrl-C on the driver", "the training worker killed"])
def test_training_on_a_worker_stops_or_dies_and_goes_on_from_its_last_step(address, tmp_path, eight_games, stop):
    """The loop's training stage itself, on the worker, stopped once it is under way."""
    pytest.importorskip("torch")
    pytest.importorskip("tarnex_zero.training")
    import threading

    from tarnex_zero import loop as loop_module
    from tarnex_zero.cli import build_parser
    from tarnex_zero.cli.loop import settings_from

    args = build_parser().parse_args(["loop", "--out", str(tmp_path / "loop"), "--blocks", "2", "--channels", "16",
                                      "--batch-size", "16", "--steps", str(STEPS), "--window-min", "5000", "--threads", "2",
                                      "--backend", "ray", "--address", address, "--train-on-worker"])
    lines: list[str] = []
    loop = loop_module.Loop(settings_from(args), log=lines.append)
    train = tmp_path / "train"
    under_way = lambda: len(_metrics_steps(train / "metrics.jsonl")) >= 2  # noqa: E731 (steps 1 and 20 logged)
    if stop == "Ctrl-C on the driver":
        watcher = _when(under_way, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
        with pytest.raises(KeyboardInterrupt):
            loop_module.default_train_stage(loop, [eight_games], train, None)
            watcher.join()  # (the training ended before the stop: the raises check fails)
        step = _checkpoint_step(train / "checkpoint.pt")
        assert 0 < step < STEPS  # the step in progress was finished and saved
        all_cpus_free(ray)
        loop_module.default_train_stage(loop, [eight_games], train, None)  # the same stage again goes on from there
        assert f"train: continuing {train} at step {step} of {STEPS}" in lines
    else:
        def kill():
            found = next(a for a in ray.util.list_named_actors(all_namespaces=True) if a["name"].startswith("train-"))
            ray.kill(ray.get_actor(found["name"], namespace=found["namespace"]))

        _when(under_way, kill)
        loop_module.default_train_stage(loop, [eight_games], train, None)
        assert "the training worker died: ActorDiedError" in lines
        assert any(line.startswith(f"train: continuing {train} at step ") for line in lines)  # the new worker
    assert _checkpoint_step(train / "checkpoint.pt") == STEPS
    # the first step and every 20 steps, none twice
    assert _metrics_steps(train / "metrics.jsonl") == [1, *range(20, STEPS + 1, 20)]
    assert (train / "checkpoint.onnx").is_file()
    all_cpus_free(ray)
