"""Ctrl-C during a run leaves only complete records, and the same command continues."""
import os
import signal
import time

import pytest

from runner_helpers import check_record, cli, only_complete_records, record_files, start_cli, stoppable, summary

GAMES = 40


@pytest.mark.parametrize("transport", ["native", "inproc", "mp"])
def test_ctrl_c_keeps_complete_records_and_a_rerun_finishes_the_count(tmp_path, transport):
    out = tmp_path / "run"
    args = ["selfplay", "--games", GAMES, "--in-flight", 3, "--transport", transport, "--out", out,
            *stoppable(transport)]
    proc = start_cli(*args)
    try:
        deadline = time.monotonic() + 120
        while len(record_files(out)) < 2 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.02)
        assert proc.poll() is None, "the run ended before it could be interrupted"
        os.killpg(proc.pid, signal.SIGINT)  # what a terminal does on Ctrl-C: the whole process group
        _, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, stderr
    kept = only_complete_records(out)
    assert 2 <= len(kept) < GAMES
    assert not list(out.glob(".*.tmp")), "a temporary record file was left behind"

    res = cli(*args, "--summary-json", tmp_path / "s.json")
    assert res.returncode == 0, res.stderr
    s = summary(tmp_path / "s.json")
    assert s["already_done"] == len(kept) and s["finished"] == GAMES - len(kept)
    assert only_complete_records(out) == set(range(GAMES))


def test_a_stopped_run_counts_the_moves_of_the_games_it_dropped(tmp_path):
    """The summary's moves and moves/s after a stop are the bar's: every move played, the games in
    play when it stopped included."""
    out = tmp_path / "run"
    args = ["selfplay", "--games", 2, "--in-flight", 2, "--threads", 2, "--out", out, "--network", "uniform",
            "--sims-per-move", 4000, "--no-progress", "--summary-json", tmp_path / "s.json"]
    proc = start_cli(*args)
    try:
        deadline = time.monotonic() + 60
        while not list(out.glob("logs/*")) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.02)
        time.sleep(2.0)  # games of 4000 simulations a move take many seconds each: both are in play
        os.killpg(proc.pid, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130, stderr
    s = summary(tmp_path / "s.json")
    finished_moves = sum(len(check_record(p).history) for p in record_files(out))
    assert s["finished"] < 2 and s["moves"] > finished_moves, s
    assert s["moves_per_second"] == pytest.approx(s["moves"] / s["wall_seconds"]) and s["moves_per_second"] > 0
    assert f"  {s['moves']} moves, " in stdout
