"""The int8 network: exported by training beside the float one, checked against it, served on request."""
import json

import numpy as np
import pytest
from runner_helpers import FAST, cli, record_files
from tarnex_zero import records

torch = pytest.importorskip("torch")
pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

from tarnex_zero.networks import features, make_evaluator, quantize  # noqa: E402
from tarnex_zero.training import TrainSettings, load_window, train  # noqa: E402

TINY = dict(blocks=1, channels=8, batch_size=32, steps=12, threads=2, progress=False, plot=False)


@pytest.fixture(scope="module")
def games(tmp_path_factory):
    folder = tmp_path_factory.mktemp("int8") / "records"
    res = cli("selfplay", "--games", 4, "--out", folder, *FAST, "--game-seed", 5)
    assert res.returncode == 0, res.stderr
    return folder


@pytest.fixture(scope="module", params=features.FORMATS, ids=lambda f: f"format-{f}")
def trained(games, tmp_path_factory, request):
    out = tmp_path_factory.mktemp("int8") / "net"
    summary = train(TrainSettings(data=[games], out=out, int8=True, input_format=request.param, **TINY),
                    echo=lambda line: None)
    return out, summary, request.param


@pytest.fixture(scope="module", params=["dense-format-1", "dense", "conv-policy", "global-pool"])
def trained_each(request, games, tmp_path_factory):
    """A network of each input format, and one of each other policy head and pooling (of the newest
    format): (folder, summary, input format)."""
    lever = {"dense-format-1": dict(input_format=1), "dense": {}, "conv-policy": dict(policy_head="conv"),
             "global-pool": dict(global_pool=True)}[request.param]
    out = tmp_path_factory.mktemp("int8") / "net"
    settings = TrainSettings(data=[games], out=out, int8=True, **TINY, **lever)
    return out, train(settings, echo=lambda line: None), settings.input_format


def window_planes(folder, input_format):
    """The window's positions as the network of input_format takes them, in its frame."""
    window = load_window([folder], validation=0.0, input_format=input_format)
    return features.unpack(window.planes, input_format)


def test_training_writes_an_int8_network_that_agrees_with_the_float_one(trained_each, games):
    out, summary, input_format = trained_each
    assert summary.int8 == out / "checkpoint.int8.onnx" and summary.int8.is_file()
    check = summary.int8_check
    assert check["passed"] and check["positions"] > 0 and check["calibration_positions"] > 0
    assert check["agreement"] >= quantize.MIN_AGREEMENT and check["max_value_gap"] <= quantize.MAX_VALUE_GAP
    assert summary.as_dict()["int8"] == str(summary.int8)
    # The figures are the file's: measured again on the same positions they come out the same.
    planes = window_planes(games, input_format)
    again = quantize.compare_networks(out / "checkpoint.onnx", summary.int8, planes)
    assert again.passed and 0.9 <= again.agreement <= 1.0 and 0 < again.max_value_gap <= quantize.MAX_VALUE_GAP
    # Quantized for real: the graph holds 8-bit weights, and its answers are not the float network's.
    import onnx

    model = onnx.load(str(summary.int8))
    assert any(init.data_type == onnx.TensorProto.INT8 for init in model.graph.initializer)
    assert any(node.op_type == "QuantizeLinear" for node in model.graph.node)
    served = make_evaluator("onnx", checkpoint=out / "checkpoint.pt", precision="int8", threads=1)
    floating = make_evaluator("onnx", checkpoint=out / "checkpoint.pt", threads=1)
    assert served.precision == "int8" and floating.precision == "float"
    assert served.input_format == floating.input_format == input_format
    assert served.checksum == floating.checksum + "-int8"
    logits, values = served.evaluate(planes[:64])
    want_logits, want_values = floating.evaluate(planes[:64])
    assert not np.array_equal(logits, want_logits)
    assert np.abs(values - want_values).max() <= quantize.MAX_VALUE_GAP


@pytest.mark.parametrize("bounds, written", [
    (dict(int8_min_agreement=0.0, int8_max_value_gap=1.0), True),
    (dict(int8_max_value_gap=0.0), False),  # no 8-bit network answers exactly as the float one
    (dict(int8_min_agreement=0.0, int8_max_value_gap=0.0), False),
])
def test_an_int8_network_that_misses_a_bound_is_not_written(games, tmp_path, bounds, written):
    lines = []
    summary = train(TrainSettings(data=[games], out=tmp_path / "net", int8=True, **TINY, **bounds),
                    echo=lines.append)
    int8 = tmp_path / "net" / "checkpoint.int8.onnx"
    assert (tmp_path / "net" / "checkpoint.onnx").is_file()  # the float export stays either way
    assert int8.is_file() is written and (summary.int8 is not None) is written
    if not written:
        assert summary.int8_refused.startswith("the int8 network was not written: ")
        assert "\n" not in summary.int8_refused and summary.int8_refused in " ".join(summary.lines())
        assert any("values differ by at most" in line for line in lines)
        assert summary.complete  # the training itself is done


def test_the_check_counts_disagreement_over_legal_cells(trained, games, tmp_path):
    """Two different float networks disagree on most positions: the check says so and refuses."""
    out, _, input_format = trained
    other = tmp_path / "other"
    train(TrainSettings(data=[games], out=other, input_format=input_format, **{**TINY, "seed": 7, "steps": 1}),
          echo=lambda line: None)
    planes = window_planes(games, input_format)
    check = quantize.compare_networks(out / "checkpoint.onnx", other / "checkpoint.onnx", planes)
    assert check.agreement < 0.9 and not check.passed
    same = quantize.compare_networks(out / "checkpoint.onnx", out / "checkpoint.onnx", planes)
    assert same.agreement == 1.0 and same.max_value_gap == 0.0 and same.passed
    with pytest.raises(quantize.QuantizationRefused, match="agrees on"):
        quantize.quantize(out / "checkpoint.onnx", tmp_path / "x.int8.onnx", planes[:32], planes,
                          min_agreement=1.0, max_value_gap=0.0)
    assert not (tmp_path / "x.int8.onnx").exists()


def test_selfplay_serves_the_int8_network_when_asked(trained, tmp_path):
    out, _, _ = trained
    for precision in ("int8", "float"):
        folder = tmp_path / precision
        res = cli("selfplay", "--games", 1, "--out", folder, "--checkpoint", out / "checkpoint.pt",
                  "--precision", precision, "--sims-per-move", 2, "--no-progress", "--game-seed", 1)
        assert res.returncode == 0, res.stderr
        network = records.read_record(record_files(folder)[0]).metadata["network"]
        assert network["name"] == "onnx"
        assert network["checksum"].endswith("-int8") is (precision == "int8")


@pytest.mark.parametrize("args, message", [
    (["--network", "resnet", "--precision", "int8"], "served by ONNX Runtime"),
    (["--network", "uniform", "--precision", "int8"], "has no int8 form"),
    (["--precision", "int8", "--checkpoint", "FLOAT_ONLY"], "there is no int8 network"),
])
def test_int8_serving_refusals_are_one_line(trained, tmp_path, args, message):
    out, _, _ = trained
    float_only = tmp_path / "float.pt"
    float_only.write_bytes((out / "checkpoint.pt").read_bytes())
    if "--checkpoint" not in args and "uniform" not in args:
        args = [*args, "--checkpoint", out / "checkpoint.pt"]
    args = [float_only if a == "FLOAT_ONLY" else a for a in args]
    res = cli("selfplay", "--games", 1, "--out", tmp_path / "r", "--sims-per-move", 2, "--no-progress", *args)
    assert res.returncode == 2 and message in res.stderr and len(res.stderr.strip().splitlines()) == 1, res.stderr


def test_the_train_command_exports_int8_and_the_arena_plays_it(games, tmp_path):
    out = tmp_path / "net"
    res = cli("train", games, "--out", out, "--blocks", 1, "--channels", 8, "--batch-size", 32, "--steps", 4,
              "--threads", 2, "--no-progress", "--int8", "--summary-json", tmp_path / "s.json")
    assert res.returncode == 0, res.stderr
    data = json.loads((tmp_path / "s.json").read_text())
    assert data["int8"] == str(out / "checkpoint.int8.onnx") and data["int8_check"]["passed"]
    assert "int8" in res.stdout
    res = cli("arena", out / "checkpoint.pt", "uniform", "--games", 8, "--sims", 2, "--precision", "int8",
              "--no-progress", "--json", tmp_path / "a.json")
    assert res.returncode == 0, res.stderr
    result = json.loads((tmp_path / "a.json").read_text())
    assert result["a"]["path"] == str(out / "checkpoint.int8.onnx") and result["games"] == 8
