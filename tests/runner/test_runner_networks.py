"""The evaluators behind the self-play runner: uniform and the PyTorch residual network."""
import hashlib
import sys
import types

import numpy as np
import pytest
from tarnex_zero import networks
from tarnex_zero.networks import available_networks, make_evaluator, save_checkpoint


def random_planes(batch, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((batch, 5, 20, 20)) < 0.2).astype(np.float32)


@pytest.fixture
def no_torch(monkeypatch):
    """Makes `import torch` fail, as on a machine without PyTorch."""
    monkeypatch.setitem(sys.modules, "torch", None)


@pytest.fixture(scope="module")
def torch():
    return pytest.importorskip("torch")


def small_resnet(seed=1, **kwargs):
    kwargs.setdefault("blocks", 2)
    kwargs.setdefault("channels", 16)
    return make_evaluator("resnet", seed=seed, threads=2, **kwargs)


def test_available_networks():
    assert available_networks() == ["auto", "uniform", "resnet", "onnx"]


@pytest.mark.parametrize("batch", [1, 3, 64])
def test_uniform_gives_zero_logits_and_equal_values(batch):
    evaluator = make_evaluator("uniform")
    assert evaluator.name == "uniform"
    assert evaluator.checksum == hashlib.sha256(b"uniform").hexdigest()
    logits, values = evaluator.evaluate(random_planes(batch))
    assert logits.shape == (batch, 400) and logits.dtype == np.float32
    assert values.shape == (batch, 4) and values.dtype == np.float32
    assert logits.flags.c_contiguous and values.flags.c_contiguous
    assert not logits.any()
    assert (values == 0.25).all()


@pytest.mark.parametrize("shape", [(2, 5, 20, 20), (2, 5, 400), (2, 2000)])
def test_planes_layouts_accepted(shape):
    planes = networks.check_planes(np.zeros(shape, dtype=np.float64))
    assert planes.shape == (2, 5, 20, 20) and planes.dtype == np.float32
    assert planes.flags.c_contiguous


@pytest.mark.parametrize("shape", [(5, 20, 20), (2, 4, 20, 20), (2, 5, 19, 20), (2, 401)])
def test_planes_bad_shape_refused(shape):
    with pytest.raises(ValueError, match="shape"):
        make_evaluator("uniform").evaluate(np.zeros(shape, dtype=np.float32))


@pytest.mark.parametrize(
    "kind, kwargs, message",
    [
        ("bogus", {}, "unknown network 'bogus'"),
        ("uniform", {"checkpoint": "x.pt"}, "no checkpoint"),
    ],
)
def test_bad_settings_refused(kind, kwargs, message):
    with pytest.raises(ValueError, match=message):
        make_evaluator(kind, **kwargs)


def test_auto_falls_back_to_uniform_without_torch(no_torch):
    """A fresh network (a shape asked for, or a package without its own network) needs PyTorch."""
    lines = []
    evaluator = make_evaluator("auto", blocks=2, log=lines.append)
    assert evaluator.name == "uniform"
    assert len(lines) == 1 and "\n" not in lines[0]
    assert 'pip install ".[torch]"' in lines[0]


def test_resnet_without_torch_is_refused(no_torch):
    lines = []
    with pytest.raises(ValueError, match=r'pip install "\.\[torch\]"') as info:
        make_evaluator("resnet", log=lines.append)
    assert "\n" not in str(info.value)
    assert lines == []


@pytest.mark.parametrize("kind, onnx_beside, names_onnx", [
    ("auto", True, True),     # ONNX Runtime would serve the file beside the checkpoint
    ("auto", False, False),
    ("resnet", True, False),  # asked for PyTorch by name
])
def test_a_checkpoint_without_torch_names_what_would_serve_it(monkeypatch, tmp_path, kind, onnx_beside,
                                                              names_onnx):
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    checkpoint = tmp_path / "net.pt"
    checkpoint.write_bytes(b"weights")
    if onnx_beside:
        (tmp_path / "net.onnx").write_bytes(b"graph")
    with pytest.raises(ValueError, match=r'needs PyTorch.*pip install "\.\[torch\]"') as info:
        make_evaluator(kind, checkpoint=checkpoint)
    message = str(info.value)
    assert "\n" not in message
    assert ('pip install ".[onnx]"' in message and "net.onnx" in message) == names_onnx, message


def test_save_checkpoint_refuses_uniform(tmp_path):
    with pytest.raises(ValueError, match="resnet"):
        save_checkpoint(make_evaluator("uniform"), tmp_path / "u.pt")
    assert not list(tmp_path.iterdir())


# --- the residual network ------------------------------------------------------


def test_auto_uses_resnet_with_torch(torch):
    lines = []
    evaluator = make_evaluator("auto", seed=3, blocks=2, log=lines.append, threads=2)
    assert evaluator.name == "resnet"
    assert lines == []


@pytest.mark.parametrize("batch", [1, 5, 64])
def test_resnet_outputs(torch, batch):
    logits, values = small_resnet().evaluate(random_planes(batch))
    assert logits.shape == (batch, 400) and logits.dtype == np.float32
    assert values.shape == (batch, 4) and values.dtype == np.float32
    assert logits.flags.c_contiguous and values.flags.c_contiguous
    assert np.isfinite(logits).all()
    # The value head ends in a softmax: like a payoff, positive and summing to 1.
    assert (values > 0).all()
    np.testing.assert_allclose(values.sum(axis=1), 1.0, rtol=1e-5)


def _spread_batch_norm(torch, evaluator):
    """Non-trivial batch-norm statistics and affine weights, then re-derive the evaluator."""
    generator = torch.Generator().manual_seed(0)
    with torch.no_grad():
        for module in evaluator.model.modules():
            if isinstance(module, torch.nn.BatchNorm2d):
                for tensor, low, high in ((module.running_mean, -0.5, 0.5), (module.running_var, 0.5, 2.0),
                                          (module.weight, 0.5, 1.5), (module.bias, -0.2, 0.2)):
                    tensor.copy_(torch.rand(tensor.shape, generator=generator) * (high - low) + low)
    before = evaluator.checksum
    evaluator.refresh()
    assert evaluator.checksum != before


def test_folded_inference_matches_the_network(torch):
    """evaluate() runs a batch-norm-folded copy; it must answer as the trained network does."""
    evaluator = small_resnet(blocks=3, channels=8)
    _spread_batch_norm(torch, evaluator)
    planes = random_planes(5)
    # Player 0 to move: the mover's frame is the board's, the network sees the planes as they are.
    logits, values = evaluator.evaluate(planes, player=np.zeros(5, np.int64))
    with torch.no_grad():
        want_logits, want_value_logits = evaluator.model.eval()(torch.from_numpy(planes))
    np.testing.assert_allclose(logits, want_logits.numpy(), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(values, torch.softmax(want_value_logits, 1).numpy(), rtol=1e-4, atol=1e-6)


def test_resnet_rows_are_independent_of_the_batch(torch):
    """Eval-mode batch norm: a position gets the same answer alone or in a batch."""
    evaluator = small_resnet()
    planes = random_planes(9)
    logits, values = evaluator.evaluate(planes)
    alone_logits, alone_values = evaluator.evaluate(planes[4:5])
    np.testing.assert_allclose(alone_logits[0], logits[4], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(alone_values[0], values[4], rtol=1e-4, atol=1e-6)


def test_resnet_seed_determines_the_network(torch):
    planes = random_planes(4)
    first, again, other = small_resnet(seed=7), small_resnet(seed=7), small_resnet(seed=8)
    assert first.checksum == again.checksum != other.checksum
    assert len(first.checksum) == 64 and int(first.checksum, 16) >= 0
    for a, b in zip(first.evaluate(planes), again.evaluate(planes)):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first.evaluate(planes)[0], other.evaluate(planes)[0])


def test_resnet_seed_leaves_global_rng_alone(torch):
    torch.manual_seed(123)
    expected = torch.rand(3)
    torch.manual_seed(123)
    small_resnet(seed=5)
    assert torch.equal(torch.rand(3), expected)


def test_checkpoint_round_trip(torch, tmp_path):
    original = small_resnet(seed=11, blocks=3, channels=8)
    _spread_batch_norm(torch, original)  # buffers must survive the trip too
    path = tmp_path / "nets" / "net.pt"
    save_checkpoint(original, path)
    assert [p.name for p in path.parent.iterdir()] == ["net.pt"]

    loaded = make_evaluator("resnet", checkpoint=str(path), threads=2)
    assert loaded.name == "resnet"
    assert loaded.hparams == original.hparams
    assert loaded.checksum == original.checksum
    planes = random_planes(6)
    for a, b in zip(original.evaluate(planes), loaded.evaluate(planes)):
        np.testing.assert_array_equal(a, b)
    assert make_evaluator("auto", checkpoint=path, threads=2).checksum == original.checksum


def test_checkpoint_architecture_conflict_refused(torch, tmp_path):
    path = tmp_path / "net.pt"
    save_checkpoint(small_resnet(blocks=2), path)
    with pytest.raises(ValueError, match="blocks=2, not 3"):
        make_evaluator("resnet", checkpoint=path, blocks=3)


@pytest.fixture
def saved_checkpoint(torch, tmp_path):
    path = tmp_path / "good.pt"
    save_checkpoint(small_resnet(), path)
    return path


def _truncated(path, good):
    path.write_bytes(good.read_bytes()[: good.stat().st_size // 2])


def _empty(path, good):
    path.write_bytes(b"")


def _garbage(path, good):
    path.write_bytes(b"this is not a checkpoint\n" * 10)


def _random_bytes(path, good):
    path.write_bytes(np.random.default_rng(0).bytes(3000))


def _foreign_dict(path, good):
    import torch

    torch.save({"weights": torch.zeros(3)}, path)


def _wrong_version(path, good):
    import torch

    data = torch.load(good, weights_only=True)
    data["format_version"] = 99
    torch.save(data, path)


def _wrong_shapes(path, good):
    import torch

    data = torch.load(good, weights_only=True)
    data["hparams"]["channels"] = 4
    torch.save(data, path)


def _pickled_object(path, good):
    import torch

    torch.save({"format": types.SimpleNamespace(a=1)}, path)


@pytest.mark.parametrize(
    "spoil, message",
    [
        (None, "does not exist"),
        (_truncated, "is not a tarnex-zero-resnet checkpoint: it is damaged"),
        (_empty, "is not a tarnex-zero-resnet checkpoint: it is damaged"),
        (_garbage, "is not a tarnex-zero-resnet checkpoint: it is damaged"),
        (_random_bytes, "is not a tarnex-zero-resnet checkpoint: it is damaged"),
        (_pickled_object, "is not a tarnex-zero-resnet checkpoint: it holds Python objects other than tensors"),
        (_foreign_dict, "is not a tarnex-zero-resnet checkpoint"),
        (_wrong_version, "format version 99"),
        (_wrong_shapes, "does not fit the network"),
    ],
)
def test_bad_checkpoint_is_a_one_line_value_error(saved_checkpoint, tmp_path, spoil, message):
    path = tmp_path / "bad.pt"
    if spoil is not None:
        spoil(path, saved_checkpoint)
    with pytest.raises(ValueError, match=message) as info:
        make_evaluator("resnet", checkpoint=path)
    assert "\n" not in str(info.value)
    assert str(path) in str(info.value)
    assert "weights_only" not in str(info.value)


@pytest.mark.parametrize("device, message", [("nonsense", "bad device"), ("cuda:0", "not usable")])
def test_bad_device_refused(torch, device, message):
    if device.startswith("cuda") and torch.cuda.is_available():
        pytest.skip("a GPU is present")
    with pytest.raises(ValueError, match=message) as info:
        make_evaluator("resnet", device=device)
    assert "\n" not in str(info.value)


# --- what the module sends and reads ----------------------------------------------


def test_network_reads_the_engine_planes_cell_by_cell(torch):
    """game.planes() is (5, 400) with cell = row*20 + col; the network's (5, 20, 20) view matches."""
    tarnex = pytest.importorskip("tarnex")
    game = tarnex.Game()
    for cell in (0, 1, 2, 3, 4, 399, 398, 397, 396, 395):
        legal = game.legal_tiles()
        game.apply(cell if cell in legal else legal[0])
    flat = np.asarray(game.planes(), dtype=np.float32)
    assert flat.shape == (5, 400)
    batch = networks.check_planes(flat[None])
    for plane in range(5):
        for cell in np.flatnonzero(flat[plane]):
            assert batch[0, plane, cell // 20, cell % 20] == 1.0
    assert batch.sum() == flat.sum()
    evaluator = small_resnet()
    for a, b in zip(evaluator.evaluate(batch), evaluator.evaluate(flat[None])):
        np.testing.assert_array_equal(a, b)


class _OneGameServer:
    """Queue and pipe for one game: `put` evaluates at once, `recv` hands the reply back."""

    def __init__(self, evaluator):
        self.evaluator = evaluator
        self.reply = None
        self.requests = 0

    def put(self, request):
        game_id, planes = request
        assert self.reply is None and game_id == 5
        logits, values = self.evaluator.evaluate(np.asarray(planes, dtype=np.float32)[None])
        self.reply = (logits[0], values[0])
        self.requests += 1

    def recv(self):
        reply, self.reply = self.reply, None
        return reply


@pytest.mark.parametrize("kind", ["uniform", "resnet"])
def test_module_plays_a_game_on_evaluator_replies(kind):
    """The evaluator's rows, as NumPy float32 arrays, are replies the self-play module accepts."""
    module = pytest.importorskip("tarnex_self_play")
    if kind == "resnet":
        pytest.importorskip("torch")
        evaluator = small_resnet()
    else:
        evaluator = make_evaluator("uniform")
    server = _OneGameServer(evaluator)
    config = types.SimpleNamespace(
        sims_per_move=2, sample_moves=30, c_base=19652.0, c_init=1.25,
        dirichlet_alpha=0.3, exploration_fraction=0.25,
    )
    history, policies, payoff = module.generate_game_data(5, config, server, server)
    assert len(history) == len(policies) > 0
    assert server.requests >= len(history)
    assert len(payoff) == 4 and abs(sum(payoff) - 1.0) < 1e-6
