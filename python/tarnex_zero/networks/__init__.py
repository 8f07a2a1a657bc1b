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

``evaluate(planes, player=None)`` also takes the (B,) players to move when the
caller knows them; without them an evaluator that needs them reads them from
the planes (:func:`.frame.players_from_planes`). Trained networks work in the
mover's frame (:mod:`.frame`) and turn positions and answers themselves.

Two kinds exist: ``uniform`` (NumPy only: zero logits, value 0.25 for everyone)
and ``resnet`` (a small residual convolutional network in PyTorch). PyTorch is
optional; this module imports without it.
"""
from __future__ import annotations

import importlib
from pathlib import Path
from typing import Callable, Protocol, runtime_checkable

import numpy as np

from .uniform import UniformEvaluator
from .planes import check_planes

__all__ = [
    "Evaluator",
    "UniformEvaluator",
    "available_networks",
    "make_evaluator",
    "save_checkpoint",
    "check_planes",
    "TORCH_INSTALL_HINT",
]

TORCH_INSTALL_HINT = 'pip install ".[torch]"'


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
    return ["auto", "uniform", "resnet"]


def _import_torch():
    """PyTorch, or None when it is not installed (or fails to import)."""
    try:
        return importlib.import_module("torch")
    except Exception:  # an ImportError, or a broken installation
        return None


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
) -> Evaluator:
    """Build an evaluator by name.

    ``auto`` is ``resnet`` when PyTorch imports, else ``uniform`` (saying so once
    through ``log``). ``resnet`` loads ``checkpoint`` when given, otherwise it is
    randomly initialised from ``seed`` with ``blocks`` residual blocks of
    ``channels`` channels (defaults in ``resnet.DEFAULT_BLOCKS`` /
    ``resnet.DEFAULT_CHANNELS``). ``threads`` sets PyTorch's intra-op threads
    (default: see ``resnet.default_threads``). ``device`` is ignored by ``uniform``.
    Raises ValueError with a one-line message for an unknown kind, a checkpoint
    that does not load, ``resnet`` without PyTorch or a bad device.
    """
    if kind not in available_networks():
        raise ValueError(
            f"unknown network {kind!r}: choose one of {', '.join(available_networks())}"
        )
    if kind == "uniform":
        if checkpoint is not None:
            raise ValueError("the uniform network takes no checkpoint")
        return UniformEvaluator()
    torch = _import_torch()
    if torch is None:
        if kind == "resnet" or checkpoint is not None:
            raise ValueError(
                f"the resnet network needs PyTorch, which is not installed: {TORCH_INSTALL_HINT}"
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
    )


def save_checkpoint(evaluator: Evaluator, path: str | Path) -> None:
    """Write a resnet evaluator's network to ``path`` (atomically); ValueError for other kinds."""
    if getattr(evaluator, "name", None) != "resnet":
        raise ValueError(
            f"only a resnet network has a checkpoint, not {getattr(evaluator, 'name', evaluator)!r}"
        )
    from . import resnet

    resnet.save(evaluator, path)
