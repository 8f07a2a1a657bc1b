"""A small residual convolutional network in PyTorch (imported only when PyTorch is installed).

Shape of the network (``blocks`` residual blocks of ``channels`` channels):

* input: the five planes plus one constant plane of ones, so that the zero
  padding of the convolutions shows where the board's edges and corners are
  (the home corners tell the seats apart);
* stem: 3x3 convolution to ``channels``, batch norm, ReLU;
* tower: ``blocks`` residual blocks, each 3x3 conv, BN, ReLU, 3x3 conv, BN,
  skip connection, ReLU;
* policy head: 1x1 conv to 2 channels, BN, ReLU, linear 800 -> 400: one logit
  per cell, row-major (cell = row*20 + col);
* value head (``head="pooled"``, every network made now): the mean and the
  maximum of every tower channel over the board, linear 2*channels ->
  ``value_hidden``, ReLU, linear -> 4, then a softmax, so the four values are
  positive and sum to 1 like a payoff. Pooling lets the head compare whole-board
  quantities (whose squares cover how much of the board) that one 1x1-conv
  channel cannot carry for four players at once. Networks saved with the
  earlier ``head="conv"`` (1x1 conv to 1 channel, BN, ReLU, linear 400 ->
  ``value_hidden``, ReLU, linear -> 4) still load and play;
* training-only heads of a pooled network (never exported, never evaluated
  in play): ``ownership``, a 1x1 conv to 5 logits per cell (who covers the
  cell when the game ends: nobody, the mover, next, opposite, previous), and
  ``score``, linear ``value_hidden`` -> 4 (each player's final score, in tens
  of squares, mover first). Both give many more training signals per game
  than its single payoff, which is what keeps the value head from fitting
  the games it has seen instead of learning to judge positions.

The network works in a frame (see :mod:`.frame`), recorded in its checkpoint:
in the mover's frame (every network made now) it sees each position turned so
that the mover's home corner is cell 0, and its four values are in mover-first
order (mover, next, opposite, previous); :class:`ResNetEvaluator` turns the
planes, runs the network, turns the logits back and puts the values in the
reply's order. Checkpoints of format version 1 hold networks trained on the
planes as sent, with values in the reply's order: they still load and play in
that board frame. A trainer uses :meth:`ResNet.forward`, which returns the raw
value logits (see :mod:`tarnex_zero.training` for the targets).

Inference runs under ``torch.inference_mode()`` on a copy of the network with
the batch norms (eval mode) folded into the convolutions, in channels-last layout.
PyTorch's intra-op thread count is process-wide; :func:`build` sets it to
``threads`` (default ``solo_network_threads``: all usable cores but one, at most
8, since the game threads of the runner keep about one core busy between
them and batches of a few dozen 20x20 positions stop scaling beyond that).
"""
from __future__ import annotations

import copy
import hashlib
import os
import pickle
import zipfile
from pathlib import Path

import numpy as np
import torch
from torch import nn
from torch.nn.utils.fusion import fuse_conv_bn_eval

from ..base.cpus import solo_network_threads
from ..base.files import atomic_write
from .frame import FRAME_BOARD, FRAME_MOVER, FRAMES, evaluate_in_frame
from .planes import CELLS, PLANES, PLAYERS, SIDE, check_planes

CHECKPOINT_FORMAT = "tarnex-zero-resnet"
# 1: no frame (the board frame); 2: adds "frame".
CHECKPOINT_VERSION = 2
READABLE_VERSIONS = (1, 2)
DEFAULT_BLOCKS = 4
DEFAULT_CHANNELS = 32
DEFAULT_VALUE_HIDDEN = 64
HEADS = ("pooled", "conv")
DEFAULT_HEAD = "pooled"
# Ownership classes of a cell at the end of the game, seen from the mover:
# empty, the mover, next, opposite, previous.
OWNERSHIP_CLASSES = 5


class ResidualBlock(nn.Module):
    def __init__(self, channels: int):
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = torch.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return torch.relu(x + y)


class ResNet(nn.Module):
    """planes (B, 5, 20, 20) -> (policy logits (B, 400), value logits (B, 4))."""

    def __init__(
        self,
        blocks: int = DEFAULT_BLOCKS,
        channels: int = DEFAULT_CHANNELS,
        value_hidden: int = DEFAULT_VALUE_HIDDEN,
        head: str = DEFAULT_HEAD,
    ):
        super().__init__()
        if head not in HEADS:
            raise ValueError(f"head must be one of {', '.join(HEADS)}, got {head!r}")
        self.hparams = {"blocks": blocks, "channels": channels, "value_hidden": value_hidden}
        if head != "conv":  # checkpoints of conv-head networks keep their original hyper-parameters
            self.hparams["head"] = head
        self.head = head
        self.stem = nn.Sequential(
            nn.Conv2d(PLANES + 1, channels, 3, padding=1, bias=False),
            nn.BatchNorm2d(channels),
            nn.ReLU(),
        )
        self.tower = nn.Sequential(*(ResidualBlock(channels) for _ in range(blocks)))
        self.policy = nn.Sequential(
            nn.Conv2d(channels, 2, 1, bias=False),
            nn.BatchNorm2d(2),
            nn.ReLU(),
            nn.Flatten(),
            nn.Linear(2 * CELLS, CELLS),
        )
        if head == "conv":
            self.value = nn.Sequential(
                nn.Conv2d(channels, 1, 1, bias=False),
                nn.BatchNorm2d(1),
                nn.ReLU(),
                nn.Flatten(),
                nn.Linear(CELLS, value_hidden),
                nn.ReLU(),
                nn.Linear(value_hidden, PLAYERS),
            )
        else:
            self.value_hidden = nn.Linear(2 * channels, value_hidden)
            self.value_out = nn.Linear(value_hidden, PLAYERS)
            self.ownership = nn.Conv2d(channels, OWNERSHIP_CLASSES, 1)
            self.score = nn.Linear(value_hidden, PLAYERS)

    @property
    def has_aux(self) -> bool:
        """Whether the network has the training-only ownership and score heads."""
        return self.head != "conv"

    def _trunk(self, planes: torch.Tensor) -> torch.Tensor:
        ones = planes.new_ones((planes.shape[0], 1, SIDE, SIDE))
        return self.tower(self.stem(torch.cat([planes, ones], dim=1)))

    def _pooled_hidden(self, x: torch.Tensor) -> torch.Tensor:
        pooled = torch.cat([x.mean(dim=(2, 3)), x.amax(dim=(2, 3))], dim=1)
        return torch.relu(self.value_hidden(pooled))

    def forward(self, planes: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        x = self._trunk(planes)
        if self.head == "conv":
            return self.policy(x), self.value(x)
        return self.policy(x), self.value_out(self._pooled_hidden(x))

    def forward_aux(self, planes: torch.Tensor):
        """(policy logits (B, 400), value logits (B, 4), ownership logits (B, 5, 400),
        scores (B, 4)) of a pooled network, for training."""
        if not self.has_aux:
            raise ValueError("a conv-head network has no ownership or score head")
        x = self._trunk(planes)
        hidden = self._pooled_hidden(x)
        ownership = self.ownership(x).flatten(2)
        return self.policy(x), self.value_out(hidden), ownership, self.score(hidden)


def state_checksum(model: nn.Module) -> str:
    """Hex sha256 over every parameter and buffer: name, dtype, shape and bytes."""
    digest = hashlib.sha256()
    for key, tensor in model.state_dict().items():
        array = tensor.detach().to("cpu").contiguous().numpy()
        digest.update(key.encode())
        digest.update(str(array.dtype).encode())
        digest.update(repr(tuple(array.shape)).encode())
        digest.update(array.tobytes())
    return digest.hexdigest()


def inference_copy(model: ResNet) -> ResNet:
    """A copy of ``model`` for inference only: every batch norm folded into the
    convolution before it, weights in channels-last layout (about 1.3-1.5 times
    faster on a CPU; same outputs up to float rounding)."""
    fused = copy.deepcopy(model).eval()

    def fold(owner, conv_name, bn_name):
        setattr(owner, conv_name, fuse_conv_bn_eval(getattr(owner, conv_name), getattr(owner, bn_name)))
        setattr(owner, bn_name, nn.Identity())

    fold(fused.stem, "0", "1")
    for block in fused.tower:
        fold(block, "conv1", "bn1")
        fold(block, "conv2", "bn2")
    fold(fused.policy, "0", "1")
    if fused.head == "conv":
        fold(fused.value, "0", "1")
    return fused.to(memory_format=torch.channels_last)


class ResNetEvaluator:
    """Evaluates batches of planes with a :class:`ResNet` on one device.

    ``model`` is the network as trained and saved (its ``checksum`` is taken
    from it); evaluation runs on a folded copy made from it (:func:`inference_copy`).
    ``frame`` is the frame the network works in (:mod:`.frame`).
    Call :meth:`refresh` after changing ``model``'s weights.
    """

    name = "resnet"

    def __init__(self, model: ResNet, device: torch.device, seed: int | None = None,
                 frame: str = FRAME_MOVER):
        if frame not in FRAMES:
            raise ValueError(f"unknown frame {frame!r}")
        self.device = device
        self.model = model.to(device).eval()
        self.hparams = dict(model.hparams)
        self.seed = seed
        self.frame = frame
        self.refresh()

    def refresh(self) -> None:
        """Re-derives the checksum and the inference copy from ``model``."""
        self.model.eval()
        self.checksum = state_checksum(self.model)
        self._inference = inference_copy(self.model)

    def evaluate(self, planes, player=None) -> tuple[np.ndarray, np.ndarray]:
        """Logits by cell and values in the reply's order; ``player``: the (B,)
        players to move when the caller knows them (else read from the planes)."""
        return evaluate_in_frame(self._run, check_planes(planes), player, self.frame)

    def _run(self, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        if not x.flags.writeable:
            x = x.copy()
        with torch.inference_mode():
            logits, value_logits = self._inference(torch.from_numpy(x).to(self.device))
            values = torch.softmax(value_logits, dim=1)
            return (
                np.ascontiguousarray(logits.to("cpu", torch.float32).numpy()),
                np.ascontiguousarray(values.to("cpu", torch.float32).numpy()),
            )

    def __repr__(self) -> str:
        return (
            f"ResNetEvaluator(blocks={self.hparams['blocks']}, "
            f"channels={self.hparams['channels']}, device='{self.device}', frame='{self.frame}')"
        )


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    line = text[0] if text else type(error).__name__
    return line if len(line) <= 200 else line[:197] + "..."


def device_of(device) -> torch.device:
    try:
        dev = torch.device(device)
    except (RuntimeError, TypeError, ValueError) as error:
        raise ValueError(f"bad device {device!r}: {_one_line(error)}") from None
    try:
        torch.empty(1, device=dev)
    except Exception as error:
        raise ValueError(f"device {device!r} is not usable here: {_one_line(error)}") from None
    return dev


def _positive(name: str, value) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return value


def from_hparams(hparams: dict) -> ResNet:
    """A network of the shape that ``hparams`` (a network's ``hparams``) describes; hyper-parameters
    without a ``head`` are those of a network saved before the pooled value head."""
    values = {key: value if key == "head" else _positive(key, value) for key, value in hparams.items()}
    values.setdefault("head", "conv")
    return ResNet(**values)


def read_checkpoint(path) -> tuple[ResNet, str, dict]:
    """Loads a checkpoint file: (network, frame, the whole stored dict).

    Only tensors and plain values are ever unpickled (``weights_only``); a file
    that holds anything else, is damaged or is of another kind is refused with
    a one-line ValueError naming the file.
    """
    path = Path(path)
    name = repr(str(path))
    if not path.is_file():
        raise ValueError(f"checkpoint {name} does not exist")
    if not zipfile.is_zipfile(path):  # torch.save writes a zip archive; a weights-only load of anything else
        # fails with a message about Python objects that would mislead here
        raise ValueError(f"checkpoint {name} is not a {CHECKPOINT_FORMAT} checkpoint: it is damaged, incomplete or "
                         "of another kind")
    try:
        data = torch.load(path, map_location="cpu", weights_only=True)
    except pickle.UnpicklingError as error:
        if "weights only" in str(error).lower() or "weights_only" in str(error):
            reason = "it holds Python objects other than tensors and plain values, which are never loaded"
        else:
            reason = "it is damaged or of another kind"
        raise ValueError(f"checkpoint {name} is not a {CHECKPOINT_FORMAT} checkpoint: {reason}") from None
    except Exception:  # a damaged zip archive, an empty file, ...
        raise ValueError(
            f"checkpoint {name} is not a {CHECKPOINT_FORMAT} checkpoint: it is damaged, incomplete or of "
            "another kind"
        ) from None
    if not isinstance(data, dict) or data.get("format") != CHECKPOINT_FORMAT:
        raise ValueError(f"checkpoint {name} is not a {CHECKPOINT_FORMAT} checkpoint")
    version = data.get("format_version")
    if version not in READABLE_VERSIONS:
        raise ValueError(
            f"checkpoint {name} has format version {version!r}, this program reads "
            f"{', '.join(map(str, READABLE_VERSIONS))}"
        )
    frame = FRAME_BOARD if version == 1 else data.get("frame")
    if frame not in FRAMES:
        raise ValueError(f"checkpoint {name} names an unknown frame {frame!r}")
    hparams = data.get("hparams")
    state = data.get("state_dict")
    if not isinstance(hparams, dict) or not isinstance(state, dict):
        raise ValueError(f"checkpoint {name} lacks its hyper-parameters or weights")
    try:
        model = from_hparams(hparams)
        model.load_state_dict(state, strict=True)
    except (TypeError, ValueError, RuntimeError) as error:
        raise ValueError(f"checkpoint {name} does not fit the network: {_one_line(error)}") from None
    broken = non_finite_tensors(state)
    if broken:
        raise ValueError(f"checkpoint {name} holds {_tensors(broken)} with NaN or infinite numbers (first: "
                         f"{broken[0]}): a diverged network, never loaded")
    return model, frame, data


def non_finite_tensors(state: dict) -> list[str]:
    """The names of the floating-point tensors of a state dict that hold a NaN or an infinity."""
    return [key for key, value in state.items()
            if torch.is_tensor(value) and value.is_floating_point() and not bool(torch.isfinite(value).all())]


def _tensors(names: list[str]) -> str:
    return f"{len(names)} tensor{'' if len(names) == 1 else 's'}"


def build(
    *,
    device="cpu",
    checkpoint=None,
    seed: int | None = None,
    blocks: int | None = None,
    channels: int | None = None,
    threads: int | None = None,
) -> ResNetEvaluator:
    """A resnet evaluator, loaded from ``checkpoint`` or randomly initialised from ``seed``
    (a new network works in the mover's frame)."""
    dev = device_of(device)
    torch.set_num_threads(_positive("threads", threads) if threads is not None else solo_network_threads())
    if checkpoint is not None:
        model, frame, _ = read_checkpoint(checkpoint)
        for key, wanted in (("blocks", blocks), ("channels", channels)):
            if wanted is not None and model.hparams[key] != wanted:
                raise ValueError(
                    f"checkpoint {str(checkpoint)!r} has {key}={model.hparams[key]}, not {wanted}"
                )
        evaluator = ResNetEvaluator(model, dev, frame=frame)
        evaluator.path = Path(checkpoint)  # the file it came from, for messages
        return evaluator
    blocks = _positive("blocks", blocks) if blocks is not None else DEFAULT_BLOCKS
    channels = _positive("channels", channels) if channels is not None else DEFAULT_CHANNELS
    if seed is None:
        seed = int.from_bytes(os.urandom(8), "little") >> 1
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        model = ResNet(blocks=blocks, channels=channels)
    return ResNetEvaluator(model, dev, seed=seed)


def checkpoint_dict(model: ResNet, frame: str = FRAME_MOVER, **extra) -> dict:
    """What a checkpoint file holds for ``model`` (tensors copied to the CPU), plus ``extra`` entries."""
    if frame not in FRAMES:
        raise ValueError(f"unknown frame {frame!r}")
    state = {key: value.detach().to("cpu").clone() for key, value in model.state_dict().items()}
    data = {
        "format": CHECKPOINT_FORMAT,
        "format_version": CHECKPOINT_VERSION,
        "frame": frame,
        "hparams": dict(model.hparams),
        "state_dict": state,
        "checksum": state_checksum(model),
    }
    data.update(extra)
    return data


def write_checkpoint(data: dict, path) -> None:
    """Writes a :func:`checkpoint_dict` to ``path`` atomically (temporary file, fsync, rename);
    ValueError (nothing written) when a weight is NaN or infinite."""
    broken = non_finite_tensors(data["state_dict"])
    if broken:
        raise ValueError(f"the network's weights are not finite ({_tensors(broken)}, first: {broken[0]}): "
                         f"no checkpoint written to {str(path)!r}")
    with atomic_write(Path(path)) as handle:
        torch.save(data, handle)


def save(evaluator: ResNetEvaluator, path) -> None:
    """Write the evaluator's network as a checkpoint (temporary file, then rename)."""
    write_checkpoint(checkpoint_dict(evaluator.model, evaluator.frame), path)
