"""The native sources' path for a network in the mover's frame: requests turned in C++ as they leave the
exchange, replies turned back, reordered and checked there; the same numbers as networks/frame.py and the
same games as the ordinary path."""
import numpy as np
import pytest

from tarnex_zero import _native
from tarnex_zero.inference.server import frame_path
from tarnex_zero.networks import features
from tarnex_zero.networks.frame import from_mover_frame, values_to_reply
from tarnex_zero.play import GameOrder, SearchSettings, play_all
from tarnex_zero.play.native import NativeDriver

SEARCH = SearchSettings(sims_per_move=4)
PLAYERS = np.array([0, 1, 2, 3, 3, 2, 1, 0, 2])


@pytest.mark.parametrize("input_format", features.FORMATS)
@pytest.mark.parametrize("binary", [True, False], ids=["zero-one", "any-floats"])
def test_requests_turned_in_cpp_are_those_of_the_network_frame(input_format, binary):
    rng = np.random.default_rng(input_format)
    shape = (len(PLAYERS), *features.request_shape(input_format))
    requests = (rng.random(shape) < 0.3 if binary else rng.standard_normal(shape)).astype(np.float32)
    turned = _native.requests_to_mover_frame(requests.reshape(len(PLAYERS), -1), PLAYERS.tolist(), input_format)
    expected = features.to_network_frame(requests, PLAYERS, input_format)
    np.testing.assert_array_equal(turned, expected.reshape(len(PLAYERS), -1))


def test_replies_turned_back_in_cpp_are_those_of_the_board_frame():
    rng = np.random.default_rng(7)
    logits = rng.standard_normal((len(PLAYERS), 400)).astype(np.float32)
    values = rng.random((len(PLAYERS), 4)).astype(np.float32)
    board_logits, reply_values = _native.replies_from_mover_frame(logits, values, PLAYERS.tolist())
    np.testing.assert_array_equal(board_logits, from_mover_frame(logits, PLAYERS))
    np.testing.assert_array_equal(reply_values, values_to_reply(values, PLAYERS))


class Planes:
    """A network only named (the test serves its batches itself), of an input format."""

    name, checksum = "planes", "3" * 64

    def __init__(self, input_format):
        self.input_format = input_format

    def evaluate(self, planes, players=None):
        raise AssertionError("not served by an inference server")


# The mover-first values of every position, and logits that turn with the board (the legal cells,
# weighted by the mover's squares in their row and column): the search's priors follow them, so a
# reply turned back wrongly changes the games.
MOVER_VALUES = np.array([0.4, 0.3, 0.2, 0.1], np.float32)


def equivariant_logits(requests):
    flat = requests.reshape(len(requests), -1)
    legal, own = flat[:, 1600:2000].reshape(-1, 20, 20), flat[:, 400:800].reshape(-1, 20, 20)
    lines = own.sum(axis=2)[:, :, None] + own.sum(axis=1)[:, None, :]
    return np.ascontiguousarray((legal * (1.0 + 0.25 * lines)).reshape(-1, 400), dtype=np.float32)


def served_batches(input_format, count, serve):
    """Serves the first `count` batches of two seeded games on one pipeline with serve(source, k)."""
    driver = NativeDriver([Planes(input_format)], SEARCH, in_flight=2, threads=1, cache_mb=0)
    source = driver._runner.source(0)  # the servers are not started: the test serves the batches
    try:
        driver._runner.start([(0, (0, 0, 0, 0), 1), (1, (0, 0, 0, 0), 2)], False)
        for k in range(count):
            serve(source, k)
    finally:
        driver.close()


@pytest.mark.parametrize("input_format", features.FORMATS)
def test_frame_batches_serve_the_games_as_the_ordinary_path(input_format):
    count = 80
    ordinary = []

    def serve_ordinary(source, k):
        ids, planes, generations, players = source.next_batch(2, 0.0, 10.0)
        ordinary.append((ids, planes, players))
        reply_values = values_to_reply(np.tile(MOVER_VALUES, (len(ids), 1)), players)
        source.send_replies(ids, equivariant_logits(planes), np.ascontiguousarray(reply_values), generations)

    served_batches(input_format, count, serve_ordinary)
    assert set(np.concatenate([players for _, _, players in ordinary]).tolist()) == {0, 1, 2, 3}

    frames = {}

    def serve_in_frame(source, k):
        batches = frames.setdefault("batches", source.frame_batches(None))
        ids, planes, players = ordinary[k]
        assert batches.next(2, 0.0, 10.0) == len(ids)
        if k % 3 == 2:  # handed back in the board's orientation, for the ordinary path
            got_ids, got_planes, generations, got_players = batches.board_batch()
            np.testing.assert_array_equal(got_ids, ids)
            np.testing.assert_array_equal(got_players, players)
            np.testing.assert_array_equal(got_planes, planes)
            reply_values = values_to_reply(np.tile(MOVER_VALUES, (len(ids), 1)), players)
            source.send_replies(got_ids, equivariant_logits(got_planes), np.ascontiguousarray(reply_values),
                                generations)
            return
        requests = batches.plan()
        np.testing.assert_array_equal(requests, features.to_network_frame(planes, players, input_format))
        assert batches.reply((equivariant_logits(requests), np.tile(MOVER_VALUES, (len(ids), 1))), 100.0) is None

    served_batches(input_format, count, serve_in_frame)


def test_frame_batches_keep_to_their_order():
    driver = NativeDriver([Planes(1)], SEARCH, in_flight=1, threads=1, cache_mb=0)
    batches = driver._runner.source(0).frame_batches(None)
    try:
        with pytest.raises(RuntimeError, match="no batch was taken"):
            batches.plan()
        driver._runner.start([(0, (0, 0, 0, 0), 1)], False)
        assert batches.next(1, 0.0, 10.0) == 1
        with pytest.raises(RuntimeError, match="taken before the last one was answered"):
            batches.next(1, 0.0, 0.0)
        with pytest.raises(RuntimeError, match="no batch is waiting for the network's reply"):
            batches.reply((np.zeros((1, 400), np.float32), np.zeros((1, 4), np.float32)), 100.0)
        assert batches.plan().shape == (1, 5, 20, 20)
    finally:
        driver.close()


# -- a trained network in the mover's frame, on ONNX Runtime ------------------------------------------

@pytest.fixture(scope="module", params=features.FORMATS, ids=lambda f: f"format-{f}")
def onnx_network(tmp_path_factory, request):
    pytest.importorskip("torch")
    pytest.importorskip("onnx")
    pytest.importorskip("onnxruntime")
    from tarnex_zero.networks import make_evaluator, save_checkpoint
    from tarnex_zero.networks.onnx_export import export_checkpoint
    from tarnex_zero.networks.onnx_runtime import OnnxEvaluator

    path = tmp_path_factory.mktemp("onnx") / "net.pt"
    save_checkpoint(make_evaluator("resnet", seed=5, blocks=1, channels=8, threads=1, input_format=request.param),
                    path)
    export_checkpoint(path)
    network = OnnxEvaluator(path.with_suffix(".onnx"), threads=1)
    assert network.frame == "mover"
    return network


class WithoutBareRun:
    """The same network through its evaluate alone: the ordinary path."""

    def __init__(self, network):
        self.network = network
        self.name, self.checksum, self.input_format = network.name, network.checksum, network.input_format

    def evaluate(self, planes, players=None):
        return self.network.evaluate(planes, players)


def play(network, threads, cache_mb):
    driver = NativeDriver([network], SEARCH, in_flight=4, threads=threads, cache_mb=cache_mb)
    paths = [frame_path(driver._runner.source(0, p), network) is not None for p in range(driver.pipelines)]
    games = play_all(driver, [GameOrder(i, seed=100 + i) for i in range(4)], timeout=120)
    return games, driver.figures(), paths


@pytest.mark.parametrize("threads, cache_mb", [(1, 0), (1, 4), (2, 4)])
def test_a_mover_frame_network_plays_the_same_games_on_both_paths(onnx_network, threads, cache_mb):
    fast, fast_figures, fast_paths = play(onnx_network, threads, cache_mb)
    ordinary, ordinary_figures, ordinary_paths = play(WithoutBareRun(onnx_network), threads, cache_mb)
    assert fast_paths == [True] * threads and ordinary_paths == [False] * threads
    for a, b in zip(fast, ordinary):
        assert a.index == b.index and a.moves > 0
        for field in ("history", "policies", "payoff", "scores"):
            np.testing.assert_array_equal(getattr(a, field), getattr(b, field))
        for field in ("root_values", "root_visits", "priors", "q_values", "full_search"):
            np.testing.assert_array_equal(getattr(a.roots, field), getattr(b.roots, field))
    assert fast_figures.evaluations == ordinary_figures.evaluations
    if threads == 1:  # one pipeline: the same batches, answered from the cache alike
        for field in ("network_evaluations", "cache_hits", "served", "batches"):
            assert getattr(fast_figures, field) == getattr(ordinary_figures, field), field
