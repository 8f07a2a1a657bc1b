"""Shared by the dashboard tests: a small finished loop made by the command line, and the
dashboard served on a folder by ``tarnex-zero show FOLDER --serve`` in a process of its own."""
import contextlib
import http.client
import json
import selectors
import signal
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from runner_helpers import cli

TINY_LOOP = ["--games", "2", "--sims", "2", "--blocks", "1", "--channels", "8", "--steps", "3", "--batch-size", "32",
             "--window-min", "200", "--gate-games", "8", "--anchor-games", "8", "--in-flight", "4", "--threads", "2",
             "--no-progress"]


@pytest.fixture(scope="session")
def finished_loop(tmp_path_factory) -> Path:
    """Two generations of the loop at tiny settings (copy it before writing into it)."""
    pytest.importorskip("torch")
    pytest.importorskip("tarnex_zero.training")
    out = tmp_path_factory.mktemp("dashboard") / "loop"
    done = cli("loop", "--out", out, "--generations", 2, *TINY_LOOP, timeout=300)
    assert done.returncode == 0, done.stderr
    return out


class Dashboard:
    """A served dashboard: its URL (with the token) and plain HTTP requests to it."""

    def __init__(self, url: str):
        self.url = url
        parts = urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.token = parts.query.removeprefix("token=")

    def request(self, target: str, *, method: str = "GET", headers: dict | None = None, token: bool = True):
        """(status, headers, body bytes) of ``target`` sent as it is (no normalisation of the path)."""
        if token:
            target += ("&" if "?" in target else "?") + "token=" + self.token
        connection = http.client.HTTPConnection(self.host, self.port, timeout=20)
        try:
            connection.request(method, target, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            connection.close()

    def run(self, query: str = "") -> dict:
        status, _, body = self.request("/api/run" + query)
        assert status == 200, body
        return json.loads(body)


@contextlib.contextmanager
def serving(folder: Path):
    """``show FOLDER --serve --no-browser`` until the block ends; then SIGTERM, and the stop is checked."""
    proc = subprocess.Popen([sys.executable, "-m", "tarnex_zero", "show", str(folder), "--serve", "--no-browser"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        with selectors.DefaultSelector() as waiting:
            waiting.register(proc.stdout, selectors.EVENT_READ)
            assert waiting.select(timeout=60), "no URL printed within a minute"
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and "?token=" in url, (url, proc.stderr.read())
        served = Dashboard(url)
        deadline = time.monotonic() + 30
        while True:  # the URL is printed just before uvicorn starts answering
            try:
                served.request("/api/run?log=0&games=0")
                break
            except OSError:
                assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read()
                time.sleep(0.05)
        yield served
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("the dashboard did not stop within 20 s of SIGTERM") from None
    assert status == 128 + signal.SIGTERM, proc.stderr.read()
