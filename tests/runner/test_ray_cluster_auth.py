"""Joining a running cluster that uses token authentication, by its address: refused with one line
that says what to set when the driver does not send the token, and a normal run when it does."""
import contextlib
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("ray")

from runner_helpers import FAST, check_record, cli, record_files  # noqa: E402


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture(scope="module")
def token_cluster(tmp_path_factory):
    """A head started by 'ray start' on loopback with token authentication; (address, token, home)."""
    home = tmp_path_factory.mktemp("home")  # no ~/.ray/auth_token for the drivers to find
    token = secrets.token_hex(16)
    port = _free_port()
    ray_cli = shutil.which("ray", path=str(Path(sys.executable).parent)) or "ray"
    env = {**os.environ, "HOME": str(home), "RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN": token}
    # On SIGTERM a blocking head first drains its node (30 s by default, for serving replicas this
    # cluster does not have), then stops the processes it started, as 'ray stop' does.
    head_env = {**env, "RAY_GRACEFUL_SHUTDOWN_DRAIN_TIMEOUT_S": "0"}
    head = subprocess.Popen([ray_cli, "start", "--head", "--block", "--port", str(port), "--node-ip-address",
                             "127.0.0.1", "--num-cpus", "2", "--include-dashboard", "false"],
                            env=head_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            with socket.socket() as sock:
                if sock.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert head.poll() is None and time.monotonic() < deadline, "the head did not start"
            time.sleep(0.2)
        time.sleep(2.0)  # the head's raylet registers after its GCS listens
        yield f"127.0.0.1:{port}", token, home
    finally:
        head.send_signal(signal.SIGTERM)  # the head stops its own processes
        try:
            head.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        with contextlib.suppress(ProcessLookupError):
            os.killpg(head.pid, signal.SIGKILL)  # whatever of its group is left
        head.wait()


def _selfplay(address, out, env):
    return cli("selfplay", "--backend", "ray", "--address", address, "--workers", 1, "--games", 2,
               "--out", out, *FAST, env=env, timeout=240)


def test_a_local_instance_is_started_beside_a_running_cluster(token_cluster, tmp_path):
    """The first form (no --address) starts an instance of its own even while a cluster started
    with 'ray start' runs on this machine (ray.init alone would join that one)."""
    done = cli("selfplay", "--backend", "ray", "--workers", 1, "--games", 1, "--out", tmp_path / "own", *FAST,
               timeout=240)
    assert done.returncode == 0, done.stderr
    assert len(record_files(tmp_path / "own")) == 1


def test_a_driver_without_the_token_is_told_what_to_set_and_one_with_it_plays(token_cluster, tmp_path):
    address, token, home = token_cluster
    base = {k: v for k, v in os.environ.items() if not k.startswith("RAY_AUTH")}
    refused = _selfplay(address, tmp_path / "refused", {**base, "HOME": str(home)})
    assert refused.returncode == 2, refused.stderr
    lines = refused.stderr.strip().splitlines()
    assert "cannot connect to the Ray cluster" in lines[-1] and "RAY_AUTH_MODE=token" in lines[-1]
    assert not record_files(tmp_path / "refused")
    played = _selfplay(address, tmp_path / "played",
                       {**base, "HOME": str(home), "RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN": token})
    assert played.returncode == 0, played.stderr
    files = record_files(tmp_path / "played")
    assert len(files) == 2
    for path in files:
        check_record(path)
