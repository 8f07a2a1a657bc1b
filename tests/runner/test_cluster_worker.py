"""A cluster worker's player without Ray: one long-lived game driver that every play call adds
its games to, each call answered with exactly its own games, and stops and network failures
that leave no call waiting."""
import threading
import time

import numpy as np
import pytest

from tarnex_zero.cluster import WorkerPlayer
from tarnex_zero.networks import make_evaluator
from tarnex_zero.play import FinishedGame, SearchSettings, StoppedGame, native

FEW = SearchSettings(sims_per_move=3)


class FailingNetwork:
    """The uniform network until it fails, after fail_after batches."""

    name, checksum = "failing", "3" * 64

    def __init__(self, fail_after=None):
        self.uniform = make_evaluator("uniform")
        self.fail_after = fail_after
        self.batches = 0

    def evaluate(self, planes):
        self.batches += 1
        if self.fail_after is not None and self.batches > self.fail_after:
            raise RuntimeError("the network exploded")
        return self.uniform.evaluate(planes)


class WatchedNetwork:
    """The uniform network, noting how many of its calls ever overlapped."""

    name, checksum = "watched", "4" * 64

    def __init__(self):
        self.uniform = make_evaluator("uniform")
        self.lock = threading.Lock()
        self.inside = self.most_inside = 0

    def evaluate(self, planes):
        with self.lock:
            self.inside += 1
            self.most_inside = max(self.most_inside, self.inside)
        time.sleep(0.0005)  # long enough for a second server's call to overlap
        try:
            return self.uniform.evaluate(planes)
        finally:
            with self.lock:
                self.inside -= 1


def _player(network=None, in_flight=3, game_seed=9, transport="native"):
    return WorkerPlayer(transport, FEW, network or make_evaluator("uniform"), in_flight=in_flight, threads=2,
                        cache_mb=4, batch_size=in_flight, batch_wait_ms=1.0,
                        game_seed=game_seed if transport == "native" else None)


def _calls(player, chunks):
    """Plays each chunk on its own thread at once; the results per chunk."""
    results = [None] * len(chunks)

    def call(k):
        results[k] = player.play(chunks[k])

    threads = [threading.Thread(target=call, args=(k,)) for k in range(len(chunks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a play call never returned"
    return results


def test_concurrent_play_calls_each_get_exactly_their_own_games():
    network = WatchedNetwork()
    player = _player(network)
    before = threading.active_count()
    chunks = [[5, 1, 9], [0], [7, 3], [2, 8, 4, 6]]
    try:
        results = _calls(player, chunks)
        later = player.play([11, 10])  # the same run takes games after the others have ended
        counts = player.stats()
    finally:
        player.stop()
    for chunk, got in zip(chunks + [[11, 10]], results + [later]):
        assert [r.index for r in got] == chunk and all(isinstance(r, FinishedGame) for r in got)
    games = {r.index: r for got in results + [later] for r in got}
    # Each game is the one its seed gives, whichever call and thread it came back to.
    alone = native.play_games([make_evaluator("uniform")], [(0, 0, 0, 0)] * 12, FEW, game_seed=9, threads=1,
                              in_flight=1)
    for game in alone:
        got = games[game.index]
        assert np.array_equal(got.history, game.history) and np.array_equal(got.policies.dense(), game.policies)
        assert np.array_equal(got.payoff, game.payoff) and got.timing()["seconds"] >= 0
    # One run served every call: one inference server per pipeline (its network is never called more
    # often at once than the run has pipelines, where a run per call would multiply them), whose counts
    # cover every game.
    assert 1 <= network.most_inside <= 2
    assert counts.evaluations >= sum(len(g.history) for g in alone)
    assert counts.evaluations == counts.network_evaluations + counts.cache_hits
    assert threading.active_count() <= before, "stop left a thread of the run behind"


TRANSPORTS = pytest.mark.parametrize("transport", ["native", "inproc"])


@TRANSPORTS
def test_stop_answers_every_waiting_call_and_refuses_later_ones(transport):
    player = _player(in_flight=2, transport=transport)
    chunks = [list(range(k * 6, k * 6 + 6)) for k in range(3)]  # more games than it plays at once
    results = [None] * len(chunks)
    threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, player.play(chunks[k]))) for k in range(3)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    while player.stats().evaluations < 200 and time.monotonic() < deadline:
        time.sleep(0.005)
    start = time.monotonic()
    player.stop("stopped by the test")
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads) and time.monotonic() - start < 30
    for chunk, got in zip(chunks, results):
        assert [r.index for r in got] == chunk
        assert all(isinstance(r, (FinishedGame, StoppedGame)) for r in got)
    stopped = [r for got in results for r in got if isinstance(r, StoppedGame)]
    assert stopped and all(r.message == "stopped by the test" for r in stopped)
    assert player.play([40, 41]) == [StoppedGame(40, "stopped by the test"), StoppedGame(41, "stopped by the test")]
    assert player.network_error is None
    player.stop()  # again: nothing to do


@TRANSPORTS
def test_a_failing_network_ends_every_call_and_is_reported(transport):
    player = _player(FailingNetwork(fail_after=40), in_flight=2, transport=transport)
    try:
        results = _calls(player, [[0, 1, 2], [3, 4, 5]])
        assert all(isinstance(r, StoppedGame) for got in results for r in got)
        assert player.network_error == "the inference server failed: RuntimeError: the network exploded"
        start = time.monotonic()
        assert [type(r) for r in player.play([6])] == [StoppedGame]  # a later call is answered at once
        assert time.monotonic() - start < 5
    finally:
        player.stop()


@TRANSPORTS
def test_a_call_with_no_games_returns_at_once(transport):
    player = _player(transport=transport)
    assert player.play([]) == []
    assert player.stats().evaluations == 0
    player.stop()
