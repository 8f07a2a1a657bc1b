"""Ctrl-C during a run leaves only complete records, and the same command continues."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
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
            "--sims-per-move", 20000, "--summary-json", tmp_path / "s.json"]
    # The bar goes to a terminal, where it shows the moves played so far: the signal is sent once
    # it shows some, while neither game can be over (a game is hundreds of moves of 20,000
    # simulations each).
    leader, follower = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "tarnex_zero", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=follower, text=True, start_new_session=True)
    os.close(follower)
    try:
        shown, deadline = "", time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            if select.select([leader], [], [], 0.1)[0]:
                try:
                    shown += os.read(leader, 4096).decode(errors="replace")
                except OSError:
                    break
            if any(int(n) > 0 for n in re.findall(r"games 0/2 .*?(\d+) moves ", shown)):
                break
        assert proc.poll() is None, f"the run ended before it could be interrupted: {shown!r}"
        os.killpg(proc.pid, signal.SIGINT)
        stdout, _ = proc.communicate(timeout=60)
        stderr = shown
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(leader)
    assert proc.returncode == 130, stderr
    s = summary(tmp_path / "s.json")
    finished_moves = sum(len(check_record(p).history) for p in record_files(out))
    assert s["finished"] < 2 and s["moves"] > finished_moves, s
    assert s["moves_per_second"] == pytest.approx(s["moves"] / s["wall_seconds"]) and s["moves_per_second"] > 0
    assert f"  {s['moves']} moves, " in stdout
