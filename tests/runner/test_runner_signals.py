"""Signals during a run: SIGTERM and SIGHUP stop it like Ctrl-C, a second signal ends it at once with
128 + its number, and worker processes never outlive the runner, whatever ends it."""
import os
import signal
import time

import pytest

from runner_helpers import FAST, only_complete_records, record_files, start_cli, stoppable

GAMES = 40


def wait_for_records(proc, out, count=2, timeout=120):
    deadline = time.monotonic() + timeout
    while len(record_files(out)) < count and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.02)
    assert proc.poll() is None, "the run ended before it could be stopped"


def session_members(sid: int) -> list[int]:
    """The processes of session sid (the runner, its workers, multiprocessing's resource tracker)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == sid:  # state, ppid, pgrp, session
            members.append(int(entry))
    return members


def wait_until_gone(sid: int, timeout=30) -> list[int]:
    deadline = time.monotonic() + timeout
    while (left := session_members(sid)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


def finish(proc, timeout=60):
    try:
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.mark.parametrize("transport", ["native", "inproc", "mp"])
@pytest.mark.parametrize("sig, status, name", [(signal.SIGTERM, 143, "SIGTERM"), (signal.SIGHUP, 129, "SIGHUP")])
def test_sigterm_and_sighup_stop_the_run_like_ctrl_c(tmp_path, transport, sig, status, name):
    out = tmp_path / "run"
    proc = start_cli("selfplay", "--games", GAMES, "--in-flight", 3, "--transport", transport, "--out", out,
                     *stoppable(transport))
    try:
        wait_for_records(proc, out)
        os.kill(proc.pid, sig)  # the runner alone, as `kill` or a scheduler would
        stdout, stderr = finish(proc)
        assert proc.returncode == status, stderr
        assert f"selfplay stopped by {name}" in stdout and "run the same command again" in stdout
        kept = only_complete_records(out)
        assert 2 <= len(kept) < GAMES
        assert f"of {GAMES} in" in stdout and f"{len(kept)} of {GAMES}" in stdout
        assert not wait_until_gone(proc.pid), "processes of the run outlived it"
    finally:
        if session_members(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)


@pytest.mark.parametrize("transport", ["inproc", "mp"])
@pytest.mark.parametrize("gap", [0.0, 0.05, 0.3])
def test_a_second_ctrl_c_ends_the_run_at_once_with_130(tmp_path, transport, gap):
    out = tmp_path / "run"
    proc = start_cli("selfplay", "--games", GAMES, "--in-flight", 4, "--transport", transport, "--out", out, *FAST)
    try:
        wait_for_records(proc, out, count=1)
        os.killpg(proc.pid, signal.SIGINT)
        time.sleep(gap)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
        _, stderr = finish(proc)
        assert proc.returncode == 130, stderr
        assert "Fatal" not in stderr and "terminate called" not in stderr and "Traceback" not in stderr, stderr
        only_complete_records(out)
        assert not wait_until_gone(proc.pid), "processes of the run outlived it"
    finally:
        if session_members(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)


def test_workers_exit_when_the_runner_is_killed(tmp_path):
    """SIGKILL cannot be caught or passed on: the workers notice their parent is gone."""
    out = tmp_path / "run"
    proc = start_cli("selfplay", "--games", GAMES, "--in-flight", 3, "--transport", "mp", "--out", out, *FAST)
    try:
        wait_for_records(proc, out, count=1)
        assert len(session_members(proc.pid)) >= 4  # the runner, three workers (and a resource tracker)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
        left = wait_until_gone(proc.pid)
        assert not left, f"processes {left} outlived the killed runner"
        only_complete_records(out)
    finally:
        if session_members(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
        if proc.poll() is None:
            proc.wait()


def test_a_second_signal_names_the_command_that_runs(tmp_path, monkeypatch):
    """Self-play code also runs inside the loop: its last line names the command of the process."""
    import subprocess
    import sys

    from tarnex_zero import cli
    from tarnex_zero.base import output

    monkeypatch.setattr(output, "command", output.command)  # put back after the test
    assert cli.main(["show", str(tmp_path / "none.npz"), "--svg", str(tmp_path / "x.svg")]) == 2
    assert output.command == "show"
    code = ("import os, signal, time\n"
            "from tarnex_zero.base import StopSignals, output\n"
            "output.command = 'loop'\n"
            "stop = StopSignals().install()\n"
            "os.kill(os.getpid(), signal.SIGINT)\n"
            "time.sleep(0.2)\n"
            "os.kill(os.getpid(), signal.SIGINT)\n"
            "time.sleep(30)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 130
    assert done.stderr.strip() == "tarnex-zero loop: stopped at once by a second Ctrl-C; every record on disk is complete"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_right_after_the_summary_leaves_the_status_of_the_finished_run(tmp_path, sig):
    # The summary reaches the pipe when the interpreter flushes it on the way out: a signal sent as
    # soon as it is read lands while the process shuts down, which must not end it by the signal.
    statuses = []
    for trial in range(6):
        out = tmp_path / f"run{trial}"
        proc = start_cli("selfplay", "--games", 1, "--out", out, *FAST)
        try:
            for line in proc.stdout:
                if line.startswith("selfplay done"):
                    time.sleep(0.001 * trial)
                    os.kill(proc.pid, sig)
                    break
            proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        statuses.append(proc.returncode)
    # 0, or 128 + the signal when it came while the command still ran (and took it as a stop); never
    # a death by the signal.
    assert set(statuses) <= {0, 128 + sig}, statuses


# -- as the program starts and as it ends ---------------------------------------------------------

STARTING = r"""
import importlib.abc, pathlib, sys, time

class SlowCommands(importlib.abc.MetaPathFinder):
    # The commands take a moment to import (more on a loaded machine): the test's signal comes then.
    def find_spec(self, name, path, target=None):
        if name == "tarnex_zero.cli.main":
            sys.meta_path.remove(self)
            pathlib.Path(marker).write_text("importing")
            time.sleep(3)
        return None

sys.meta_path.insert(0, SlowCommands())
marker, sys.argv = sys.argv[1], ["tarnex-zero", *sys.argv[2:]]
from tarnex_zero.__main__ import entry
entry()
"""


@pytest.mark.parametrize("sig, status, name", [(signal.SIGTERM, 143, "SIGTERM"), (signal.SIGHUP, 129, "SIGHUP"),
                                               (signal.SIGINT, 130, "Ctrl-C")])
def test_a_signal_while_the_program_starts_stops_it_with_its_status_and_a_line(tmp_path, sig, status, name):
    import subprocess
    import sys

    marker, out = tmp_path / "marker", tmp_path / "run"
    proc = subprocess.Popen([sys.executable, "-c", STARTING, str(marker), "selfplay", "--games", "2", "--out", str(out),
                             *map(str, FAST)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not marker.exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.005)
    assert marker.exists(), proc.stderr.read()
    proc.send_signal(sig)
    _, err = finish(proc)
    assert proc.returncode == status, err
    assert err.strip().splitlines() == [f"tarnex-zero selfplay: stopped by {name} before it began"]
    assert not out.exists()


ENDING = r"""
import importlib, os, signal, sys, time
where, sys.argv = sys.argv[1], ["tarnex-zero", *sys.argv[2:]]
# The command's own run (its handlers may still be in place), or the whole of main (they are gone).
module = importlib.import_module(f"tarnex_zero.cli.{sys.argv[1]}" if where == "command" else "tarnex_zero.cli.main")
name = "run" if where == "command" else "main"
finished = getattr(module, name)

def ending(*args):
    status = finished(*args)
    os.kill(os.getpid(), signal.SIGTERM)  # as the command ends, its work done
    time.sleep(0.5)
    return status

setattr(module, name, ending)
from tarnex_zero.__main__ import entry
entry()
"""


@pytest.mark.parametrize("where, command", [
    ("command", ["selfplay", "--games", 1, "--no-progress", *FAST]),
    ("main", ["selfplay", "--games", 1, "--no-progress", *FAST]),
    ("main", ["arena", "greedy", "random", "--games", 8, "--no-progress"]),
])
def test_a_signal_as_the_command_ends_is_said_and_gives_the_stopped_status(tmp_path, where, command):
    import subprocess
    import sys

    args = command + (["--out", tmp_path / "run"] if command[0] == "selfplay" else [])
    done = subprocess.run([sys.executable, "-c", ENDING, where, *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 143, done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        f"tarnex-zero {command[0]}: SIGTERM came as the command ended: its work is done and kept")
    assert "done" in done.stdout or "share" in done.stdout
