"""Which threads build and evaluate the networks of per-seat games (the arena, native.play_games).

PyTorch keeps a CPU thread pool per calling thread, so every network of a run must be built and
evaluated on one thread: these tests record the thread of each call.
"""
import threading

import numpy as np
import pytest

from tarnex_zero.inference.host import HostedEvaluator, NetworkHost, host_evaluators, hosted_evaluator, needs_host
from tarnex_zero.networks import UniformEvaluator

native = pytest.importorskip("tarnex_zero.play.native")


class Recording:
    """A uniform network under another name (so that it counts as one needing a host), noting the
    thread of its construction and of every evaluation."""

    def __init__(self, calls: list, name: str = "recording"):
        self.name, self.checksum, self._calls = name, "r", calls
        self._inner = UniformEvaluator()
        calls.append(("build", threading.get_ident()))

    def evaluate(self, planes, player=None):
        self._calls.append(("evaluate", threading.get_ident()))
        return self._inner.evaluate(planes, player)


SEATS = [(0, 1, 1, 1), (1, 0, 0, 0)]


def test_play_games_evaluates_every_network_on_one_thread():
    calls = []
    networks = [Recording(calls), Recording(calls)]
    games = native.play_games(networks, SEATS, native.SearchSettings(sims_per_move=2), game_seed=1, threads=2)
    assert len(games) == 2
    evaluated_on = {ident for what, ident in calls if what == "evaluate"}
    # one thread for both networks' batches: not the caller's, and not one per inference thread
    assert len(evaluated_on) == 1 and threading.get_ident() not in evaluated_on


def test_play_games_keeps_a_hosted_network_on_its_own_host():
    calls = []
    host = NetworkHost()
    try:
        hosted = hosted_evaluator(lambda: Recording(calls), host)
        native.play_games([hosted], [(0, 0, 0, 0)], native.SearchSettings(sims_per_move=2), game_seed=1, threads=1)
        assert {ident for _, ident in calls} == {host.ident}  # built and evaluated there, nowhere else
    finally:
        host.close()


@pytest.mark.parametrize("evaluator, hosted", [
    (UniformEvaluator(), False),
    (type("Onnx", (), {"name": "onnx"})(), False),  # ONNX Runtime has its own pool per session, not OpenMP's
    (type("ResNet", (), {"name": "resnet"})(), True),
])
def test_only_pytorch_networks_are_served_from_a_host(evaluator, hosted):
    host = NetworkHost()
    try:
        assert needs_host(evaluator) is hosted
        (served,) = host_evaluators([evaluator], host)
        assert isinstance(served, HostedEvaluator) is hosted
        assert not needs_host(HostedEvaluator(evaluator, host))  # served once, not twice
        assert (hosted_evaluator(lambda: evaluator) is evaluator) is not hosted
    finally:
        host.close()


def test_the_arena_builds_and_evaluates_both_checkpoints_on_one_thread(monkeypatch, tmp_path):
    from tarnex_zero import arena, networks
    from tarnex_zero.arena.players import ArenaPlayer

    calls = []
    built = []

    def fake_make_evaluator(kind, *, checkpoint=None, threads=None, host=False, **kwargs):
        # The network a checkpoint gives, built where make_evaluator builds it (on the host given).
        built.append((kind, checkpoint, threads))
        if host is False:
            return Recording(calls)
        return hosted_evaluator(lambda: Recording(calls), None if host is True else host)

    monkeypatch.setattr(networks, "make_evaluator", fake_make_evaluator)
    a, b = ArenaPlayer("checkpoint", 2, str(tmp_path / "a.pt")), ArenaPlayer("checkpoint", 2, str(tmp_path / "b.pt"))
    result = arena.run_match(a, b, games=8, early_stop=False, seed=3, threads=2)
    assert result.games == 8
    assert sorted(c for _, c, _ in built) == sorted([a.path, b.path])
    threads = {ident for _, ident in calls}
    assert len(threads) == 1 and threading.get_ident() not in threads
    assert ("evaluate", threads.pop()) in calls
    for t in threading.enumerate():  # the network thread ends with the match
        if t.name == "arena-network":
            t.join(timeout=5)
            assert not t.is_alive()
