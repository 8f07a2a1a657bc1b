"""Export of a residual network to ONNX (needs PyTorch and the ``onnx`` package).

The graph is built node by node from the network with its batch norms folded
(:func:`.resnet.inference_copy`): input ``planes`` (B, 5, 20, 20) float32 in the
network's frame (for input format 2, :mod:`.features`: the (B, 4484) rows), outputs
``logits`` (B, 400) and ``values`` (B, 4), the values already through the softmax. The
constant plane of ones that the network adds to its input is folded into a per-cell bias of
the first convolution. The file's metadata names the frame, the input format (files without
one take format 1), the checksum of the PyTorch network (so records name the same network
whichever runtime played it) and the shape.

:func:`export` checks that ONNX Runtime, where installed, answers as PyTorch
does before it writes the file (atomically).
"""
from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

from ..base.files import atomic_write
from ..base.optional import optional, required
from .features import FORMAT_PLANES, PIECE_VALUES, RICH_PLANES, input_floats
from .frame import FRAME_MOVER
from .planes import CELLS, PLANES, PLAYERS, SIDE
from .resnet import GlobalPoolBlock, ResNet, inference_copy, read_checkpoint, state_checksum

ONNX_FORMAT = "tarnex-zero-onnx"
ONNX_VERSION = 1
OPSET = 17
# Largest differences allowed between ONNX Runtime and PyTorch at export.
LOGIT_TOLERANCE = 1e-3
VALUE_TOLERANCE = 1e-4


def _array(tensor: torch.Tensor) -> np.ndarray:
    return tensor.detach().to("cpu", torch.float32).contiguous().numpy()


def build_model(model: ResNet, frame: str = FRAME_MOVER) -> onnx.ModelProto:
    """The ONNX graph of ``model`` (evaluated in eval mode)."""
    fused = inference_copy(model.to("cpu")).to(memory_format=torch.contiguous_format)
    nodes, inits = [], []

    def constant(name: str, value: np.ndarray) -> str:
        inits.append(numpy_helper.from_array(np.ascontiguousarray(value, dtype=np.float32), name))
        return name

    def conv(x: str, module, name: str, pad: int, bias: bool = True) -> str:
        inputs = [x, constant(f"{name}.weight", _array(module.weight))]
        if bias and module.bias is not None:
            inputs.append(constant(f"{name}.bias", _array(module.bias)))
        nodes.append(helper.make_node("Conv", inputs, [name], name=name, pads=[pad] * 4,
                                      kernel_shape=list(module.kernel_size)))
        return name

    def op(kind: str, inputs: list[str], name: str, **attributes) -> str:
        nodes.append(helper.make_node(kind, inputs, [name], name=name, **attributes))
        return name

    def linear(x: str, module, name: str) -> str:
        return op("Gemm", [x, constant(f"{name}.weight", _array(module.weight)),
                           constant(f"{name}.bias", _array(module.bias))], name, transB=1)

    def indices(name: str, values: list[int]) -> str:
        inits.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), name))
        return name

    def pool_bias(x: str, module, name: str) -> str:
        """A PoolBias: (B, out, 1, 1); its linear layer is a 1x1 conv of the pooled (B, 2g, 1, 1)."""
        g = op("Relu", [conv(x, module.conv, f"{name}.conv", module.conv.kernel_size[0] // 2)], f"{name}.relu")
        pooled = op("Concat", [op("GlobalAveragePool", [g], f"{name}.mean"), op("GlobalMaxPool", [g], f"{name}.max")],
                    f"{name}.pooled", axis=1)
        weight = _array(module.linear.weight)[:, :, None, None]
        return op("Conv", [pooled, constant(f"{name}.linear.weight", weight),
                           constant(f"{name}.linear.bias", _array(module.linear.bias))], f"{name}.linear",
                  kernel_shape=[1, 1])

    # Stem: the plane of ones becomes a constant per-cell bias.
    rich = fused.input_format != FORMAT_PLANES
    planes_in = fused.in_planes
    board = "planes"
    if rich:  # the board planes of the row, and its pieces-left values
        board_floats = RICH_PLANES * CELLS
        flat = op("Slice", ["planes", indices("board.start", [0]), indices("board.end", [board_floats]),
                            indices("axis1", [1])], "board.flat")
        board = op("Reshape", [flat, indices("board.shape", [-1, RICH_PLANES, SIDE, SIDE])], "board")
        pieces = op("Slice", ["planes", indices("pieces.start", [board_floats]),
                              indices("pieces.end", [board_floats + PIECE_VALUES]), "axis1"], "pieces.values")
    stem = fused.stem[0]
    weight = stem.weight.detach().float()
    with torch.no_grad():
        ones_part = torch.nn.functional.conv2d(torch.ones(1, 1, SIDE, SIDE), weight[:, planes_in:], padding=1)
        bias_map = ones_part + stem.bias.detach().float().view(1, -1, 1, 1)
    nodes.append(helper.make_node("Conv", [board, constant("stem.weight", _array(weight[:, :planes_in]))],
                                  ["stem.conv"], name="stem.conv", pads=[1] * 4, kernel_shape=[3, 3]))
    x = op("Add", ["stem.conv", constant("stem.bias_map", _array(bias_map))], "stem.add")
    if rich:
        bias = op("Reshape", [linear(pieces, fused.pieces, "pieces.bias"),
                              indices("pieces.shape", [-1, fused.hparams["channels"], 1, 1])], "pieces.channels")
        x = op("Add", [x, bias], "stem.pieces")
    x = op("Relu", [x], "stem")
    for index, block in enumerate(fused.tower):
        name = f"tower.{index}"
        y = conv(x, block.conv1, f"{name}.conv1", 1)
        if isinstance(block, GlobalPoolBlock):
            y = op("Add", [y, pool_bias(x, block.pool, f"{name}.pool")], f"{name}.biased")
        y = op("Relu", [y], f"{name}.relu1")
        y = conv(y, block.conv2, f"{name}.conv2", 1)
        x = op("Relu", [op("Add", [y, x], f"{name}.add")], name)
    if fused.policy_head == "conv":
        p = op("Add", [conv(x, fused.policy.conv, "policy.conv", 0), pool_bias(x, fused.policy.pool, "policy.pool")],
               "policy.biased")
        p = conv(op("Relu", [p], "policy.relu"), fused.policy.out, "policy.out", 0)
        op("Flatten", [p], "logits", axis=1)
    else:
        p = op("Relu", [conv(x, fused.policy[0], "policy.conv", 0)], "policy.relu")
        p = op("Flatten", [p], "policy.flat", axis=1)
        linear(p, fused.policy[4], "logits")
    if fused.head == "conv":
        v = op("Relu", [conv(x, fused.value[0], "value.conv", 0)], "value.relu")
        v = op("Flatten", [v], "value.flat", axis=1)
        v = op("Relu", [linear(v, fused.value[4], "value.hidden")], "value.hidden_relu")
        v = linear(v, fused.value[6], "value.logits")
    else:  # mean and maximum of every channel over the board; the training-only heads are left out
        pooled = op("Concat", [op("GlobalAveragePool", [x], "value.mean"), op("GlobalMaxPool", [x], "value.max")],
                    "value.pooled", axis=1)
        v = op("Flatten", [pooled], "value.flat", axis=1)
        v = op("Relu", [linear(v, fused.value_hidden, "value.hidden")], "value.hidden_relu")
        v = linear(v, fused.value_out, "value.logits")
    op("Softmax", [v], "values", axis=1)

    graph = helper.make_graph(
        nodes, "tarnex_zero_resnet",
        [helper.make_tensor_value_info("planes", TensorProto.FLOAT,
                                       ["batch", input_floats(fused.input_format)] if rich
                                       else ["batch", PLANES, SIDE, SIDE])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", CELLS]),
         helper.make_tensor_value_info("values", TensorProto.FLOAT, ["batch", PLAYERS])],
        initializer=inits,
    )
    result = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                               producer_name="tarnex-zero")
    result.ir_version = min(result.ir_version, 9)  # readable by older ONNX Runtime releases too
    helper.set_model_props(result, {
        "format": ONNX_FORMAT, "format_version": str(ONNX_VERSION), "frame": frame,
        "input_format": str(model.input_format),
        "checksum": state_checksum(model), "hparams": json.dumps(model.hparams),
    })
    onnx.checker.check_model(result)
    return result


def _check_planes_sample(seed: int = 0, input_format: int = FORMAT_PLANES) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if input_format != FORMAT_PLANES:
        return (rng.random((16, input_floats(input_format))) < 0.3).astype(np.float32)
    planes = np.zeros((16, PLANES, SIDE, SIDE), np.float32)
    owner = rng.integers(0, 6, (16, SIDE, SIDE))  # 4, 5: empty
    for plane in range(4):
        planes[:, plane] = owner == plane
    planes[:, 4] = (owner >= 4) & (rng.random((16, SIDE, SIDE)) < 0.1)
    return planes


def compare(model: ResNet, serialized: bytes) -> tuple[float, float]:
    """Largest differences (logits, values) between ONNX Runtime on ``serialized`` and PyTorch."""
    ort = required("onnxruntime", "checking an ONNX export")
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(serialized, options, providers=["CPUExecutionProvider"])
    planes = _check_planes_sample(input_format=model.input_format)
    logits, values = session.run(None, {"planes": planes})
    model = model.to("cpu").eval()
    with torch.no_grad():
        want_logits, want_value_logits = model(torch.from_numpy(planes))
        want_values = torch.softmax(want_value_logits, dim=1)
    return (float(np.abs(logits - want_logits.numpy()).max()),
            float(np.abs(values - want_values.numpy()).max()))


def export(model: ResNet, path, frame: str = FRAME_MOVER, checkpoint=None) -> Path:
    """Writes ``model`` as an ONNX file at ``path`` (atomically) after checking that ONNX Runtime
    gives PyTorch's outputs within float tolerance (skipped when onnxruntime is missing).
    ValueError when they differ."""
    path = Path(path)
    was_training = model.training
    model.eval()
    try:
        serialized = build_model(model, frame).SerializeToString()
        if optional("onnxruntime") is not None:
            logit_gap, value_gap = compare(model, serialized)
            if not (logit_gap <= LOGIT_TOLERANCE and value_gap <= VALUE_TOLERANCE):
                raise ValueError(f"the ONNX export of {checkpoint or 'the network'} differs from PyTorch by "
                                 f"{logit_gap:.2g} in the logits and {value_gap:.2g} in the values")
    finally:
        model.train(was_training)
    with atomic_write(path) as handle:
        handle.write(serialized)
    return path


def export_checkpoint(checkpoint, path=None) -> Path:
    """Exports a checkpoint file to ONNX beside it (``.onnx`` in place of its suffix) or at ``path``."""
    checkpoint = Path(checkpoint)
    model, frame, _ = read_checkpoint(checkpoint)
    return export(model, path if path is not None else checkpoint.with_suffix(".onnx"), frame, checkpoint)
