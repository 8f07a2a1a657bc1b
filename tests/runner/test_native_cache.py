"""The evaluation cache from Python and in front of the network of every transport."""
import numpy as np
import pytest

from runner_helpers import FAST, cli, only_complete_records, summary
from tarnex_zero.inference.cache import EvalCache, cache_entries, make_cache
from tarnex_zero.inference import InferenceServer


class RuleNetwork:
    """Deterministic: the reply of a row is a function of its planes; counts the rows it evaluated."""

    name, checksum = "rule", "1" * 64

    def __init__(self, offset=0.0):
        self.offset = offset
        self.rows = 0
        self.batches = []

    def evaluate(self, planes, players=None):
        planes = np.asarray(planes, np.float32).reshape(len(planes), 5, 400)
        self.rows += len(planes)
        self.batches.append(len(planes))
        logits = planes[:, 1, :] * 2.0 - planes[:, 0, :] + self.offset
        own = planes[:, 1, :].sum(axis=1, keepdims=True)
        values = np.concatenate([own, own + 1, own + 2, own + 3], axis=1) / 1000.0
        return logits.astype(np.float32), values.astype(np.float32)


def planes_of(seeds):
    out = np.zeros((len(seeds), 5, 20, 20), np.float32)
    for i, s in enumerate(seeds):
        out[i] = (np.random.default_rng(s).random((5, 20, 20)) < 0.3)
    return out


def serve(server, planes):
    return server.serve(planes)


def test_a_batch_is_served_exactly_as_the_network_would_and_repeats_do_not_reach_it():
    net, plain = RuleNetwork(), RuleNetwork()
    server = InferenceServer(None, net, max_batch=16, gather_timeout=0, cache=make_cache(4))
    seeds = [1, 2, 1, 3, 2, 1]
    planes = planes_of(seeds)
    logits, values = serve(server, planes)
    want_l, want_v = plain.evaluate(planes)
    assert np.array_equal(logits, want_l) and np.array_equal(values, want_v)
    assert net.rows == 3, "identical rows of one batch are evaluated once"
    assert server.network_evaluations == 3 and server.cache_hits == 3
    # A second batch of known positions never reaches the network.
    logits2, values2 = serve(server, planes_of([3, 1, 2]))
    assert net.rows == 3 and server.cache_hits == 6
    assert np.array_equal(logits2, plain.evaluate(planes_of([3, 1, 2]))[0])
    # A request that is not exact 0/1 is evaluated, never stored.
    odd = planes_of([1]).copy()
    odd[0, 4, 0, 0] = 0.5
    serve(server, odd)
    serve(server, odd)
    assert net.rows == 5


def test_the_players_to_move_reach_the_network_only_for_the_rows_it_evaluates():
    seen = []

    class Players(RuleNetwork):
        def evaluate(self, planes, players=None):
            seen.append(None if players is None else players.tolist())
            return super().evaluate(planes)

    server = InferenceServer(None, Players(), max_batch=16, gather_timeout=0, cache=make_cache(4))
    server.serve(planes_of([1, 2, 1, 3]), np.array([0, 1, 0, 2], np.int8))
    server.serve(planes_of([3, 4]), np.array([2, 3], np.int8))
    server.serve(planes_of([5]))
    assert seen == [[0, 1, 2], [3], None]


def test_a_new_network_empties_the_cache():
    first, second = RuleNetwork(), RuleNetwork(offset=1.0)
    server = InferenceServer(None, first, max_batch=16, gather_timeout=0, cache=make_cache(4))
    planes = planes_of([7, 8])
    serve(server, planes)
    server.set_evaluator(second)
    logits, _ = serve(server, planes)
    assert second.rows == 2 and np.array_equal(logits, second.evaluate(planes)[0])


@pytest.mark.parametrize("cache_mb", [0, 0.001])
def test_off_or_too_small_for_one_entry_means_every_row_reaches_the_network(cache_mb):
    net = RuleNetwork()
    server = InferenceServer(None, net, max_batch=16, gather_timeout=0, cache=make_cache(cache_mb))
    serve(server, planes_of([1, 1, 1]))
    assert net.rows == 3 and server.cache_hits == 0


def test_the_budget_bounds_the_entries():
    cache = make_cache(1)
    assert cache.capacity <= cache_entries(1) == (1 << 20) // EvalCache.entry_bytes
    net = RuleNetwork()
    server = InferenceServer(None, net, max_batch=16, gather_timeout=0, cache=cache)
    for start in range(0, 2000, 100):
        serve(server, planes_of(range(start, start + 100)))
    assert len(cache) <= cache.capacity and cache.stats["evictions"] > 0


def test_plan_refuses_misuse():
    cache = make_cache(1)
    with pytest.raises(ValueError):
        cache.plan(np.zeros((2, 5, 20, 19), np.float32))
    plan = cache.plan(planes_of([1, 2]))
    with pytest.raises(ValueError, match=r"\(2, 400\)"):
        plan.complete(np.zeros((1, 400), np.float32), np.zeros((1, 4), np.float32))
    plan.complete(np.zeros((2, 400), np.float32), np.zeros((2, 4), np.float32))
    with pytest.raises(ValueError, match="completed"):
        plan.complete(np.zeros((2, 400), np.float32), np.zeros((2, 4), np.float32))


# The native pipelines answer the uniform network themselves, without the cache: their runs count
# the cache in front of a network that servers answer (the package's own, on ONNX Runtime).
SERVED = {"native": ["--network", "onnx", "--checkpoint", "default", "--sims-per-move", "2", "--no-progress"],
          "inproc": FAST, "mp": FAST}


@pytest.mark.parametrize("transport", ["native", "inproc", "mp"])
def test_every_transport_reports_requests_network_evaluations_and_hits(tmp_path, transport):
    res = cli("selfplay", "--games", 2, "--in-flight", 2, "--transport", transport, "--out", tmp_path / "run",
              "--summary-json", tmp_path / "s.json", *SERVED[transport])
    assert res.returncode == 0, res.stderr
    s = summary(tmp_path / "s.json")
    assert s["evaluations"] == s["network_evaluations"] + s["cache_hits"]
    assert s["cache_hits"] > 0 and s["network_evaluations"] > 0
    assert "answered by the cache" in res.stdout
    assert only_complete_records(tmp_path / "run") == {0, 1}

    off = cli("selfplay", "--games", 1, "--in-flight", 1, "--transport", transport, "--out", tmp_path / "off",
              "--cache-mb", 0, "--summary-json", tmp_path / "off.json", *SERVED[transport])
    assert off.returncode == 0, off.stderr
    s = summary(tmp_path / "off.json")
    assert s["cache_hits"] == 0 and s["network_evaluations"] == s["evaluations"] > 0


def test_the_native_pipelines_answer_the_uniform_network_without_the_cache(tmp_path):
    res = cli("selfplay", "--games", 2, "--in-flight", 2, "--transport", "native", "--out", tmp_path / "run",
              "--summary-json", tmp_path / "s.json", *FAST)
    assert res.returncode == 0, res.stderr
    s = summary(tmp_path / "s.json")
    assert s["cache_hits"] == 0 and s["network_evaluations"] == s["evaluations"] > 0
    assert only_complete_records(tmp_path / "run") == {0, 1}


@pytest.mark.parametrize("changed", [0, 1999, 2000, 4399, 4400, 4483])
def test_a_cache_of_format_2_keys_every_value_of_the_request(changed):
    """Two requests of input format 2 that differ in one value (in the five planes, the piece in
    progress, the corners or the pieces left) are two entries; the same request is one. A cache of
    the five planes keeps its entry size."""
    from tarnex_zero.networks.features import FORMAT_RICH, input_floats

    floats = input_floats(FORMAT_RICH)
    cache = make_cache(1, floats)
    assert cache.floats == floats and 0 < cache.capacity <= cache_entries(1, floats)
    assert EvalCache.entry_bytes_for(2000) == EvalCache.entry_bytes and make_cache(1).capacity <= cache_entries(1)
    rows = np.zeros((3, floats), np.float32)
    rows[:, 4400] = 1.0
    rows[1, changed] = 1.0 - rows[1, changed]
    plan = cache.plan(rows)
    assert list(plan.need) == [0, 1] and plan.duplicates == 1
    logits = np.stack([np.full(400, 1.0), np.full(400, 2.0)]).astype(np.float32)
    values = np.full((2, 4), 0.25, np.float32)
    out_logits, _ = plan.complete(logits, values)
    assert out_logits[:, 0].tolist() == [1.0, 2.0, 1.0]
    again = cache.plan(rows[::-1].copy())
    assert len(again.need) == 0 and again.hits == 3
    with pytest.raises(ValueError, match="4484"):
        cache.plan(np.zeros((1, 5, 20, 20), np.float32))
