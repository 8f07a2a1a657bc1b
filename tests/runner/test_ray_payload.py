"""What travels to a cluster worker: the network as plain data, rebuilt into the same network,
and a native game's policies as their non-zero entries, rebuilt exactly."""
import numpy as np
import pytest

from tarnex_zero.cluster import SparsePolicies
from tarnex_zero.networks import evaluator_from_payload, network_payload
from tarnex_zero.networks import make_evaluator


def _planes(batch=6, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((batch, 5, 20, 20)) < 0.2).astype(np.float32)


def _network(kind, tmp_path):
    if kind == "uniform":
        return make_evaluator("uniform")
    pytest.importorskip("torch")
    resnet = make_evaluator("resnet", seed=5, threads=1)
    if kind == "resnet":
        return resnet
    pytest.importorskip("onnx")
    pytest.importorskip("onnxruntime")
    from tarnex_zero.networks import save_checkpoint
    from tarnex_zero.networks.onnx_export import export_checkpoint

    save_checkpoint(resnet, tmp_path / "net.pt")
    export_checkpoint(tmp_path / "net.pt")
    return make_evaluator("onnx", checkpoint=tmp_path / "net.onnx", threads=1)


@pytest.mark.parametrize("kind", ["uniform", "resnet", "onnx"])
def test_the_network_a_worker_builds_is_the_drivers(kind, tmp_path):
    import pickle

    sent = _network(kind, tmp_path)
    payload = pickle.loads(pickle.dumps(network_payload(sent)))  # as the object store carries it
    assert payload["kind"] == kind  # plain data, not the evaluator object
    if kind == "onnx":
        (tmp_path / "net.onnx").unlink()  # the worker needs no file of the driver's
    built = evaluator_from_payload(payload, threads=1)
    assert built.name == sent.name and built.checksum == sent.checksum
    assert getattr(built, "frame", None) == getattr(sent, "frame", None)
    planes = _planes()
    for mine, theirs in zip(built.evaluate(planes), sent.evaluate(planes)):
        np.testing.assert_allclose(mine, theirs, rtol=1e-5, atol=1e-6)


def test_a_changed_network_is_refused_on_the_worker():
    pytest.importorskip("torch")
    payload = network_payload(make_evaluator("resnet", seed=5, threads=1))
    key = next(iter(payload["state"]))
    payload["state"][key] = payload["state"][key] + 1.0
    with pytest.raises(ValueError, match="checksum differs"):
        evaluator_from_payload(payload, threads=1)


def test_sparse_policies_rebuild_the_array_exactly():
    rng = np.random.default_rng(1)
    dense = np.where(rng.random((300, 400)) < 0.05, rng.random((300, 400)), 0).astype(np.float32)
    dense[7] = np.nan  # a row searched without a visit
    dense[8] = 0.0
    import pickle

    wire = pickle.dumps(SparsePolicies(dense))
    back = pickle.loads(wire).dense()
    assert back.dtype == np.float32 and back.shape == dense.shape
    np.testing.assert_array_equal(back, dense)
    assert len(wire) < dense.nbytes / 3
    assert pickle.loads(wire).roots() is None


def test_search_roots_travel_with_the_policies_and_come_back_exactly():
    import pickle

    from tarnex_zero.records import RootStats

    rng = np.random.default_rng(2)
    moves = 200
    children = rng.random((moves, 400)) < 0.1
    priors = np.where(children, rng.random((moves, 400)), 0).astype(np.float32)
    priors[5, np.flatnonzero(children[5])[:1]] = 0.0  # a child whose prior underflowed, visited all the same
    visited = children & (rng.random((moves, 400)) < 0.3)
    visited[5, np.flatnonzero(children[5])[:1]] = True
    q_values = np.where(visited, rng.random((moves, 400)), np.nan).astype(np.float32)
    roots = RootStats(rng.random(moves).astype(np.float32), np.full(moves, 16, np.int32), priors, q_values)
    roots.root_values[3] = np.nan  # a search-free seat's move
    policies = np.where(visited, 0.1, 0).astype(np.float32)
    back = pickle.loads(pickle.dumps(SparsePolicies(policies, roots)))
    np.testing.assert_array_equal(back.dense(), policies)
    for key, array in roots.arrays().items():
        np.testing.assert_array_equal(getattr(back.roots(), key), array)
