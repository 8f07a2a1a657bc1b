"""Evaluators: what answers the self-play module's evaluation requests.

An evaluator takes a batch of input planes, exactly as the module puts them on
the inference queue, and returns move logits and player values in the form the
module reads back from the pipe:

* ``planes``: ``(B, 5, 20, 20)`` float32, plane ``j`` at cell ``c = row*20 + col``
  is ``planes[b, j, row, col]``; every value is 0.0 or 1.0. Planes 0..3 hold the
  squares of the seat before the player to move, the player to move, the seat
  after and the seat opposite; plane 4 marks the cells the player to move may
  pick next.
* ``logits``: ``(B, 400)`` float32, one per cell (row-major).
* ``values``: ``(B, 4)`` float32 in the reply's player order: element ``k`` is
  the value of player ``(k - p) mod 4`` where ``p`` is the player to move.

A network of input format 2 (:mod:`.features`) takes ``(B, 4484)`` requests in place of the
planes; ``input_format`` names an evaluator's format (1 where it is missing).

``evaluate(planes, player=None)`` also takes the (B,) players to move when the
caller knows them; without them an evaluator that needs them reads them from
the planes (:func:`.frame.players_from_planes`). Trained networks work in the
mover's frame (:mod:`.frame`) and turn positions and answers themselves.

Three kinds exist: ``uniform`` (NumPy only: zero logits, value 0.25 for
everyone), ``resnet`` (a small residual convolutional network in PyTorch) and
``onnx`` (the same network exported to ONNX, served by ONNX Runtime on the CPU:
no PyTorch needed). PyTorch and ONNX Runtime are optional; this package imports
without them. ``make_evaluator`` is the one builder by name; ``network_payload`` and
``evaluator_from_payload`` carry a network to a remote worker and back. ``precision`` picks the
float network or its int8 form (:mod:`.quantize`, served by ONNX Runtime); the package's own
trained network (:mod:`.default`) is ``auto``'s choice without a checkpoint and the checkpoint
named ``default``.

Imports ``base`` and ``inference`` (the host thread a PyTorch network runs on).
"""
from __future__ import annotations

from pathlib import Path
from typing import Callable, Protocol, runtime_checkable

import numpy as np

from ..base.optional import ONNX_INSTALL_HINT, TORCH_INSTALL_HINT, optional
from ..inference.host import NetworkHost, hosted_evaluator
from .default import DEFAULT_NETWORK, resolve_checkpoint, shipped_checkpoint
from .features import FORMAT_PLANES, FORMATS, check_format, input_format_of
from .payload import evaluator_from_payload, network_payload
from .planes import check_planes
from .quantize import int8_beside
from .uniform import UniformEvaluator

__all__ = [
    "Evaluator",
    "UniformEvaluator",
    "available_networks",
    "make_evaluator",
    "serves_onnx",
    "save_checkpoint",
    "check_planes",
    "TORCH_INSTALL_HINT",
    "ONNX_INSTALL_HINT",
    "onnx_beside",
    "network_payload",
    "evaluator_from_payload",
    "PRECISIONS",
    "DEFAULT_NETWORK",
    "resolve_checkpoint",
    "shipped_checkpoint",
    "int8_beside",
    "FORMATS",
    "input_format_of",
]

# How a network's arithmetic is done when it is served: float32, or the int8 export.
PRECISIONS = ("float", "int8")



@runtime_checkable
class Evaluator(Protocol):
    name: str
    checksum: str

    def evaluate(self, planes: np.ndarray, player: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(B, 5, 20, 20) float32 planes (and optionally the (B,) players to move)
        -> ((B, 400) logits, (B, 4) values), float32."""
        ...


def available_networks() -> list[str]:
    """The names accepted by make_evaluator."""
    return ["auto", "uniform", "resnet", "onnx"]


def onnx_beside(checkpoint: str | Path, precision: str = "float") -> Path:
    """The ONNX file of a checkpoint: the file itself when it ends in .onnx, else the same
    name with .onnx in place of its suffix (whether or not it exists); with precision int8 the
    int8 file beside it (``net.pt`` or ``net.onnx`` -> ``net.int8.onnx``)."""
    path = Path(checkpoint)
    if precision == "int8":
        return int8_beside(path)
    return path if path.suffix == ".onnx" else path.with_suffix(".onnx")


def serves_onnx(kind: str, checkpoint: str | Path | None, device: str = "cpu", precision: str = "float") -> bool:
    """Whether make_evaluator(kind, checkpoint=checkpoint, device=device, precision=precision) serves an
    ONNX file (the checkpoint default included)."""
    if precision == "int8" and kind in ("auto", "onnx"):
        return True
    try:
        checkpoint = resolve_checkpoint(checkpoint)
    except ValueError:
        return False
    if checkpoint is None and kind == "auto":
        checkpoint = _shipped_for(precision)
    onnx_file = onnx_beside(checkpoint) if checkpoint is not None else None
    return kind == "onnx" or (kind == "auto" and onnx_file is not None and onnx_file.is_file() and device == "cpu"
                              and (optional("onnxruntime") is not None or Path(checkpoint).suffix == ".onnx"))


def make_evaluator(
    kind: str = "auto",
    *,
    device: str = "cpu",
    checkpoint: str | Path | None = None,
    seed: int | None = None,
    log: Callable[[str], None] = print,
    blocks: int | None = None,
    channels: int | None = None,
    threads: int | None = None,
    payload: dict | None = None,
    host: NetworkHost | bool = False,
    precision: str = "float",
    input_format: int | None = None,
) -> Evaluator:
    """Build an evaluator by name, or from a remote worker's payload: the one builder of networks.

    ``auto`` is ``onnx`` when ``checkpoint`` has an ONNX file beside it (or is
    one) and ONNX Runtime imports, else ``resnet`` when PyTorch imports, else
    ``uniform`` (saying so once through ``log``); without a checkpoint (and without
    ``blocks`` or ``channels``, which ask for a fresh network of that shape) it is the package's
    own network when it has one (:mod:`.default`). The checkpoint ``default`` names that network.
    ``precision`` ``int8`` serves the checkpoint's int8 file (``*.int8.onnx``) on ONNX Runtime
    (``onnx`` or ``auto``); ``float`` (default) the network as trained. ``onnx`` serves the ONNX file
    of ``checkpoint`` (:func:`onnx_beside`) on the CPU with ``threads`` threads.
    ``resnet`` loads ``checkpoint`` when given, otherwise it is
    randomly initialised from ``seed`` with ``blocks`` residual blocks of
    ``channels`` channels (defaults in ``resnet.DEFAULT_BLOCKS`` /
    ``resnet.DEFAULT_CHANNELS``), taking ``input_format`` (:mod:`.features`; default 1). A network
    from a file takes the format its file names (``input_format``, when given, must match it).
    ``threads`` sets PyTorch's intra-op threads (default: ``base.cpus.solo_network_threads``). ``device`` is ignored by ``uniform``.
    ``payload``: a network as :func:`network_payload` sent it to this worker (``kind`` and the
    file options are then unused).
    ``host``: where the network is built and evaluated. False (default): on the calling thread,
    returned as it is. A ``NetworkHost``: built there, and every evaluation of the returned
    evaluator runs there (give the networks of one process the same host: PyTorch then keeps one
    thread pool). True: the same on a host of the network's own, which ``inference.release``
    ends. Networks that do not run on PyTorch (uniform, onnx) are returned as they are.
    Raises ValueError with a one-line message for an unknown kind, a checkpoint
    that does not load, ``resnet`` without PyTorch, ``onnx`` without ONNX
    Runtime or an ONNX file, or a bad device.
    """
    if host is not False:
        def build():
            return make_evaluator(kind, device=device, checkpoint=checkpoint, seed=seed, log=log, blocks=blocks,
                                  channels=channels, threads=threads, payload=payload, precision=precision,
                                  input_format=input_format)

        return hosted_evaluator(build, None if host is True else host)
    if input_format is not None:
        check_format(input_format)
    if payload is not None:
        return evaluator_from_payload(payload, device=device, threads=1 if threads is None else threads)
    evaluator = _make(kind, device, checkpoint, seed, log, blocks, channels, threads, precision, input_format)
    if input_format is not None and input_format_of(evaluator) != input_format and checkpoint is not None:
        raise ValueError(f"{str(checkpoint)!r} is a network of input format {input_format_of(evaluator)}, "
                         f"not {input_format}")
    return evaluator


def _make(kind, device, checkpoint, seed, log, blocks, channels, threads, precision, input_format) -> Evaluator:
    """make_evaluator on the calling thread, without a payload."""
    if kind not in available_networks():
        raise ValueError(
            f"unknown network {kind!r}: choose one of {', '.join(available_networks())}"
        )
    if precision not in PRECISIONS:
        raise ValueError(f"unknown precision {precision!r}: choose one of {', '.join(PRECISIONS)}")
    if kind == "uniform":
        if checkpoint is not None:
            raise ValueError("the uniform network takes no checkpoint")
        if precision != "float":
            raise ValueError(f"the uniform network has no {precision} form")
        return UniformEvaluator()
    checkpoint = resolve_checkpoint(checkpoint)
    if checkpoint is None and kind == "auto" and blocks is None and channels is None:
        checkpoint = _shipped_for(precision)
    onnx_file = onnx_beside(checkpoint, precision) if checkpoint is not None else None
    if precision == "int8":
        if kind == "resnet":
            raise ValueError("an int8 network is served by ONNX Runtime: use the onnx (or auto) network")
        if onnx_file is None:
            raise ValueError("an int8 network needs a checkpoint with its int8 export (train --int8) beside it")
        if not onnx_file.is_file():
            raise ValueError(f"there is no int8 network {str(onnx_file)!r} (train with --int8 to export one)")
        kind = "onnx"
    if (checkpoint is not None or kind != "auto") and serves_onnx(kind, checkpoint, device, precision):
        if onnx_file is None:
            raise ValueError("the onnx network needs a checkpoint: an .onnx file, or a checkpoint with one beside it")
        if not onnx_file.is_file():
            raise ValueError(f"there is no ONNX file {str(onnx_file)!r} (export the checkpoint, or give the "
                             ".onnx file)")
        if optional("onnxruntime") is None:
            raise ValueError(f"the onnx network needs ONNX Runtime, which is not installed: {ONNX_INSTALL_HINT}")
        if device != "cpu":
            raise ValueError(f"the onnx network runs on the CPU only, not on {device!r}")
        from .onnx_runtime import OnnxEvaluator

        if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
            raise ValueError(f"threads must be a positive integer, got {threads!r}")
        return OnnxEvaluator(onnx_file, threads=threads)
    if checkpoint is not None and Path(checkpoint).suffix == ".onnx":
        raise ValueError(f"{str(checkpoint)!r} is an ONNX file: serve it with the onnx network")
    torch = optional("torch")
    if torch is None:
        if kind == "resnet" or checkpoint is not None:
            also = ""
            if kind == "auto" and onnx_file is not None and onnx_file.is_file():
                also = f", or serve {str(onnx_file)!r} on ONNX Runtime: {ONNX_INSTALL_HINT}"
            raise ValueError(
                f"the resnet network needs PyTorch, which is not installed: {TORCH_INSTALL_HINT}{also}"
            )
        log(
            "PyTorch is not installed, so the uniform network is used "
            f"(install it with: {TORCH_INSTALL_HINT})"
        )
        return UniformEvaluator()
    from . import resnet

    return resnet.build(
        device=device,
        checkpoint=checkpoint,
        seed=seed,
        blocks=blocks,
        channels=channels,
        threads=threads,
        input_format=input_format or FORMAT_PLANES,
    )


def _shipped_for(precision: str) -> Path | None:
    """The package's network for ``auto`` without a checkpoint, if it can be served here: its ONNX
    file needs ONNX Runtime, its .pt PyTorch."""
    path = shipped_checkpoint()
    if path is None:
        return None
    if optional("onnxruntime") is not None and onnx_beside(path, precision).is_file():
        return path
    if precision == "float" and path.suffix == ".pt" and optional("torch") is not None:
        return path
    return None


def save_checkpoint(evaluator: Evaluator, path: str | Path) -> None:
    """Write a resnet evaluator's network to ``path`` (atomically); ValueError for other kinds."""
    if getattr(evaluator, "name", None) != "resnet":
        raise ValueError(
            f"only a resnet network has a checkpoint, not {getattr(evaluator, 'name', evaluator)!r}"
        )
    from . import resnet

    resnet.save(evaluator, path)
