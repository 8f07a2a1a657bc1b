"""Serving an exported network with ONNX Runtime on the CPU (needs only ``onnxruntime``)."""
from __future__ import annotations

import json
from pathlib import Path

import numpy as np

from ..base.cpus import solo_network_threads
from ..base.optional import required
from .features import FORMAT_PLANES, FORMATS, evaluate_requests
from .frame import FRAME_MOVER, FRAMES
from .planes import CELLS, PLAYERS

ONNX_FORMAT = "tarnex-zero-onnx"
ONNX_VERSIONS = ("1",)


class OnnxEvaluator:
    """Evaluates batches with an ONNX Runtime session; ``checksum`` is the exported PyTorch
    network's, so a record names the same network whichever runtime played it."""

    name = "onnx"

    def __init__(self, path, threads: int | None = None):
        ort = required("onnxruntime", "the onnx network")

        self.path = Path(path)
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads if threads is not None else solo_network_threads()
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        name = repr(str(self.path))
        try:
            self.session = ort.InferenceSession(str(self.path), options, providers=["CPUExecutionProvider"])
        except Exception:
            raise ValueError(f"{name} is not an ONNX network file: it does not load in ONNX Runtime") from None
        meta = self.session.get_modelmeta().custom_metadata_map
        if meta.get("format") != ONNX_FORMAT:
            raise ValueError(f"{name} is not a {ONNX_FORMAT} network")
        if meta.get("format_version") not in ONNX_VERSIONS:
            raise ValueError(f"{name} has format version {meta.get('format_version')!r}, this program reads "
                             f"{', '.join(ONNX_VERSIONS)}")
        self.frame = meta.get("frame")
        if self.frame not in FRAMES:
            raise ValueError(f"{name} names an unknown frame {self.frame!r}")
        try:  # files written before the input formats take format 1
            self.input_format = int(meta.get("input_format", FORMAT_PLANES))
        except ValueError:
            self.input_format = None
        if self.input_format not in FORMATS:
            raise ValueError(f"{name} names an unknown input format {meta.get('input_format')!r}")
        self.checksum = meta.get("checksum", "")
        self.precision = meta.get("precision", "float")  # "int8" for a quantized export
        try:
            self.hparams = json.loads(meta.get("hparams", "{}"))
        except ValueError:
            self.hparams = {}
        self.threads = options.intra_op_num_threads
        self._outputs = [output.name for output in self.session.get_outputs()]

    def evaluate(self, planes, player=None) -> tuple[np.ndarray, np.ndarray]:
        return evaluate_requests(self._run, planes, player, self.frame, self.input_format)

    @property
    def mover_frame_run(self):
        """The bare run of a network in the mover's frame, for a server that turns the requests and
        the replies itself: ``run(requests)`` takes checked float32 requests already in the mover's
        frame and returns the network's own (logits in that frame, values in mover-first order).
        None for a network in the board's frame."""
        return self._bare_run if self.frame == FRAME_MOVER else None

    def _bare_run(self, x: np.ndarray):
        return self.session.run(self._outputs, {"planes": x})

    def _run(self, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        logits, values = self.session.run(None, {"planes": x})
        if logits.shape != (x.shape[0], CELLS) or values.shape != (x.shape[0], PLAYERS):
            raise ValueError(f"{str(self.path)!r} answers with shapes {logits.shape} and {values.shape}")
        return logits, values

    def __repr__(self) -> str:
        return (f"OnnxEvaluator({str(self.path)!r}, threads={self.threads}, frame='{self.frame}', "
                f"precision='{self.precision}', input_format={self.input_format})")
