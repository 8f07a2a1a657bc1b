"""The network exported to ONNX and served by ONNX Runtime."""
import numpy as np
import pytest
import tarnex

torch = pytest.importorskip("torch")
pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

from tarnex_zero.networks import features, make_evaluator, save_checkpoint  # noqa: E402
from tarnex_zero.networks.onnx_export import export_checkpoint  # noqa: E402


def game_planes(seed=0, every=9, input_format=1):
    """Every few positions of a random game, as a network of input_format is sent them."""
    rng = np.random.default_rng(seed)
    game = tarnex.Game()
    while not game.over:
        game.apply(int(rng.choice(game.legal_tiles())))
    cells = [cell for _, cell in game.history]
    requests = features.position_features(cells, input_format)[::every].astype(np.float32)
    return requests.reshape(-1, *features.request_shape(input_format))


def spread_batch_norm(evaluator):
    generator = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for module in evaluator.model.modules():
            if isinstance(module, torch.nn.BatchNorm2d):
                for tensor, low, high in ((module.running_mean, -0.5, 0.5), (module.running_var, 0.5, 2.0),
                                          (module.weight, 0.5, 1.5), (module.bias, -0.2, 0.2)):
                    tensor.copy_(torch.rand(tensor.shape, generator=generator) * (high - low) + low)
    evaluator.refresh()


@pytest.fixture(scope="module", params=features.FORMATS, ids=lambda f: f"format-{f}")
def exported(tmp_path_factory, request):
    path = tmp_path_factory.mktemp("onnx") / "net.pt"
    resnet = make_evaluator("resnet", seed=4, blocks=2, channels=16, threads=2, input_format=request.param)
    spread_batch_norm(resnet)
    save_checkpoint(resnet, path)
    export_checkpoint(path)
    return resnet, path


# Shapes of a network beside the dense policy head without global pooling (the fixture's).
LEVERS = {
    "conv-policy": dict(policy_head="conv"),
    "global-pool": dict(global_pool_blocks=(1,)),
    "both": dict(policy_head="conv", global_pool_blocks=(0, 1), global_pool_channels=3),
}


@pytest.mark.parametrize("lever", ["dense", *LEVERS])
def test_onnx_runtime_answers_as_pytorch(exported, tmp_path, lever):
    """... for every policy head and pooling, with batch norms of spread statistics (which the
    PyTorch evaluator and the export fold into the convolutions), and so does a cluster worker's copy."""
    from tarnex_zero.networks import evaluator_from_payload, network_payload, resnet as resnet_module

    if lever == "dense":
        resnet, path = exported
    else:
        torch.manual_seed(5)
        model = resnet_module.ResNet(blocks=2, channels=16, **LEVERS[lever])
        resnet = resnet_module.ResNetEvaluator(model, torch.device("cpu"))
        spread_batch_norm(resnet)
        path = tmp_path / "net.pt"
        save_checkpoint(resnet, path)
        export_checkpoint(path)
        loaded = make_evaluator("resnet", checkpoint=path, threads=2)
        assert loaded.hparams == model.hparams and loaded.checksum == resnet.checksum
        x = torch.from_numpy(game_planes(every=20))
        with torch.no_grad():  # the folded copy answers as the network itself
            for got, want in zip(resnet_module.inference_copy(model)(x), model.eval()(x)):
                np.testing.assert_allclose(got.numpy(), want.numpy(), atol=1e-4, rtol=1e-4)
        remote = evaluator_from_payload(network_payload(loaded), threads=1)
        np.testing.assert_allclose(remote.evaluate(x.numpy())[0], loaded.evaluate(x.numpy())[0], atol=1e-5)
    served = make_evaluator("onnx", checkpoint=path, threads=2)
    assert served.name == "onnx" and served.frame == "mover"
    assert served.checksum == resnet.checksum and served.input_format == resnet.input_format
    planes = game_planes(input_format=resnet.input_format)
    assert len(planes) > 20
    for batch in (planes[:1], planes):
        logits, values = served.evaluate(batch)
        want_logits, want_values = resnet.evaluate(batch)
        assert logits.dtype == np.float32 and logits.shape == want_logits.shape
        np.testing.assert_allclose(logits, want_logits, atol=1e-3, rtol=1e-4)
        np.testing.assert_allclose(values, want_values, atol=1e-5, rtol=1e-4)
    players = np.arange(len(planes)) % 4  # given players are used as given
    np.testing.assert_allclose(served.evaluate(planes, player=players)[0],
                               resnet.evaluate(planes, player=players)[0], atol=1e-3, rtol=1e-4)


def test_auto_serves_the_onnx_file_beside_a_checkpoint(exported, tmp_path):
    resnet, path = exported
    assert make_evaluator("auto", checkpoint=path, threads=2).name == "onnx"
    assert make_evaluator("auto", checkpoint=path.with_suffix(".onnx"), threads=2).name == "onnx"
    alone = tmp_path / "alone.pt"
    alone.write_bytes(path.read_bytes())
    assert make_evaluator("auto", checkpoint=alone, threads=2).name == "resnet"


@pytest.mark.parametrize(
    "setup, message",
    [
        ("no-checkpoint", "needs a checkpoint"),
        ("missing", "there is no ONNX file"),
        ("garbage", "is not an ONNX network file"),
        ("resnet-on-onnx", "is an ONNX file: serve it with the onnx network"),
    ],
)
def test_onnx_refusals_are_one_line(exported, tmp_path, setup, message):
    _, path = exported
    kind, checkpoint = "onnx", None
    if setup == "missing":
        checkpoint = tmp_path / "other.pt"
    elif setup == "garbage":
        checkpoint = tmp_path / "bad.onnx"
        checkpoint.write_bytes(b"\x08\x07not a model" * 20)
    elif setup == "resnet-on-onnx":
        kind, checkpoint = "resnet", path.with_suffix(".onnx")
    with pytest.raises(ValueError, match=message) as info:
        make_evaluator(kind, checkpoint=checkpoint)
    assert "\n" not in str(info.value)


def test_export_refuses_a_network_that_onnx_runtime_would_answer_differently(exported, tmp_path, monkeypatch):
    """The check at export compares real outputs: a graph that differs from the network is not written."""
    from tarnex_zero.networks import onnx_export

    resnet, _ = exported
    real_build = onnx_export.build_model

    def shifted_build(model, frame="mover"):
        built = real_build(model, frame)
        for initializer in built.graph.initializer:
            if initializer.name == "logits.bias":
                values = onnx_export.numpy_helper.to_array(initializer) + 0.01
                initializer.CopyFrom(onnx_export.numpy_helper.from_array(values, initializer.name))
        return built

    monkeypatch.setattr(onnx_export, "build_model", shifted_build)
    with pytest.raises(ValueError, match="differs from PyTorch"):
        onnx_export.export(resnet.model, tmp_path / "x.onnx")
    assert not (tmp_path / "x.onnx").exists()


def test_a_network_with_the_earlier_conv_value_head_still_loads_plays_and_exports(tmp_path):
    """Checkpoints written before the pooled value head keep their hyper-parameters and answer the
    same through PyTorch and ONNX Runtime."""
    from tarnex_zero.networks import resnet

    torch.manual_seed(3)
    model = resnet.ResNet(blocks=1, channels=8, head="conv")
    assert "head" not in model.hparams and not model.has_aux
    path = tmp_path / "conv.pt"
    resnet.write_checkpoint(resnet.checkpoint_dict(model), path)
    export_checkpoint(path)
    loaded = make_evaluator("resnet", checkpoint=path, threads=2)
    assert loaded.model.head == "conv"
    served = make_evaluator("onnx", checkpoint=path, threads=2)
    planes = game_planes(seed=1)
    want_logits, want_values = loaded.evaluate(planes)
    logits, values = served.evaluate(planes)
    np.testing.assert_allclose(logits, want_logits, atol=1e-3, rtol=1e-4)
    np.testing.assert_allclose(values, want_values, atol=1e-5, rtol=1e-4)
    # ... and on a cluster worker, whose copy is rebuilt from the hyper-parameters.
    from tarnex_zero.networks import evaluator_from_payload, network_payload

    remote = evaluator_from_payload(network_payload(loaded), threads=1)
    np.testing.assert_allclose(remote.evaluate(planes)[1], want_values, atol=1e-6)
