"""The network that comes with the package: installed with it, matching its provenance, answering alike
on every serving path, played by auto without a checkpoint and named default wherever a checkpoint is."""
import json
from pathlib import Path

import numpy as np
import pytest
from runner_helpers import check_record, cli, record_files
from tarnex_zero import records
from tarnex_zero.networks import default as shipped
from tarnex_zero.networks import features

pytest.importorskip("onnxruntime")
pytestmark = pytest.mark.skipif(shipped.shipped_checkpoint() is None,
                                reason="this build of the package has no default network")

from tarnex_zero.networks import make_evaluator  # noqa: E402

PLAY = ["--sims-per-move", "2", "--no-progress", "--in-flight", "1"]


def legal_softmax(logits, requests):
    legal = features.legal_cells(requests) > 0
    masked = np.where(legal, logits.astype(np.float64), -np.inf)
    masked -= masked.max(axis=1, keepdims=True)
    weights = np.exp(masked)
    return weights / weights.sum(axis=1, keepdims=True)


def requests_of(history, input_format):
    """The requests a native game sent for each position of a record (float32, the format's shape)."""
    rows = features.position_features(history[:, 1], input_format).astype(np.float32)
    return rows.reshape(len(rows), *features.request_shape(input_format))


def test_the_default_network_is_in_the_installed_package_and_matches_its_provenance():
    folder = shipped.shipped_folder()
    source_package = Path(__file__).resolve().parents[2] / "python"
    assert source_package not in folder.parents and "site-packages" in folder.parts
    assert shipped.check_provenance() == []
    about = shipped.provenance()
    for key in ("command", "generation", "arena", "date", "files", "network"):
        assert about.get(key), key
    assert {"network.onnx", "network.pt"} <= set(about["files"])

    def strings(value):
        if isinstance(value, dict):
            return [s for item in value.values() for s in strings(item)]
        if isinstance(value, list):
            return [s for item in value for s in strings(item)]
        return [value] if isinstance(value, str) else []

    # Every path in it is the loop folder's own: none names a folder of the machine that made it.
    assert [text for text in strings(about) if text.startswith("/")] == []
    for name, digest in about["files"].items():
        assert shipped.sha256_of(folder / name) == digest and len(digest) == 64
    assert sum((folder / name).stat().st_size for name in about["files"]) < 8 << 20  # a few MB at most
    served = make_evaluator("onnx", checkpoint="default", threads=1)
    assert served.checksum == about["network"]["checksum"]
    if about["int8"]["written"]:
        assert "network.int8.onnx" in about["files"]
        assert make_evaluator("auto", checkpoint="default", precision="int8", threads=1).checksum == \
            about["network"]["checksum"] + "-int8"


def test_the_default_network_loads_as_the_network_it_was_and_exports_to_its_own_onnx_graph():
    """The shipped checkpoint is the network its provenance describes (input format, policy head,
    pooling blocks): exported again it is exactly the graph that ships beside it."""
    pytest.importorskip("torch")
    onnx = pytest.importorskip("onnx")
    from tarnex_zero.networks import onnx_export, resnet

    model, frame, data = resnet.read_checkpoint(shipped.shipped_folder() / "network.pt")
    about = shipped.provenance()["network"]
    assert model.hparams == data["hparams"] and model.input_format == about["input_format"]
    assert {k: about[k] for k in model.hparams} == model.hparams
    assert resnet.state_checksum(model) == data["checksum"] == about["checksum"]
    shipped_graph = onnx.load(str(shipped.shipped_folder() / "network.onnx")).graph
    assert onnx_export.build_model(model, frame).graph == shipped_graph


@pytest.mark.parametrize("network, precision, tolerance", [
    ("auto", "float", 1e-5),  # the float ONNX file
    ("resnet", "float", 1e-3),  # network.pt on PyTorch, against the ONNX file
    ("auto", "int8", 1e-5),  # the int8 file
])
def test_native_games_get_the_default_networks_own_answers(tmp_path, network, precision, tolerance):
    """The priors and values a native game recorded at its roots are the network's answers for those
    positions, evaluated directly: the serving path changes nothing (PyTorch within float tolerance)."""
    if network == "resnet":
        pytest.importorskip("torch")
    if precision == "int8" and not shipped.provenance()["int8"]["written"]:
        pytest.skip("the default network has no int8 form")
    out = tmp_path / "r"
    res = cli("selfplay", "--games", 1, "--out", out, "--network", network, "--checkpoint", "default",
              "--precision", precision, "--game-seed", 3, "--network-threads", 1, *PLAY, timeout=600)
    assert res.returncode == 0, res.stderr
    record = check_record(record_files(out)[0])
    direct = make_evaluator("onnx", checkpoint="default", precision=precision, threads=1)
    requests = requests_of(record.history, direct.input_format)
    logits, values = direct.evaluate(requests, record.history[:, 0])
    searched = record.roots.root_visits > 0
    np.testing.assert_allclose(record.roots.priors[searched], legal_softmax(logits, requests)[searched],
                               atol=tolerance)
    movers = record.history[:, 0].astype(np.int64)  # the mover p's value is element k = 2p mod 4
    mover_values = values[np.arange(len(movers)), (2 * movers) % 4]
    np.testing.assert_allclose(record.roots.root_values[searched], mover_values[searched], atol=tolerance)


def _ask(put, recv, planes, count):
    """What a game of the self-play module does: a request on the queue, the reply from its pipe."""
    answers = []
    for i in range(count):
        put((0, planes[i].reshape(5, 400).tolist()))
        logits, values = recv()
        answers.append((np.asarray(logits, np.float32), np.asarray(values, np.float32)))
    return answers


def _mp_game(request, reply, result, planes, count):
    result.send(_ask(request.send, reply.recv, planes, count))


@pytest.mark.parametrize("transport", ["inproc", "mp"])
def test_the_module_transports_serve_the_default_network_or_refuse_it_in_one_line(tmp_path, transport):
    """The self-play module's games send the five planes alone: a default network of a richer input
    format is refused before any game, in one line naming the transport that serves it; one of
    the five planes is served its own answers."""
    if make_evaluator("auto", checkpoint="default", threads=1).input_format != 1:
        out = tmp_path / "r"
        res = cli("selfplay", "--games", 1, "--out", out, "--transport", transport, "--checkpoint", "default", *PLAY)
        assert res.returncode == 2 and len(res.stderr.strip().splitlines()) == 1, res.stderr
        assert f"which --transport {transport} cannot build" in res.stderr and "use --transport native" in res.stderr
        assert not out.exists() or record_files(out) == []
        return
    _the_module_transports_serve_the_default_networks_own_answers(transport)


def _the_module_transports_serve_the_default_networks_own_answers(transport):
    """Requests of the self-play module's games, through the compiled transport (inproc) or a
    worker process's pipes (mp), to the inference server with its cache: the replies are
    the network's answers for those planes."""
    import multiprocessing

    import tarnex
    from tarnex_zero.inference.server import InferenceServer
    from tarnex_zero.inference.transport import MpBatchSource, Transport

    record_planes = np.zeros((60, 5, 20, 20), np.float32)
    position, rng = tarnex.Game(), np.random.default_rng(0)
    for i in range(len(record_planes)):
        record_planes[i] = np.asarray(position.planes(), np.float32).reshape(5, 20, 20)
        position.apply(int(rng.choice(position.legal_tiles())))
    evaluator = make_evaluator("auto", checkpoint="default", threads=1)
    want_logits, want_values = evaluator.evaluate(record_planes)
    planes = np.concatenate([record_planes, record_planes[:10]])  # the last ten come from the cache
    if transport == "inproc":
        source = Transport(1)
    else:
        # A worker's pipes of its own, as selfplay --transport mp makes them: requests out, replies in.
        (take, request), (reply, give) = multiprocessing.Pipe(duplex=False), multiprocessing.Pipe(duplex=False)
        result, result_end = multiprocessing.Pipe()
        source = MpBatchSource([take], [give])
    server = InferenceServer.for_network(source, evaluator, batch_size=8, batch_wait_ms=1.0, cache_mb=1)
    server.start()
    try:
        if transport == "inproc":
            with source.pipe(0) as pipe:
                answers = _ask(source.put, pipe.recv, planes, len(planes))
        else:
            worker = multiprocessing.get_context("fork").Process(
                target=_mp_game, args=(request, reply, result_end, planes, len(planes)))
            worker.start()
            answers = result.recv()
            worker.join(30)
    finally:
        server.stop()
    assert len(answers) == len(planes) and server.cache_hits >= 10
    for i, (logits, values) in enumerate(answers):
        j = i % len(record_planes)
        np.testing.assert_allclose(logits, want_logits[j], atol=1e-5)
        np.testing.assert_allclose(values, want_values[j], atol=1e-6)


def test_auto_plays_the_default_network_and_the_same_command_runs_twice(tmp_path):
    out = tmp_path / "demo"
    for games in (1, 1, 2):
        res = cli("selfplay", "--games", games, "--out", out, "--sims-per-move", 2, "--no-progress")
        assert res.returncode == 0, res.stderr
    names = {json.dumps(check_record(path).metadata["network"], sort_keys=True) for path in record_files(out)}
    assert len(record_files(out)) == 2 and len(names) == 1
    assert json.loads(names.pop())["checksum"] == shipped.provenance()["network"]["checksum"]


@pytest.mark.parametrize("command", [
    ["selfplay", "--games", 1, "--out", "OUT", "--checkpoint", "default", *PLAY],
    ["arena", "default", "greedy", "--games", 8, "--sims", 2, "--no-progress", "--json", "OUT.json"],
    ["arena", "default@2", "uniform@2", "--games", 8, "--precision", "int8", "--no-progress", "--json", "OUT.json"],
    ["train", "RECORDS", "--out", "OUT", "--init", "default", "--steps", 1, "--batch-size", 16, "--threads", 2,
     "--no-progress"],
])
def test_default_is_accepted_wherever_a_checkpoint_is(tmp_path, command):
    if command[0] == "train":
        pytest.importorskip("torch")
        made = cli("selfplay", "--games", 1, "--out", tmp_path / "records", "--network", "uniform", *PLAY)
        assert made.returncode == 0, made.stderr
    if "int8" in command and not shipped.provenance()["int8"]["written"]:
        pytest.skip("the default network has no int8 form")
    places = {"OUT": tmp_path / "out", "OUT.json": tmp_path / "out.json", "RECORDS": tmp_path / "records"}
    res = cli(*[places.get(a, a) if isinstance(a, str) else a for a in command])
    assert res.returncode == 0, res.stderr
    if command[0] == "arena":
        result = json.loads((tmp_path / "out.json").read_text())
        assert result["a"]["label"].startswith("default") and result["a"]["path"].startswith(
            str(shipped.shipped_folder()))
        assert result["a"]["path"].endswith(".int8.onnx") is ("int8" in command)
    if command[0] == "train":
        import torch

        saved = torch.load(tmp_path / "out" / "checkpoint.pt", weights_only=True)
        assert saved["training"]["settings"]["init"] == "default"


@pytest.mark.parametrize("torch_installed", [True, False])
def test_auto_without_a_checkpoint_is_the_default_network_with_or_without_pytorch(monkeypatch, torch_installed):
    import sys

    if not torch_installed:
        monkeypatch.setitem(sys.modules, "torch", None)
    lines = []
    evaluator = make_evaluator("auto", log=lines.append, threads=1)
    assert evaluator.name == "onnx" and lines == []
    assert evaluator.checksum == shipped.provenance()["network"]["checksum"]
