"""Self-play on a Ray cluster: records as a local run writes them, and no record lost,
doubled or half-written when a worker dies, the network fails or the driver is stopped.

One local Ray instance (3 CPUs) is started for the module; the runs connect to it with
--address, as they would to any existing cluster. The Ctrl-C test starts its own, as the
plain local command does.
"""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

ray = pytest.importorskip("ray")

from runner_helpers import FAST, check_record, cli, only_complete_records, record_files, start_cli, summary  # noqa: E402
from tarnex_zero import records  # noqa: E402

from ray_helpers import address, all_cpus_free, wait_for  # noqa: E402,F401 (address: the module's cluster)


def _log_text(out: Path) -> str:
    logs = sorted((out / "logs").glob("selfplay-*.log")) if (out / "logs").is_dir() else []
    return "".join(path.read_text(errors="replace") for path in logs)


def test_a_ray_run_writes_the_records_a_local_run_writes(address, tmp_path):
    out, local = tmp_path / "ray", tmp_path / "local"
    seeded = ("--games", 5, "--game-seed", 11, *FAST)
    res = cli("selfplay", "--backend", "ray", "--address", address, "--workers", 2, "--in-flight", 2, "--out", out,
              "--summary-json", tmp_path / "ray.json", *seeded)
    assert res.returncode == 0, res.stdout + res.stderr
    assert only_complete_records(out) == set(range(5))  # every record replays legally in tarnex
    s = summary(tmp_path / "ray.json")
    assert s["complete"] and s["finished"] == 5 and s["backend"] == "ray"
    assert s["cluster"]["workers"] == 2 and s["cluster"]["workers_died"] == s["cluster"]["games_redone"] == 0
    assert s["moves"] == sum(len(records.read_record(p).history) for p in record_files(out))
    assert s["evaluations"] > s["moves"]
    assert "Ray: 2 workers of 1 CPU, 0 died, 0 games redone" in res.stdout
    assert "Game finished" not in res.stdout + res.stderr  # the module's lines stay off the terminal
    all_cpus_free(ray)

    # The same seeded games played locally: the same records, array for array.
    res = cli("selfplay", "--out", local, *seeded)
    assert res.returncode == 0, res.stdout + res.stderr
    for index in range(5):
        mine = records.read_record(records.record_path(out, index))
        theirs = records.read_record(records.record_path(local, index))
        for key in ("history", "policies", "payoff", "scores"):
            assert np.array_equal(getattr(mine, key), getattr(theirs, key)), (index, key)
        assert set(theirs.metadata) <= set(mine.metadata) and mine.metadata["game_index"] == index
        for key in ("settings", "network", "module_version", "format_version", "moves"):
            assert mine.metadata[key] == theirs.metadata[key], key

    before = {p.name: p.stat().st_mtime_ns for p in record_files(out)}
    res = cli("selfplay", "--backend", "ray", "--address", address, "--out", out, *seeded)
    assert res.returncode == 0 and "all 5 games are already in" in res.stderr
    assert {p.name: p.stat().st_mtime_ns for p in record_files(out)} == before


@pytest.mark.parametrize("kill", ["ray.kill", "SIGKILL"])
def test_a_worker_killed_mid_run_costs_no_record(address, tmp_path, kill):
    out = tmp_path / "run"
    games = 40
    proc = start_cli("selfplay", "--backend", "ray", "--address", address, "--workers", 2, "--in-flight", 4,
                     "--games", games, "--out", out, "--summary-json", tmp_path / "s.json", *FAST,
                     "--sims-per-move", 8)
    try:
        def worker_0_busy():  # it is ready and the first game is written: it holds chunks in flight
            text = _log_text(out)
            return re.search(r"\] game \d+: ", text) and re.search(r"Ray worker 0 \((\S+)\) ready on \S+:(\d+)", text)

        match = wait_for(worker_0_busy)
        if kill == "ray.kill":
            ray.kill(ray.get_actor(match.group(1), namespace="tarnex-zero"))
        else:
            os.kill(int(match.group(2)), signal.SIGKILL)
        stdout, stderr = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, stdout + stderr
    s = summary(tmp_path / "s.json")
    assert s["complete"] and s["cluster"]["workers_died"] == 1 and s["cluster"]["games_redone"] >= 1
    assert only_complete_records(out) == set(range(games))
    for path in record_files(out):
        rec = check_record(path)
        assert rec.metadata["game_index"] == int(path.stem.split("-")[1])
    written = re.findall(r"\] game (\d+): \d+ moves", _log_text(out))
    assert sorted(map(int, written)) == list(range(games))  # each index written exactly once
    assert not list(out.glob(".game-*"))
    assert "1 died" in stdout
    all_cpus_free(ray)


# The runner's own API in a child process, so that a hang is caught by the timeout; the
# network object travels to the workers by value (its class lives in __main__).
FAILING = textwrap.dedent(
    """
    import sys
    import numpy as np
    from tarnex_zero.networks import make_evaluator
    from tarnex_zero.cluster import run_selfplay_on_ray
    from tarnex_zero.selfplay import RunFailed
    from tarnex_zero.play import SearchSettings
    from tarnex_zero.selfplay import RunSettings
    from tarnex_zero.base import RayOptions

    address, transport, failure, out = sys.argv[1:5]
    uniform = make_evaluator("uniform")

    def refuse():
        raise ImportError("no module named 'accelerator'")

    class FailingNetwork:
        name, checksum = "failing", "0" * 64
        batches = 0
        def evaluate(self, planes):
            self.batches += 1
            if self.batches > 4000:  # a few games finish first
                if failure == "NaN":
                    return np.zeros((len(planes), 400), np.float32), np.full((len(planes), 4), np.nan, np.float32)
                raise RuntimeError("the network exploded")
            return uniform.evaluate(planes)
        def __reduce__(self):
            return (refuse, ()) if failure == "cannot load" else (FailingNetwork, ())

    settings = RunSettings(games=40, in_flight=3, out=out, progress=False, backend="ray",
                           ray=RayOptions(address, workers=2), transport=transport,
                           search=SearchSettings(sims_per_move=4))
    try:
        run_selfplay_on_ray(settings, evaluator=FailingNetwork(), redirect_output=False)
    except RunFailed as exc:
        print("RunFailed:", exc)
        sys.exit(1)
    print("no failure")
    """
)


EXPLODED = r"RunFailed: on Ray worker \d \(\S+\): the inference server failed: RuntimeError: the network exploded$"


@pytest.mark.parametrize("transport, failure, message", [
    ("native", "raises", EXPLODED),
    ("inproc", "raises", EXPLODED),
    ("native", "NaN", r"RunFailed: on Ray worker \d \(\S+\): the inference server failed: ValueError: the network "
                      r"failing 000000000000 answered NaN among its values \(row 0 of a batch of \d+\)$"),
    ("native", "cannot load", r"RunFailed: Ray worker \d could not start: .*no module named 'accelerator'$"),
])
def test_a_failing_network_fails_the_run_with_one_line(address, tmp_path, transport, failure, message):
    out = tmp_path / "run"
    res = subprocess.run([sys.executable, "-c", FAILING, address, transport, failure, str(out)], capture_output=True,
                         text=True, timeout=180)
    assert res.returncode == 1, res.stdout + res.stderr
    assert re.search(message, res.stdout.strip(), re.MULTILINE), res.stdout
    assert len(res.stdout.strip().splitlines()) == 1
    done = only_complete_records(out)
    assert (1 <= len(done) < 40) if failure != "cannot load" else not done
    assert " died: " not in _log_text(out)  # failed, not taken for a dead worker and retried
    all_cpus_free(ray)


def _session_processes(sid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == sid:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def test_ctrl_c_stops_the_workers_and_keeps_every_finished_record(address, tmp_path):
    out = tmp_path / "run"
    args = ("selfplay", "--backend", "ray", "--workers", 2, "--in-flight", 3, "--games", 30, "--out", out, *FAST,
            "--sims-per-move", 8)
    proc = start_cli(*args)
    try:
        wait_for(lambda: len(record_files(out)) >= 2, timeout=180)
        os.killpg(proc.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole foreground group
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, stdout + stderr
    assert "stopped by Ctrl-C" in stdout
    kept = only_complete_records(out)
    assert 2 <= len(kept) < 30
    assert not list(out.glob(".game-*"))
    wait_for(lambda: not _session_processes(proc.pid), timeout=30)  # workers and the local Ray are gone

    res = cli(*args, "--address", address, timeout=240)  # the same command continues (here on the shared cluster)
    assert res.returncode == 0, res.stdout + res.stderr
    assert only_complete_records(out) == set(range(30))


@pytest.mark.parametrize("args, message", [
    (["--workers", "2"], "--workers needs --backend ray"),
    (["--backend", "ray", "--transport", "mp"], "use another --transport than mp"),
    (["--backend", "ray", "--workers", "0"], "--workers must be between 1 and"),
    (["--backend", "ray", "--address", "127.0.0.1:1"], "no Ray cluster answers there"),
])
def test_bad_cluster_settings_are_refused_with_one_line(tmp_path, args, message):
    res = cli("selfplay", "--games", 1, "--out", tmp_path / "run", *FAST, *args, timeout=60)
    assert res.returncode == 2 and message in res.stderr, res.stderr
    assert not record_files(tmp_path / "run")


def test_the_loops_self_play_stage_runs_on_the_cluster(address, tmp_path):
    """The loop's own self-play stage with the loop's Ray flags, on a trained network (a
    generation after the first); the whole loop is tested in test_loop.py."""
    pytest.importorskip("torch")
    from tarnex_zero import loop as loop_module
    from tarnex_zero.cli import build_parser
    from tarnex_zero.cli.loop import settings_from
    from tarnex_zero.networks import make_evaluator, save_checkpoint

    out = tmp_path / "loop"
    args = build_parser().parse_args(["loop", "--out", str(out), "--games", "3", "--sims", "2", "--in-flight", "2",
                                      "--backend", "ray", "--address", address, "--workers", "2"])
    settings = settings_from(args)
    assert (settings.backend, settings.ray.address, settings.ray.workers) == ("ray", address, 2)
    assert "backend" not in settings.fixed()  # a continued loop may move to or from the cluster
    best = tmp_path / "best.pt"
    save_checkpoint(make_evaluator("resnet", seed=3, blocks=1, channels=8, threads=1), best)
    lines = []
    folder = out / "gen-0002" / "records"
    loop_module.default_selfplay_stage(loop_module.Loop(settings, log=lines.append), folder, best)
    assert only_complete_records(folder) == {0, 1, 2}
    meta = records.read_record(folder / "game-000000.npz").metadata
    assert meta["runner"]["backend"] == "ray" and meta["network"]["name"] == "resnet"
    assert any("games to play" in line for line in lines)  # the run's lines reach the loop's log
    assert "Ray: 2 workers of 1 CPU, 0 died" in _log_text(folder)
    all_cpus_free(ray)
