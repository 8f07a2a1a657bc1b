"""A small residual convolutional network in PyTorch (imported only when PyTorch is installed).

Shape of the network (``blocks`` residual blocks of ``channels`` channels):

* input: the planes of its input format (:mod:`.features`: the five planes, or
  format 2's eleven) plus one constant plane of ones, so that the zero
  padding of the convolutions shows where the board's edges and corners are
  (the home corners tell the seats apart);
* stem: 3x3 convolution to ``channels``, batch norm, ReLU; for format 2 the
  84 pieces-left values go through a linear layer (``pieces``) into a
  per-channel bias added before the ReLU;
* tower: ``blocks`` residual blocks, each 3x3 conv, BN, ReLU, 3x3 conv, BN,
  skip connection, ReLU;
* global pooling (``global_pool_blocks``, the indices of the blocks that pool;
  none by default): such a block also takes a 1x1 conv of its input to
  ``global_pool_channels`` channels, BN, ReLU, their mean and maximum over the
  board, and a linear layer of them as a per-channel bias added to its first
  conv's output (after its BN, before its ReLU), so that every cell sees a
  summary of the whole board (a 1x1 rather than a 3x3 conv: on ONNX Runtime
  a 2x32 network with one pooling block runs at about 0.93 of the speed of
  one without, against 0.84 with a 3x3 conv);
* policy head (``policy_head``): ``"dense"`` (the default), 1x1 conv to 2
  channels, BN, ReLU, linear 800 -> 400, most of a small network's weights;
  or ``"conv"``, a 1x1 conv to ``policy_channels`` channels, BN, plus a pooled
  bias (1x1 conv to ``policy_channels``, BN, ReLU, mean and maximum over the
  board, linear), ReLU, 1x1 conv to one logit per cell. Either gives one logit
  per cell, row-major (cell = row*20 + col). A checkpoint whose
  hyper-parameters lack these keys is a dense-head network without pooling
  blocks;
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
from .features import FORMAT_PLANES, FORMAT_RICH, PIECE_VALUES, RICH_PLANES, check_format, evaluate_requests
from .frame import FRAME_BOARD, FRAME_MOVER, FRAMES
from .planes import CELLS, PLANES, PLAYERS, SIDE
from .shape import DEFAULT_POLICY_HEAD, POLICY_HEADS

CHECKPOINT_FORMAT = "tarnex-zero-resnet"
# 1: no frame (the board frame); 2: adds "frame"; 3: adds "input_format" (older ones take format 1).
CHECKPOINT_VERSION = 3
READABLE_VERSIONS = (1, 2, 3)
DEFAULT_BLOCKS = 4
DEFAULT_CHANNELS = 32
DEFAULT_VALUE_HIDDEN = 64
HEADS = ("pooled", "conv")
DEFAULT_HEAD = "pooled"
DEFAULT_POLICY_CHANNELS = 16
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


class PoolBias(nn.Module):
    """A per-channel bias (B, out, 1, 1) from the whole board: a conv of the input to ``pooled``
    channels, BN, ReLU, the mean and the maximum of each over the board, linear -> ``out``."""

    def __init__(self, channels: int, pooled: int, out: int, kernel: int):
        super().__init__()
        self.conv = nn.Conv2d(channels, pooled, kernel, padding=kernel // 2, bias=False)
        self.bn = nn.BatchNorm2d(pooled)
        self.linear = nn.Linear(2 * pooled, out)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        g = torch.relu(self.bn(self.conv(x)))
        return self.linear(torch.cat([g.mean(dim=(2, 3)), g.amax(dim=(2, 3))], dim=1))[:, :, None, None]


class GlobalPoolBlock(ResidualBlock):
    """A residual block whose first conv's output gets a bias pooled from the block's input."""

    def __init__(self, channels: int, pooled: int):
        super().__init__(channels)
        self.pool = PoolBias(channels, pooled, channels, 1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = torch.relu(self.bn1(self.conv1(x)) + self.pool(x))
        y = self.bn2(self.conv2(y))
        return torch.relu(x + y)


class ConvPolicyHead(nn.Module):
    """(B, channels, 20, 20) -> (B, 400): 1x1 conv, BN, plus a pooled bias, ReLU, 1x1 conv to one logit a cell."""

    def __init__(self, channels: int, policy_channels: int):
        super().__init__()
        self.conv = nn.Conv2d(channels, policy_channels, 1, bias=False)
        self.bn = nn.BatchNorm2d(policy_channels)
        self.pool = PoolBias(channels, policy_channels, policy_channels, 1)
        self.out = nn.Conv2d(policy_channels, 1, 1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.out(torch.relu(self.bn(self.conv(x)) + self.pool(x))).flatten(1)


class ResNet(nn.Module):
    """requests of its input format (planes (B, 5, 20, 20), or (B, 4484) rows of format 2)
    -> (policy logits (B, 400), value logits (B, 4))."""

    def __init__(
        self,
        blocks: int = DEFAULT_BLOCKS,
        channels: int = DEFAULT_CHANNELS,
        value_hidden: int = DEFAULT_VALUE_HIDDEN,
        head: str = DEFAULT_HEAD,
        input_format: int = FORMAT_PLANES,
        policy_head: str = DEFAULT_POLICY_HEAD,
        policy_channels: int = DEFAULT_POLICY_CHANNELS,
        global_pool_blocks=(),
        global_pool_channels: int | None = None,
    ):
        super().__init__()
        if head not in HEADS:
            raise ValueError(f"head must be one of {', '.join(HEADS)}, got {head!r}")
        if policy_head not in POLICY_HEADS:
            raise ValueError(f"policy_head must be one of {', '.join(POLICY_HEADS)}, got {policy_head!r}")
        pooling = sorted(set(global_pool_blocks))
        if len(pooling) != len(global_pool_blocks) or any(
                isinstance(i, bool) or not isinstance(i, int) or not 0 <= i < blocks for i in pooling):
            raise ValueError(f"global_pool_blocks must be distinct block indices below {blocks}, "
                             f"got {list(global_pool_blocks)!r}")
        if global_pool_channels is None:
            global_pool_channels = max(1, channels // 4)
        self.input_format = check_format(input_format)
        self.hparams = {"blocks": blocks, "channels": channels, "value_hidden": value_hidden}
        if head != "conv":  # checkpoints of conv-head networks keep their original hyper-parameters
            self.hparams["head"] = head
        if self.input_format != FORMAT_PLANES:  # those of format 1 stay as they were
            self.hparams["input_format"] = self.input_format
        # Absent from the hyper-parameters of a dense-head network without pooling blocks, so that
        # those of every network saved before they existed stay as they were.
        if policy_head != DEFAULT_POLICY_HEAD:
            self.hparams.update(policy_head=policy_head, policy_channels=policy_channels)
        if pooling:
            self.hparams.update(global_pool_blocks=pooling, global_pool_channels=global_pool_channels)
        self.policy_head = policy_head
        self.head = head
        self.in_planes = PLANES if self.input_format == FORMAT_PLANES else RICH_PLANES
        self.stem = nn.Sequential(
            nn.Conv2d(self.in_planes + 1, channels, 3, padding=1, bias=False),
            nn.BatchNorm2d(channels),
            nn.ReLU(),
        )
        if self.input_format == FORMAT_RICH:
            self.pieces = nn.Linear(PIECE_VALUES, channels)
        self.tower = nn.Sequential(*(GlobalPoolBlock(channels, global_pool_channels) if i in pooling
                                     else ResidualBlock(channels) for i in range(blocks)))
        if policy_head == "conv":
            self.policy = ConvPolicyHead(channels, policy_channels)
        else:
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
        if self.input_format == FORMAT_PLANES:
            return self.tower(self.stem(torch.cat([planes, ones], dim=1)))
        board = planes[:, :RICH_PLANES * CELLS].reshape(-1, RICH_PLANES, SIDE, SIDE)
        x = self.stem[1](self.stem[0](torch.cat([board, ones], dim=1)))
        x = x + self.pieces(planes[:, RICH_PLANES * CELLS:])[:, :, None, None]
        return self.tower(self.stem[2](x))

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
    for module in list(fused.modules()):
        if isinstance(module, PoolBias):
            fold(module, "conv", "bn")
    for block in fused.tower:
        fold(block, "conv1", "bn1")
        fold(block, "conv2", "bn2")
    if fused.policy_head == "conv":
        fold(fused.policy, "conv", "bn")
    else:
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
        self.input_format = model.input_format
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
        return evaluate_requests(self._run, planes, player, self.frame, self.input_format)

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
            f"channels={self.hparams['channels']}, device='{self.device}', frame='{self.frame}', "
            f"input_format={self.input_format})"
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
    values = {key: value if key in ("head", "policy_head", "global_pool_blocks") else _positive(key, value)
              for key, value in hparams.items()}
    if not isinstance(values.get("global_pool_blocks", []), (list, tuple)):
        raise ValueError(f"global_pool_blocks must be a list of block indices, got {values['global_pool_blocks']!r}")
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
    input_format = data.get("input_format") if version >= 3 else FORMAT_PLANES
    if input_format != hparams.get("input_format", FORMAT_PLANES) or isinstance(input_format, bool) or \
            input_format not in (FORMAT_PLANES, FORMAT_RICH):
        raise ValueError(f"checkpoint {name} names an unknown or inconsistent input format {input_format!r}")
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
    input_format: int = FORMAT_PLANES,
) -> ResNetEvaluator:
    """A resnet evaluator, loaded from ``checkpoint`` or randomly initialised from ``seed``
    (a new network works in the mover's frame and takes ``input_format``)."""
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
        model = ResNet(blocks=blocks, channels=channels, input_format=input_format)
    return ResNetEvaluator(model, dev, seed=seed)


def checkpoint_dict(model: ResNet, frame: str = FRAME_MOVER, **extra) -> dict:
    """What a checkpoint file holds for ``model`` (tensors copied to the CPU), plus ``extra`` entries."""
    if frame not in FRAMES:
        raise ValueError(f"unknown frame {frame!r}")
    state = {key: value.detach().to("cpu").clone(memory_format=torch.contiguous_format)
             for key, value in model.state_dict().items()}
    data = {
        "format": CHECKPOINT_FORMAT,
        "format_version": CHECKPOINT_VERSION,
        "frame": frame,
        "input_format": model.input_format,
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
