"""Failures: a network that fails ends the run with an error (never a hang)."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from runner_helpers import FAST, cli, only_complete_records, record_files, start_cli
from tarnex_zero import records
from tarnex_zero.selfplay import RunSummary

# A network that works for a while and then fails, run through the runner's own API
# in a child process so that a hang is caught by the timeout.
SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from tarnex_zero.networks import make_evaluator
    from tarnex_zero.selfplay import RunFailed, run_selfplay
    from tarnex_zero.play import SearchSettings
    from tarnex_zero.selfplay import RunSettings

    transport, failure, out, in_flight = sys.argv[1:5]
    uniform = make_evaluator("uniform")

    class FailingNetwork:
        name, checksum = "failing", "0" * 64
        batches = 0
        def evaluate(self, planes):
            self.batches += 1
            if self.batches > 300:
                if failure == "raises":
                    raise RuntimeError("the network exploded")
                return np.zeros((len(planes), 7), np.float32), np.zeros((len(planes), 4), np.float32)
            return uniform.evaluate(planes)

    settings = RunSettings(games=50, in_flight=int(in_flight), transport=transport, out=out, progress=False,
                           search=SearchSettings(sims_per_move=4))
    try:
        run_selfplay(settings, evaluator=FailingNetwork())
    except RunFailed as exc:
        print("RunFailed:", exc)
        sys.exit(1)
    print("no failure")
    """
)


@pytest.mark.parametrize("transport, in_flight", [("native", 3), ("native", 12), ("inproc", 3), ("mp", 3), ("mp", 12)])
@pytest.mark.parametrize("failure, message", [("raises", "RuntimeError: the network exploded"),
                                              ("bad shape", "the network failing 000000000000 returned logits (")])
def test_a_failing_network_ends_the_run_with_an_error_instead_of_a_hang(tmp_path, transport, in_flight, failure,
                                                                        message):
    out = tmp_path / "run"
    res = subprocess.run([sys.executable, "-c", SCRIPT, transport, failure, str(out), str(in_flight)], capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "RunFailed: the inference server failed: " in res.stdout and message in res.stdout
    assert len(only_complete_records(out)) < 50


def _worker_pids(parent: int) -> list[int]:
    """The multiprocessing workers among the children of parent (not its resource tracker)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except (OSError, IndexError, ValueError):
            continue
        if ppid == parent and b"spawn_main" in cmdline:
            found.append(int(entry))
    return found


def test_a_run_whose_workers_all_died_fails_with_a_message(tmp_path):
    out = tmp_path / "run"
    proc = start_cli("selfplay", "--games", 40, "--in-flight", 2, "--transport", "mp", "--out", out, *FAST)
    try:
        deadline = time.monotonic() + 120
        while not record_files(out) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.02)
        workers = _worker_pids(proc.pid)
        assert proc.poll() is None and len(workers) == 2
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 1, stderr
    # multiprocessing's resource tracker (a process of its own) may add a warning about the
    # killed workers' semaphores after the runner's last line; the runner's own lines end with the error
    own = [line for line in stderr.strip().splitlines() if "resource_tracker" not in line]
    assert "error: every worker process exited" in own[-1]
    assert stdout.startswith("selfplay failed: ") and "run the same command again" in stdout
    assert len(only_complete_records(out)) < 40


def test_the_summary_of_a_short_run_does_not_say_done(tmp_path):
    summary = RunSummary(out=tmp_path, log_path=tmp_path / "x.log", requested=3, already_done=0,
                         transport="inproc", network="uniform", finished=1, failed=[(1, "Exception: boom")])
    lines = summary.lines()
    assert lines[0] == f"selfplay incomplete: 1 game played this run, 1 of 3 in {tmp_path}"
    assert "  1 game failed (messages in" in lines[-3] and "run the same command again" in lines[-2]
    assert lines[-1].startswith(f"  to look at the games: tarnex-zero show {tmp_path} ")
    summary.finished, summary.failed = 3, [(4, "Exception: boom"), (5, "Exception: boom")]
    lines = summary.lines()
    assert lines[0].startswith("selfplay done: 3 games played this run") and "again" not in lines[-2]
    assert "  2 games failed (messages in" in lines[-2]


def test_a_worker_killed_while_it_writes_a_request_costs_only_its_own_pipe():
    # Worker 0 dies half-way through a request (its pipe ends inside a message); worker 1 asks as
    # usual. With one pipe a worker, no lock or buffer is shared: the source drops the broken pipe and
    # serves the other. (A queue shared by the workers could be left locked by the dead one for good.)
    import multiprocessing
    import struct

    import numpy as np

    from tarnex_zero.inference.transport import MpBatchSource

    ctx = multiprocessing.get_context("spawn")
    requests = [ctx.Pipe(duplex=False) for _ in range(2)]
    replies = [ctx.Pipe(duplex=False) for _ in range(2)]
    source = MpBatchSource([r for r, _ in requests], [s for _, s in replies], active=lambda: 2)
    os.write(requests[0][1].fileno(), struct.pack("!i", 20_000) + b"\x80" * 100)  # a header and a little
    requests[0][1].close()
    requests[1][1].send((1, [[0.5] * 400 for _ in range(5)]))
    ids, planes, _ = source.next_batch(4, 0.2, 5.0)
    if not len(ids):  # the broken pipe was seen first
        ids, planes, _ = source.next_batch(4, 0.2, 5.0)
    assert ids.tolist() == [1] and (planes == 0.5).all()
    source.send_replies(ids, np.zeros((1, 400), np.float32), np.full((1, 4), 0.25, np.float32), np.zeros(1, np.uint64))
    logits, values = replies[1][0].recv()
    assert (values == 0.25).all()
    assert source.next_batch(4, 0.0, 0.05)[0].tolist() == []  # idle: nothing more, and no hang
    source.close("done")


def _moves_in(out) -> int:
    return sum(records.read_record(path).metadata["moves"] for path in record_files(out))


@pytest.mark.parametrize("after", [1, 6])
def test_a_worker_killed_mid_run_costs_its_game_and_the_others_finish(tmp_path, after):
    out = tmp_path / "run"
    games = 12
    proc = start_cli("selfplay", "--games", games, "--in-flight", 3, "--transport", "mp", "--out", out, *FAST,
                     "--summary-json", tmp_path / "summary.json")
    try:
        deadline = time.monotonic() + 120
        while len(record_files(out)) < after and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.02)
        workers = _worker_pids(proc.pid)
        assert proc.poll() is None and len(workers) == 3
        os.kill(workers[0], signal.SIGKILL)
        stdout, stderr = proc.communicate(timeout=90)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    done = only_complete_records(out)
    summary = json.loads((tmp_path / "summary.json").read_text())
    # The killed worker's game is either whole in the folder (killed after writing its record) and
    # counted as played, or lost and failed with one line; every other game is played, none twice,
    # and the summary counts what the folder holds.
    assert f"{len(done)} games played this run, {len(done)} of {games} in {out}" in stdout, stdout + stderr
    assert summary["finished"] == summary["records_in_folder"] == len(done)
    assert summary["moves"] == _moves_in(out)
    if len(done) == games:
        assert proc.returncode == 0 and summary["failed"] == [] and "failed" not in stdout, stdout + stderr
    else:
        missing = sorted(set(range(games)) - done)
        assert len(missing) == 1 and proc.returncode == 1 and "1 game failed" in stdout, stdout + stderr
        assert summary["failed"] == [{"game_index": missing[0], "error": "worker process exited with code -9"}]


def test_a_folder_named_as_a_record_is_named_before_any_game_and_moving_it_lets_the_run_go_on(tmp_path):
    from runner_helpers import cli

    out = tmp_path / "run"
    blocker = out / "game-000002.npz"
    blocker.mkdir(parents=True)
    (blocker / "keep.txt").write_text("someone's")
    play = ["selfplay", "--games", 4, "--out", out, *FAST]
    for _ in range(2):  # the same line every time, and nothing of the folder's touched
        refused = cli(*play)
        assert refused.returncode == 2 and refused.stderr.strip().splitlines() == [
            f"tarnex-zero selfplay: error: {str(blocker)!r} is a folder where the record of game 2 goes: move it "
            "away, or use another --out"], refused.stderr
        assert list(out.glob("game-*")) == [blocker] and (blocker / "keep.txt").read_text() == "someone's"
    blocker.rename(tmp_path / "moved")
    done = cli(*play)
    assert done.returncode == 0, done.stderr
    assert only_complete_records(out) == {0, 1, 2, 3}


def test_a_write_over_a_folder_names_the_entry_and_leaves_no_temporary(tmp_path):
    from tarnex_zero.base.errors import WriteFailed
    from tarnex_zero.base.files import atomic_write

    (tmp_path / "game-000007.npz").mkdir()
    with pytest.raises(WriteFailed) as info:
        with atomic_write(tmp_path / "game-000007.npz") as handle:
            handle.write(b"a record")
    assert str(info.value) == f"cannot write to {str(tmp_path / 'game-000007.npz')!r}: Is a directory"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["game-000007.npz"]


@pytest.mark.parametrize("point", ["recorded", "given"])
def test_a_worker_gone_in_the_middle_of_a_game_costs_it_only_when_its_record_is_not_in_the_folder(tmp_path, point):
    # The worker given game 1 kills itself (SIGKILL) where the hook says: after it has written the
    # game's record and before it reports the game, or as soon as it is given the game. The game is
    # played exactly when its record is whole in the folder, and is counted once.
    out = tmp_path / "run"
    res = cli("selfplay", "--games", 4, "--in-flight", 2, "--transport", "mp", "--out", out, *FAST,
              "--summary-json", tmp_path / "summary.json",
              env={**os.environ, "TARNEX_ZERO_TEST_KILL_WORKER": f"1:{point}"})
    done = only_complete_records(out)
    summary = json.loads((tmp_path / "summary.json").read_text())
    log = "".join(path.read_text() for path in (out / "logs").glob("selfplay-*.log"))
    if point == "recorded":
        assert res.returncode == 0 and done == {0, 1, 2, 3}, res.stdout + res.stderr
        assert res.stdout.startswith(f"selfplay done: 4 games played this run, 4 of 4 in {out}\n")
        assert summary["failed"] == [] and summary["finished"] == summary["records_in_folder"] == 4
        assert "game 1: the worker process exited with code -9 after writing the game's record" in log
    else:
        assert res.returncode == 1 and done == {0, 2, 3}, res.stdout + res.stderr
        assert res.stdout.startswith(f"selfplay incomplete: 3 games played this run, 3 of 4 in {out}\n")
        assert "  1 game failed" in res.stdout
        assert summary["failed"] == [{"game_index": 1, "error": "worker process exited with code -9"}]
        assert summary["finished"] == summary["records_in_folder"] == 3
    assert summary["moves"] == _moves_in(out)
