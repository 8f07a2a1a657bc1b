"""Failures: a network that fails ends the run with an error (never a hang)."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from runner_helpers import FAST, only_complete_records, record_files, start_cli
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
                                              ("bad shape", "the network returned logits (")])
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
    assert "  1 game failed (messages in" in lines[-2] and "run the same command again" in lines[-1]
    summary.finished, summary.failed = 3, [(4, "Exception: boom"), (5, "Exception: boom")]
    lines = summary.lines()
    assert lines[0].startswith("selfplay done: 3 games played this run") and "again" not in lines[-1]
    assert "  2 games failed (messages in" in lines[-1]
