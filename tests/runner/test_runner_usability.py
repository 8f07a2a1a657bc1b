"""What a new user meets: folders that would mix records, the bar on narrow terminals, plurals,
and the network's calls on one thread of their own."""
import fcntl
import importlib.util
import os
import pty
import re
import select
import struct
import termios
import threading

import numpy as np
import pytest

from runner_helpers import FAST, check_record, cli, record_files
from tarnex_zero.inference.host import HostedEvaluator, NetworkHost, hosted_evaluator
from tarnex_zero.networks import UniformEvaluator, make_evaluator
from tarnex_zero import training
from tarnex_zero.base.progress import GamesBar

HAVE_TORCH = importlib.util.find_spec("torch") is not None
SMALL = ["--network", "uniform", "--no-progress"]


@pytest.mark.parametrize("second, words", [
    (["--sims-per-move", "3"], "--sims-per-move 2"),
    (["--sims-per-move", "2", "--c-init", "2.5"], "--c-init 1.25"),
    (["--sims-per-move", "2", "--exploration-fraction", "0"], "--exploration-fraction 0.25"),
    # Options the first records do not name hold their defaults there.
    (["--sims-per-move", "2", "--root", "gumbel"], "--root 'puct'"),
    (["--sims-per-move", "2", "--playout-cap", "0.5"], "--playout-cap 1.0"),
    pytest.param(["--sims-per-move", "2", "--network", "resnet", "--seed", "1", "--network-threads", "1"],
                 "another network (uniform",
                 marks=pytest.mark.skipif(not HAVE_TORCH, reason="needs PyTorch")),
])
def test_a_folder_with_records_of_other_settings_is_refused_unless_mixing_is_allowed(tmp_path, second, words):
    out = tmp_path / "run"
    assert cli("selfplay", "--games", 1, "--out", out, *FAST).returncode == 0
    res = cli("selfplay", "--games", 2, "--out", out, "--no-progress", *SMALL[:2], *second, timeout=120)
    assert res.returncode == 2
    (line,) = res.stderr.strip().splitlines()
    assert words in line and "game-000000.npz" in line and "--allow-mixed" in line, line
    assert len(record_files(out)) == 1
    res = cli("selfplay", "--games", 2, "--out", out, "--no-progress", *SMALL[:2], *second, "--allow-mixed")
    assert res.returncode == 0, res.stderr
    assert len(record_files(out)) == 2


def test_runner_settings_that_do_not_change_the_records_may_differ(tmp_path):
    out = tmp_path / "run"
    assert cli("selfplay", "--games", 1, "--out", out, *FAST).returncode == 0
    res = cli("selfplay", "--games", 2, "--out", out, "--in-flight", 1, "--transport", "inproc", "--batch-size", 3,
              *FAST)
    assert res.returncode == 0, res.stderr


@pytest.mark.skipif(not HAVE_TORCH, reason="needs PyTorch")
def test_a_rerun_without_a_seed_continues_with_the_folders_random_network(tmp_path):
    out = tmp_path / "run"
    args = ["selfplay", "--out", out, "--network", "resnet", "--sims-per-move", 1, "--no-progress",
            "--network-threads", 1]
    assert cli(*args, "--games", 1).returncode == 0
    res = cli(*args, "--games", 2)
    assert res.returncode == 0, res.stderr
    first, second = (check_record(p).metadata["network"] for p in record_files(out))
    assert first["checksum"] == second["checksum"] and isinstance(first["seed"], int)


@pytest.mark.parametrize("games, todo_line, summary_line", [
    (1, "1 game to play", "1 game played this run"),
    (2, "2 games to play", "2 games played this run"),
])
def test_counts_are_worded_for_one_and_for_many(tmp_path, games, todo_line, summary_line):
    res = cli("selfplay", "--games", games, "--out", tmp_path / "run", "--sims-per-move", 1, *SMALL)
    assert res.returncode == 0, res.stderr
    assert todo_line in res.stderr and summary_line in res.stdout
    assert "1 simulation per move" in res.stderr


def _games_bar(stream):
    bar = GamesBar(stream, total=1000, done_before=0)
    bar.start -= 3000.0  # rates and clock as after 50 minutes
    return bar


def drawn_lines(columns: int, updates, make_bar=_games_bar) -> list[str]:
    """What a progress bar draws on a pseudo-terminal `columns` wide, one entry per redraw."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        with os.fdopen(slave, "w", closefd=False) as stream:
            bar = make_bar(stream)
            for args, kwargs in updates:
                bar.update(*args, force=True, **kwargs)
            bar.close()
        data = b""
        while select.select([master], [], [], 0.5)[0]:  # everything is written: read until drained
            chunk = os.read(master, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(master)
        os.close(slave)
    text = data.decode().replace("\r\n", "\n")
    return [part.replace("\x1b[K", "") for part in re.split(r"\r|\n", text) if part.strip()]


UPDATES = [
    ((3, 0, 1234, 56789), {}),
    ((999, 1, 10**7, 10**9), {}),  # large counts and "(1 failed)"
    ((500, 12, 10**6, 10**8), {"network_evaluations": 10**7}),
]


@pytest.mark.parametrize("columns", [30, 50, 60, 76, 80, 100, 200])
def test_the_bar_fits_the_terminal_so_redraws_stay_on_one_line(columns):
    lines = drawn_lines(columns, UPDATES)
    assert len(lines) == len(UPDATES)
    for line in lines:
        assert len(line) < columns, (columns, line)
        assert line.startswith("games ")
    assert "(1 failed)" in lines[1] and "(12 failed)" in lines[2]
    if columns >= 120:
        assert "[" in lines[0] and "evals/s" in lines[0]


@pytest.mark.parametrize("elapsed, update, eta, filled", [
    # a residual network's first games, none finished: the moves in play fill the bar and give the time left
    (80.0, ((0, 0, 900, 10**5), {"moves_per_game": 300}), "ETA 01:20", 12),
    (80.0, ((0, 0, 0, 0), {"moves_per_game": 300}), None, 0),  # nothing played yet: no estimate
    (2.0, ((0, 0, 900, 10**5), {"moves_per_game": 300}), None, 12),  # too early for an estimate
    (80.0, ((3, 0, 900, 10**5), {}), "ETA 01:20", 12),  # only finished games counted (inproc, mp)
    (80.0, ((6, 0, 1800, 10**5), {"moves_per_game": 300}), None, 24),  # done
])
def test_the_bar_shows_moves_in_play_and_the_time_left(elapsed, update, eta, filled):
    def bar_of(stream):
        bar = GamesBar(stream, total=6, done_before=0)
        bar.start -= elapsed
        return bar

    (line,) = drawn_lines(200, [update], bar_of)
    assert line.startswith(f"games {update[0][0]}/6 [") and f" {update[0][2]} moves " in line, line
    assert ("ETA" in line) == (eta is not None) and (eta is None or eta in line), line
    assert line.split("[")[1].split("]")[0] == "#" * filled + "-" * (24 - filled), line


def _train_bar(stream):
    bar = training.TrainBar(stream, total=200000, done=0)
    bar.start -= 3000.0
    return bar


TRAIN_UPDATES = [((5, 812.5, 3.25), {}), ((150000, 123456.0, 1.5), {}), ((200000, 99999.0, None), {})]


@pytest.mark.parametrize("columns", [30, 50, 60, 80, 120])
def test_the_training_bar_fits_the_terminal_too(columns):
    lines = drawn_lines(columns, TRAIN_UPDATES, _train_bar)
    assert len(lines) == len(TRAIN_UPDATES)
    for line in lines:
        assert len(line) < columns, (columns, line)
        assert line.startswith("train step ")
    if columns >= 120:
        assert "[" in lines[0] and "positions/s" in lines[0] and "loss 3.250" in lines[0]


@pytest.mark.parametrize("make", [
    lambda: UniformEvaluator(),
    pytest.param(lambda: make_evaluator("resnet", seed=0, blocks=1, channels=8, threads=2),
                 marks=pytest.mark.skipif(not HAVE_TORCH, reason="needs PyTorch")),
])
def test_a_hosted_network_is_built_and_evaluated_on_one_thread(make):
    host = NetworkHost()
    seen = []

    class Recording:
        """The real network, noting the thread of every call."""

        def __init__(self):
            seen.append(threading.get_ident())
            self.inner = make()
            self.name = "recording"

        def evaluate(self, planes):
            seen.append(threading.get_ident())
            return self.inner.evaluate(planes)

    evaluator = hosted_evaluator(Recording, host)
    assert isinstance(evaluator, HostedEvaluator) and evaluator.name == "recording"
    planes = np.zeros((2, 5, 20, 20), np.float32)
    results = []
    callers = [threading.Thread(target=lambda: results.append(evaluator.evaluate(planes))) for _ in range(4)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    results.append(evaluator.evaluate(planes))
    assert set(seen) == {host.ident} and len(seen) == 6
    assert all(r[0].shape == (2, 400) and r[1].shape == (2, 4) for r in results)
    host.close()
    with pytest.raises(RuntimeError, match="ended"):
        evaluator.evaluate(planes)


def test_a_hosted_call_hands_back_what_it_raises():
    host = NetworkHost()
    with pytest.raises(ValueError, match="no such network"):
        host.call(make_evaluator, "no such network")
    with pytest.raises(KeyboardInterrupt):
        host.call(lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
    assert host.call(lambda a, b=0: a + b, 2, b=3) == 5  # the host goes on after a failed call
    assert hosted_evaluator(UniformEvaluator) .__class__ is UniformEvaluator  # NumPy only: no thread needed
    host.close()


@pytest.mark.skipif(not HAVE_TORCH, reason="needs PyTorch")
def test_the_runner_builds_its_network_on_the_thread_that_evaluates_it(tmp_path):
    from tarnex_zero import selfplay
    from tarnex_zero.selfplay import RunSettings

    settings = RunSettings(network="resnet", seed=0, network_threads=2, out=tmp_path / "run")
    evaluator = selfplay.build_network(settings, {}, print)
    try:
        assert isinstance(evaluator, HostedEvaluator)
        import torch

        # The number of threads was set on the host thread, which evaluates.
        assert evaluator.host.call(torch.get_num_threads) == 2
    finally:
        evaluator.host.close()
