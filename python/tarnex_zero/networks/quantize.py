"""Static int8 quantization of an exported network (needs ``onnx`` and ``onnxruntime``, not PyTorch).

:func:`quantize` turns a float ONNX export into a quantize-dequantize (QDQ) graph whose convolutions
(the stem, the tower, the conv policy head's first 1x1 conv and the pooling blocks' convs) take
unsigned 8-bit activations and signed 8-bit weights, per output channel, the activations' ranges
calibrated on real positions (a few hundred of the training window). Everything else stays float:
the layers that make the outputs (the policy's dense layer or the conv policy head's last 1x1 conv,
the value's two layers), the pooled biases' linear layers, the pools, the adds and the softmax.
ONNX Runtime fuses a residual add between two quantized tensors into an 8-bit add itself. The
convolutions are nearly all of the float network's time; quantizing the adds, pools and softmax as
well made the 2 x 32 network slower (their requantizing costs more than the float op) and agree less.
Before it writes the file it plays the float and the quantized network on held-out positions and
refuses (``QuantizationRefused``, one line) a network whose argmax over the legal cells agrees with
the float network's on fewer than ``min_agreement`` of them, or whose values differ anywhere by more
than ``max_value_gap``.

The quantized file keeps the float file's metadata, with ``precision`` ``int8`` and a checksum of
its own (the float network's with ``-int8``), so records say which of the two played.
"""
from __future__ import annotations

import tempfile
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np

from ..base.files import atomic_write
from ..base.optional import required
from .features import FORMAT_PLANES, legal_cells, request_shape

__all__ = ["QuantizationCheck", "QuantizationRefused", "quantize", "compare_networks", "int8_beside",
           "MIN_AGREEMENT", "MAX_VALUE_GAP", "INT8_SUFFIX", "CALIBRATION_POSITIONS", "CHECK_POSITIONS"]

# The bounds a quantized network must meet against its float network on held-out positions:
# the share of positions whose best legal cell is the same, and the largest difference of a value.
# A policy trained on few games is nearly flat among its best cells, and 8 bits swap close ones: a
# 2 x 32 network after 200 steps on 300 games agreed on 94% of its held-out positions.
MIN_AGREEMENT = 0.9
MAX_VALUE_GAP = 0.1
# The operators quantized, and the nodes of those kinds left in float: the conv policy head's last 1x1
# conv, which makes the logits, and the pooled biases' linear layers (1x1 convs of a (B, 2g, 1, 1)
# vector: nothing to gain, and their 8 bits cost the 2 x 32 network half a percent of agreement).
# Node names of onnx_export's graph; the dense layers (Gemm) are not quantized at all.
QUANTIZED_OPS = ("Conv",)
FLOAT_NODES = ("logits", "policy.out", "value.hidden", "value.logits")
FLOAT_SUFFIXES = (".pool.linear",)
INT8_SUFFIX = ".int8.onnx"
CALIBRATION_POSITIONS = 256
CHECK_POSITIONS = 1000


class QuantizationRefused(ValueError):
    """The quantized network misses a bound against the float one; the text is one line."""


@dataclass(frozen=True)
class QuantizationCheck:
    """The quantized network against the float one on ``positions`` held-out positions."""

    positions: int
    agreement: float  # share of positions with the same argmax over the legal cells
    max_value_gap: float  # largest absolute difference of a value (values are in [0, 1])
    max_logit_gap: float  # largest absolute difference of a legal cell's logit
    min_agreement: float
    value_bound: float
    calibration_positions: int = 0

    @property
    def passed(self) -> bool:
        return self.agreement >= self.min_agreement and self.max_value_gap <= self.value_bound

    def as_dict(self) -> dict:
        return {**asdict(self), "passed": self.passed}

    def text(self) -> str:
        return (f"argmax over the legal cells agrees on {self.agreement:.1%} of {self.positions} held-out positions "
                f"(at least {self.min_agreement:.1%} wanted), values differ by at most {self.max_value_gap:.3f} "
                f"(at most {self.value_bound:g} wanted)")


def int8_beside(path: str | Path) -> Path:
    """The int8 file of a checkpoint or float ONNX file: ``net.pt`` and ``net.onnx`` -> ``net.int8.onnx``
    (an ``.int8.onnx`` path is its own)."""
    path = Path(path)
    if path.name.endswith(INT8_SUFFIX):
        return path
    return path.with_suffix(INT8_SUFFIX)


def _session(ort, model, threads: int = 1):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])


def _run(session, planes: np.ndarray, batch: int = 256) -> tuple[np.ndarray, np.ndarray]:
    logits, values = [], []
    for start in range(0, len(planes), batch):
        out = session.run(None, {"planes": np.ascontiguousarray(planes[start:start + batch], dtype=np.float32)})
        logits.append(out[0])
        values.append(out[1])
    return np.concatenate(logits), np.concatenate(values)


def compare_networks(float_model, quantized_model, planes: np.ndarray, *, min_agreement: float = MIN_AGREEMENT,
                     max_value_gap: float = MAX_VALUE_GAP) -> QuantizationCheck:
    """The quantized network (a path or serialized bytes) against the float one on ``planes``
    ((N, 5, 20, 20), or (N, 4484) rows of input format 2, in the network's frame; plane 4 marks the
    legal cells)."""
    ort = required("onnxruntime", "checking a quantized network")
    planes = np.asarray(planes, dtype=np.float32)
    want_logits, want_values = _run(_session(ort, _model_arg(float_model)), planes)
    got_logits, got_values = _run(_session(ort, _model_arg(quantized_model)), planes)
    legal = legal_cells(planes) > 0
    has_legal = legal.any(axis=1)
    masked_want = np.where(legal, want_logits, -np.inf)
    masked_got = np.where(legal, got_logits, -np.inf)
    same = np.argmax(masked_want, axis=1) == np.argmax(masked_got, axis=1)
    agreement = float(same[has_legal].mean()) if has_legal.any() else 1.0
    logit_gap = float(np.abs(want_logits - got_logits)[legal].max()) if legal.any() else 0.0
    return QuantizationCheck(positions=int(has_legal.sum()), agreement=agreement,
                             max_value_gap=float(np.abs(want_values - got_values).max()),
                             max_logit_gap=logit_gap, min_agreement=float(min_agreement),
                             value_bound=float(max_value_gap))


def _model_arg(model):
    return model if isinstance(model, bytes) else str(model)


def quantize(float_path: str | Path, out_path: str | Path, calibration: np.ndarray, held_out: np.ndarray, *,
             min_agreement: float = MIN_AGREEMENT, max_value_gap: float = MAX_VALUE_GAP) -> QuantizationCheck:
    """Writes the statically quantized form of the float ONNX network ``float_path`` at ``out_path``
    (atomically), its activations calibrated on ``calibration`` positions, after checking it against
    the float network on ``held_out`` positions (both requests of the network's input format in its
    frame: (N, 5, 20, 20), or (N, 4484) for format 2).
    QuantizationRefused (one line, nothing written) when it misses a bound."""
    onnx = required("onnx", "int8 quantization")
    q = required("onnxruntime.quantization", "int8 quantization")

    calibration = np.asarray(calibration, dtype=np.float32)
    held_out = np.asarray(held_out, dtype=np.float32)
    float_path = Path(float_path)
    source = onnx.load(str(float_path))
    props = {p.key: p.value for p in source.metadata_props}
    shape = request_shape(int(props.get("input_format", FORMAT_PLANES)))
    for name, positions in (("calibration", calibration), ("held-out", held_out)):
        if positions.shape[1:] != shape or len(positions) == 0:
            raise ValueError(f"{name} positions must be (N, {', '.join(map(str, shape))}) with N > 0, "
                             f"not {positions.shape}")
    for node in source.graph.node:  # exports without node names: each is named after its output
        node.name = node.name or node.output[0]

    class Reader(q.CalibrationDataReader):
        def __init__(self):
            self._batches = iter([{"planes": calibration[i:i + 32]} for i in range(0, len(calibration), 32)])

        def get_next(self):
            return next(self._batches, None)

    with tempfile.TemporaryDirectory(prefix="tarnex-zero-int8-") as folder:
        named, prepared, quantized = (Path(folder) / name for name in ("named.onnx", "prepared.onnx", "int8.onnx"))
        onnx.save(source, str(named))
        q.quant_pre_process(str(named), str(prepared), skip_symbolic_shape=True)
        q.quantize_static(str(prepared), str(quantized), Reader(), quant_format=q.QuantFormat.QDQ,
                          activation_type=q.QuantType.QUInt8, weight_type=q.QuantType.QInt8, per_channel=True,
                          calibrate_method=q.CalibrationMethod.MinMax, op_types_to_quantize=list(QUANTIZED_OPS),
                          nodes_to_exclude=[n.name for n in source.graph.node
                                            if n.name in FLOAT_NODES or n.name.endswith(FLOAT_SUFFIXES)])
        model = onnx.load(str(quantized))
    props.update({"precision": "int8", "checksum": f"{props.get('checksum', '')}-int8",
                  "float_checksum": props.get("checksum", "")})
    del model.metadata_props[:]
    onnx.helper.set_model_props(model, props)
    serialized = model.SerializeToString()
    check = compare_networks(float_path, serialized, held_out, min_agreement=min_agreement,
                             max_value_gap=max_value_gap)
    check = QuantizationCheck(**{**asdict(check), "calibration_positions": len(calibration)})
    if not check.passed:
        raise QuantizationRefused(f"the int8 network was not written: {check.text()}")
    with atomic_write(Path(out_path)) as handle:
        handle.write(serialized)
    return check
