"""A network as it travels to a remote worker: plain arrays (or the exported file's bytes), built
once on the driver, and the evaluator rebuilt from them on the worker."""
from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

from ..base.optional import ONNX_INSTALL_HINT, TORCH_INSTALL_HINT, optional
from .uniform import UniformEvaluator

__all__ = ["network_payload", "evaluator_from_payload"]


# ---------------------------------------------------------------------------
# The network, as it travels from the driver to the workers
# ---------------------------------------------------------------------------
def network_payload(evaluator) -> dict:
    """What a worker needs to rebuild ``evaluator``: a name for the two built-in kinds
    (the residual network's weights as NumPy arrays), else the evaluator object itself
    (it must pickle). Built once per run; the driver puts it into the object store."""
    name = getattr(evaluator, "name", None)
    if name == "uniform" and type(evaluator).__name__ == "UniformEvaluator":
        return {"kind": "uniform", "checksum": evaluator.checksum}
    if name == "resnet" and hasattr(evaluator, "model") and hasattr(evaluator, "hparams"):
        state = {key: value.detach().to("cpu").contiguous().numpy().copy()
                 for key, value in evaluator.model.state_dict().items()}
        payload = {"kind": "resnet", "hparams": dict(evaluator.hparams), "state": state,
                   "checksum": evaluator.checksum}
        if hasattr(evaluator, "frame"):  # the frame the network works in travels with its weights
            payload["frame"] = evaluator.frame
        return payload
    if name == "onnx" and hasattr(evaluator, "path") and hasattr(evaluator, "session"):
        # An ONNX Runtime session does not pickle: the exported file's bytes travel instead.
        return {"kind": "onnx", "model": Path(evaluator.path).read_bytes(), "checksum": evaluator.checksum}
    return {"kind": "object", "evaluator": evaluator}


def evaluator_from_payload(payload: dict, *, device: str = "cpu", threads: int = 1):
    """The evaluator a :func:`network_payload` describes, on this worker's device with
    ``threads`` PyTorch threads; ValueError with one line when it cannot be built."""
    kind = payload.get("kind")
    if kind == "uniform":
        return UniformEvaluator()
    if kind == "object":
        return payload["evaluator"]
    if kind == "onnx":
        return _onnx_evaluator(payload, threads)
    if kind != "resnet":
        raise ValueError(f"unknown network payload {kind!r}")
    torch = optional("torch")
    if torch is None:
        raise ValueError(f"the resnet network needs PyTorch, which is not installed on this worker: "
                         f"{TORCH_INSTALL_HINT}")
    from . import resnet  # PyTorch: imported once it is known to be there

    dev = resnet.device_of(device)
    torch.set_num_threads(max(1, threads))
    model = resnet.from_hparams(payload["hparams"])
    model.load_state_dict({key: torch.from_numpy(np.array(value)) for key, value in payload["state"].items()},
                          strict=True)
    frame = {"frame": payload["frame"]} if "frame" in payload else {}
    evaluator = resnet.ResNetEvaluator(model, dev, **frame)
    if evaluator.checksum != payload["checksum"]:
        raise ValueError("the network's weights changed on their way to the worker (checksum differs)")
    return evaluator


def _onnx_evaluator(payload: dict, threads: int):
    if optional("onnxruntime") is None:
        raise ValueError(f"the onnx network needs ONNX Runtime, which is not installed on this worker: "
                         f"{ONNX_INSTALL_HINT}")
    from .onnx_runtime import OnnxEvaluator  # ONNX Runtime: imported once it is known to be there

    with tempfile.TemporaryDirectory(prefix="tarnex-zero-onnx-") as folder:
        path = Path(folder) / "network.onnx"
        path.write_bytes(payload["model"])
        evaluator = OnnxEvaluator(path, threads=max(1, threads))  # the session keeps the model in memory
    if evaluator.checksum != payload["checksum"]:
        raise ValueError("the network changed on its way to the worker (checksum differs)")
    return evaluator
