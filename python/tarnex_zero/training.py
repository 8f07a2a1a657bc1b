"""Training the residual network on self-play records (``tarnex-zero train``).

``train(settings)`` reads the record folders (oldest first) into a window of the
newest positions, trains the network there and leaves in ``settings.out``:

* ``checkpoint.pt``: the network and the training state, written atomically
  after every step (or every ``save_every`` steps), so a run killed at any
  point loses at most the step in progress; the same call continues it. Where
  writing would take more than a tenth of the time (small, fast networks), it
  is written as often as that allows instead: a kill then loses the last
  second or so of steps, never more than ten times one write.
  ``tarnex-zero selfplay --checkpoint OUT/checkpoint.pt`` plays with it.
* ``checkpoint.onnx``: the finished network for ONNX Runtime (when ``onnx`` is
  installed), checked against PyTorch at export.
* ``metrics.jsonl``: one JSON object a line, ``"kind": "train"`` every
  ``log_every`` steps and ``"kind": "validation"`` every ``validate_every``.
* ``curves.png``: loss, policy accuracy and value error against steps.

The window (as the field's strongest trainers size it): with N positions on
disk, it holds all of them up to ``window_min``, then grows more slowly,
``window_min * (1 + growth * ((N / window_min) ** exponent - 1) / exponent)``,
and never more than ``window_max``. Whole games are taken, newest first. One
game in ``1 / validation`` (chosen by a hash of its folder and file name, so a
game stays on its side as the window moves) is held out for validation. A run
takes ``steps`` batches, but never more than ``reuse`` passes over the training
positions (default 4).

Every position is presented in the mover's frame (:mod:`.networks.frame`): the
planes turned so the mover's home corner is cell 0, the policy target turned the
same way, the value target the payoff in mover-first order. Losses: the policy's
cross-entropy against its target over the legal cells (plane 4; rows without
visits carry no policy loss) plus ``value_weight`` times the value's
cross-entropy of a softmax over the four players against the payoff.

The policy target (``policy_target``) is either the root's visit fractions
(``"visits"``) or, for records that hold their search roots, the improved
policy of the search (``"improved"``, as Gumbel-style searches train with few
simulations): ``softmax(log prior + sigma(completed Q))`` over the root's
children, where a visited child's completed Q is its mean value, an unvisited
one's the root's mixed value (the network's value there mixed with the
prior-weighted mean of the visited children's values), Q is rescaled to [0, 1]
over the children, and ``sigma(q) = (50 + most visits of a child) * 0.1 * q``.
A search of few simulations visits few children, so its visit fractions say
little more than where its noise went; the improved policy carries what the
value found about every visited child. Records without search roots fall back
to the visit fractions.
"""
from __future__ import annotations

import dataclasses
import json
import math
import os
import signal
import sys
import threading
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Sequence, TextIO

import numpy as np

from . import records
from .atomic_file import atomic_write
from .settings import POLICY_TARGETS

__all__ = [
    "TrainSettings", "TrainSummary", "TrainError", "Window", "train", "load_window", "window_size",
    "plot_curves", "CHECKPOINT_NAME", "ONNX_NAME", "METRICS_NAME", "CURVES_NAME",
]

CHECKPOINT_NAME = "checkpoint.pt"
ONNX_NAME = "checkpoint.onnx"
METRICS_NAME = "metrics.jsonl"
CURVES_NAME = "curves.png"
OPTIMIZERS = ("adamw", "sgd")
SCHEDULES = ("cosine", "constant")
DEFAULT_LR = {"adamw": 1e-3, "sgd": 0.02}
_VALIDATION_CAP = 4096  # positions evaluated per validation


class TrainError(ValueError):
    """A setting, a folder or a saved run that training refuses; its text is one line."""


@dataclass
class TrainSettings:
    data: Sequence[Path]
    out: Path
    init: Path | None = None
    blocks: int = 4
    channels: int = 32
    batch_size: int = 256
    steps: int | None = None
    reuse: float = 4.0
    window_min: int = 100_000
    window_max: int = 500_000
    window_exponent: float = 0.75
    window_growth: float = 0.4
    optimizer: str = "adamw"
    lr: float | None = None
    momentum: float = 0.9
    weight_decay: float = 1e-4
    schedule: str = "cosine"
    warmup: int | None = None
    value_weight: float = 1.0
    policy_target: str = "visits"
    validation: float = 0.05
    validate_every: int = 200
    log_every: int = 20
    save_every: int | None = None
    seed: int = 0
    threads: int | None = None
    device: str = "cpu"
    onnx: bool = True
    plot: bool = True
    progress: bool = True

    # The settings a continued run must share with the run it continues.
    _FIXED = ("blocks", "channels", "batch_size", "optimizer", "lr", "momentum", "weight_decay", "schedule",
              "warmup", "value_weight", "seed", "reuse", "policy_target")
    # What a saved run that predates a fixed setting ran with.
    _FIXED_BEFORE = {"policy_target": "visits"}

    def check(self) -> None:
        if not self.data:
            raise TrainError("give at least one record folder")
        for folder in self.data:
            if not Path(folder).is_dir():
                raise TrainError(f"record folder {str(folder)!r} does not exist")
        for name in ("blocks", "channels", "batch_size", "window_min", "window_max", "validate_every",
                     "log_every"):
            _positive_int(name, getattr(self, name))
        for name in ("steps", "warmup", "threads", "save_every"):
            value = getattr(self, name)
            if value is not None:
                _positive_int(name, value, allow_zero=name == "warmup")
        _check_int_range("seed", self.seed, 0, 2**63 - 1)
        if self.optimizer not in OPTIMIZERS:
            raise TrainError(f"--optimizer must be one of {', '.join(OPTIMIZERS)}, not {self.optimizer!r}")
        if self.policy_target not in POLICY_TARGETS:
            raise TrainError(f"--policy-target must be one of {', '.join(POLICY_TARGETS)}, "
                             f"not {self.policy_target!r}")
        if self.schedule not in SCHEDULES:
            raise TrainError(f"--schedule must be one of {', '.join(SCHEDULES)}, not {self.schedule!r}")
        _number("reuse", self.reuse, lambda v: v > 0, "above 0")
        if self.lr is not None:
            _number("lr", self.lr, lambda v: 0 < v <= 10, "above 0 and at most 10")
        _number("momentum", self.momentum, lambda v: 0 <= v < 1, "at least 0 and below 1")
        _number("weight_decay", self.weight_decay, lambda v: v >= 0, "at least 0")
        _number("value_weight", self.value_weight, lambda v: v >= 0, "at least 0")
        _number("window_exponent", self.window_exponent, lambda v: 0 < v <= 1, "above 0 and at most 1")
        _number("window_growth", self.window_growth, lambda v: v >= 0, "at least 0")
        _number("validation", self.validation, lambda v: 0 <= v < 1, "at least 0 and below 1")
        if self.window_max < self.window_min:
            raise TrainError("--window-max must be at least --window-min")
        out = Path(self.out)
        if str(self.out) == "":
            raise TrainError("--out must name a folder")
        if out.exists() and not out.is_dir():
            raise TrainError(f"--out {str(out)!r} exists and is not a folder")
        if self.init is not None and not Path(self.init).is_file():
            raise TrainError(f"--init {str(self.init)!r} is not a file")

    @property
    def learning_rate(self) -> float:
        return self.lr if self.lr is not None else DEFAULT_LR[self.optimizer]

    def as_dict(self) -> dict:
        data = dataclasses.asdict(self)
        data["data"] = [str(p) for p in self.data]
        data["out"] = str(self.out)
        data["init"] = None if self.init is None else str(self.init)
        return data


def _positive_int(name, value, allow_zero=False) -> None:
    low = 0 if allow_zero else 1
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise TrainError(f"--{name.replace('_', '-')} must be a whole number of at least {low}, not {value!r}")


def _number(name, value, ok, what) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or not ok(value):
        raise TrainError(f"--{name.replace('_', '-')} must be a number {what}, not {value!r}")


def _check_int_range(name, value, low, high) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise TrainError(f"--{name} must be a whole number between {low} and {high}, not {value!r}")


# ---------------------------------------------------------------------------
# The window
# ---------------------------------------------------------------------------


def window_size(total: int, window_min: int, window_max: int, exponent: float = 0.75,
                growth: float = 0.4) -> int:
    """How many of ``total`` positions the window holds (see the module's text)."""
    if total <= window_min:
        return total
    grown = window_min * (1.0 + growth * ((total / window_min) ** exponent - 1.0) / exponent)
    return int(min(total, window_max, grown))


@dataclass
class Window:
    """Positions in the mover's frame, the training ones first.

    ``planes`` (N, 250) uint8: the five planes bit-packed (``np.unpackbits`` to
    (N, 2000)); ``policies`` (N, 400) float16 visit fractions; ``policy_valid``
    (N,) bool; ``values`` (N, 4) float32 payoffs in mover-first order. Rows
    ``[0, train)`` are for training, ``[train, N)`` for validation.
    ``files`` are the games taken, ``(folder, file name)``.

    The targets of the training-only heads: ``scores`` (N, 4) float32, every
    player's final score in tens of squares, mover first; ``ownership`` (4G,
    400) uint8, for each game and mover the final board in that mover's frame
    (0 empty, 1 the mover's, 2 next, 3 opposite, 4 previous), and
    ``ownership_row`` (N,) int32, the row of ``ownership`` of each position.
    """

    planes: np.ndarray
    policies: np.ndarray
    policy_valid: np.ndarray
    values: np.ndarray
    train: int
    files: list[tuple[str, str]]
    total_on_disk: int
    scores: np.ndarray
    ownership: np.ndarray
    ownership_row: np.ndarray

    def __len__(self) -> int:
        return int(self.planes.shape[0])

    @property
    def validation(self) -> int:
        return len(self) - self.train


def _is_validation(folder: Path, name: str, fraction: float) -> bool:
    if fraction <= 0:
        return False
    key = f"{Path(folder).name}/{name}".encode()
    return (zlib.crc32(key) % 1_000_000) < fraction * 1_000_000


def _record_moves(path: Path) -> int | None:
    try:
        with np.load(path, allow_pickle=False) as data:
            return int(data["history"].shape[0])
    except Exception:
        return None


def _list_records(folder: Path) -> list[Path]:
    return sorted(p for p in Path(folder).glob("game-*.npz") if p.is_file() and p.stem[5:].isdigit())


# Final scores are given to the score head in tens of squares (-8.9 .. 2.0).
SCORE_SCALE = 10.0


def final_ownership(cells: bytes) -> np.ndarray:
    """(4, 400) uint8: row p is the final board seen by mover p in p's frame
    (0 empty, 1 + (owner - p) mod 4 otherwise: 1 the mover, 2 next, 3 opposite, 4 previous)."""
    from .networks.frame import to_mover_frame

    owner = (np.frombuffer(cells, dtype=np.uint8) & 0x0F).astype(np.int64) - 1  # -1: empty
    movers = np.arange(4)
    relative = np.where(owner[None] < 0, 0, 1 + (owner[None] - movers[:, None]) % 4).astype(np.uint8)
    return to_mover_frame(relative, movers)


# The improved policy's transform of Q: sigma(q) = (VISIT_OFFSET + most visits) * Q_SCALE * q.
VISIT_OFFSET = 50.0
Q_SCALE = 0.1


def improved_policies(roots: records.RootStats, visit_fractions: np.ndarray) -> np.ndarray:
    """(M, 400) float32: the improved policy of each move's search root, 0 off the root's children
    (the module text gives the formula). Rows without children (moves of a search-free seat) or
    without visits are the visit fractions as they stand."""
    priors = roots.priors.astype(np.float64)
    q = roots.q_values.astype(np.float64)
    visited = np.isfinite(q)
    children = (priors > 0) | visited
    total = np.maximum(roots.root_visits.astype(np.float64), 0.0)[:, None]
    visits = np.nan_to_num(visit_fractions.astype(np.float64), nan=0.0) * total
    safe_priors = np.where(children, np.maximum(priors, np.finfo(np.float64).tiny), 0.0)
    q_visited = np.where(visited, q, 0.0)
    visited_prior = (safe_priors * visited).sum(axis=1, keepdims=True)
    weighted_q = (safe_priors * q_visited).sum(axis=1, keepdims=True) / np.where(visited_prior > 0, visited_prior, 1.0)
    searched = visited.any(axis=1, keepdims=True)
    root_value = np.nan_to_num(roots.root_values.astype(np.float64), nan=0.0)[:, None]
    visited_total = visits.sum(axis=1, keepdims=True)
    mixed = np.where(searched, (root_value + visited_total * weighted_q) / (visited_total + 1.0), root_value)
    completed = np.where(visited, q_visited, mixed)
    low = np.where(children, completed, np.inf).min(axis=1, keepdims=True)
    high = np.where(children, completed, -np.inf).max(axis=1, keepdims=True)
    with np.errstate(invalid="ignore"):
        scaled = (completed - low) / np.maximum(high - low, 1e-8)
    sigma = (VISIT_OFFSET + visits.max(axis=1, keepdims=True)) * Q_SCALE * scaled
    logits = np.where(children, np.log(np.where(children, safe_priors, 1.0)) + sigma, -np.inf)
    logits -= np.where(children.any(axis=1, keepdims=True), logits.max(axis=1, keepdims=True), 0.0)
    weights = np.where(children, np.exp(logits), 0.0)
    target = weights / np.where(weights.sum(axis=1, keepdims=True) > 0, weights.sum(axis=1, keepdims=True), 1.0)
    keep = children.any(axis=1) & searched[:, 0]
    return np.where(keep[:, None], target, visit_fractions).astype(np.float32)


def _encode_game(record: records.GameRecord, path: Path, policy_target: str = "visits"):
    """One game's positions in the mover's frame: (packed planes, policy targets, valid, values,
    scores, final ownership (4, 400), ownership row per position (0..3, the mover))."""
    from .networks.frame import mover_values_from_payoff, to_mover_frame

    moves = len(record.history)
    planes = np.zeros((moves, 5, 20, 20), dtype=np.float32)
    try:
        final = records.replay(record.history, planes=planes)
    except records.RecordError as error:
        raise TrainError(f"{path}: {error}") from None
    players = record.history[:, 0].astype(np.int64)
    turned = to_mover_frame(planes, players)
    packed = np.packbits(turned.reshape(moves, -1) > 0.5, axis=1)
    policies = record.policies
    with np.errstate(invalid="ignore"):
        valid = np.isfinite(policies).all(axis=1) & (policies.sum(axis=1) > 0)
    if policy_target == "improved" and record.roots is not None:
        policies = improved_policies(record.roots, policies)
    policies = np.where(valid[:, None], policies, 0.0).astype(np.float32)
    policies = to_mover_frame(policies, players).astype(np.float16)
    values = mover_values_from_payoff(np.repeat(record.payoff[None], moves, axis=0), players)
    final_scores = np.asarray(final.score(), dtype=np.float32) / SCORE_SCALE
    scores = mover_values_from_payoff(np.repeat(final_scores[None], moves, axis=0), players)
    return packed, policies, valid, values, scores, final_ownership(final.board.cells), players.astype(np.int32)


def load_window(folders: Sequence[Path], *, window_min: int = 100_000, window_max: int = 500_000,
                exponent: float = 0.75, growth: float = 0.4, validation: float = 0.05,
                files: Sequence[tuple[str, str]] | None = None, policy_target: str = "visits") -> Window:
    """Reads the newest positions of ``folders`` (oldest folder first) into a :class:`Window`.

    ``policy_target``: ``"visits"`` or ``"improved"`` (see the module text).

    With ``files`` (a saved window's games) exactly those games are read
    (TrainError if one is gone). Unreadable record files are skipped.
    """
    folders = [Path(f) for f in folders]
    if files is None:
        listed = []  # (folder, path, moves), oldest first
        for folder in folders:
            for path in _list_records(folder):
                moves = _record_moves(path)
                if moves is not None:
                    listed.append((folder, path, moves))
        total = sum(m for _, _, m in listed)
        wanted = window_size(total, window_min, window_max, exponent, growth)
        chosen, count = [], 0
        for folder, path, moves in reversed(listed):
            if count >= wanted:
                break
            chosen.append((folder, path))
            count += moves
        chosen.reverse()
    else:
        by_name = {str(f): f for f in folders}
        chosen = []
        for folder_name, name in files:
            folder = by_name.get(folder_name, Path(folder_name))
            chosen.append((folder, folder / name))
        total = None
    parts = {False: [], True: []}
    taken = []
    for folder, path in chosen:
        try:
            record = records.read_record(path)
        except records.RecordError as error:
            if files is not None:
                raise TrainError(f"a game of the saved window cannot be read: {error}") from None
            continue
        held_out = _is_validation(folder, path.name, validation)
        parts[held_out].append(_encode_game(record, path, policy_target))
        taken.append((str(folder), path.name))
    if not parts[False] and parts[True]:  # too few games to hold any out
        parts = {False: parts[True], True: []}
    rows = parts[False] + parts[True]
    if not rows:
        raise TrainError(f"no readable records in {', '.join(repr(str(f)) for f in folders)}")
    train_count = sum(len(p[0]) for p in parts[False])
    ownership_row = np.concatenate([4 * game + r[6] for game, r in enumerate(rows)]).astype(np.int32)
    return Window(
        planes=np.concatenate([r[0] for r in rows]),
        policies=np.concatenate([r[1] for r in rows]),
        policy_valid=np.concatenate([r[2] for r in rows]),
        values=np.concatenate([r[3] for r in rows]).astype(np.float32),
        train=train_count,
        files=taken,
        total_on_disk=total if total is not None else sum(len(r[0]) for r in rows),
        scores=np.concatenate([r[4] for r in rows]).astype(np.float32),
        ownership=np.concatenate([r[5] for r in rows]),
        ownership_row=ownership_row,
    )


def _permutation(seed: int, epoch: int, size: int) -> np.ndarray:
    return np.random.default_rng([seed, epoch]).permutation(size)


class _Batches:
    """Step s takes samples [s*B, (s+1)*B) of an endless sequence of shuffled passes over the
    training rows; pass e is a permutation drawn from (seed, e), so a continued run sees the
    same batches."""

    def __init__(self, size: int, batch: int, seed: int):
        self.size, self.batch, self.seed = size, batch, seed
        self._epoch, self._perm = -1, None

    def indices(self, step: int) -> np.ndarray:
        out = np.empty(self.batch, dtype=np.int64)
        start = step * self.batch
        filled = 0
        while filled < self.batch:
            epoch, offset = divmod(start + filled, self.size)
            if epoch != self._epoch:
                self._epoch, self._perm = epoch, _permutation(self.seed, epoch, self.size)
            take = min(self.batch - filled, self.size - offset)
            out[filled:filled + take] = self._perm[offset:offset + take]
            filled += take
        return out


# ---------------------------------------------------------------------------
# Losses and metrics
# ---------------------------------------------------------------------------


def _tensors(window: Window, rows: np.ndarray, torch, device):
    planes = np.unpackbits(window.planes[rows], axis=1).reshape(-1, 5, 20, 20).astype(np.float32)
    policies = window.policies[rows].astype(np.float32)
    return (
        torch.from_numpy(planes).to(device),
        torch.from_numpy(policies).to(device),
        torch.from_numpy(window.policy_valid[rows]).to(device),
        torch.from_numpy(window.values[rows]).to(device),
        Aux(torch.from_numpy(window.scores[rows]).to(device),
            torch.from_numpy(window.ownership[window.ownership_row[rows]].astype(np.int64)).to(device)),
    )


@dataclass
class Aux:
    """Targets of the training-only heads for one batch: scores (B, 4) in tens of squares, mover
    first; ownership (B, 400) int64 classes of the final board in the mover's frame."""

    scores: object
    ownership: object


@dataclass
class AuxWeights:
    """Weights of the training-only losses (a network without those heads ignores them)."""

    ownership: float = 0.5
    score: float = 0.1


def losses(model, planes, policies, valid, values, value_weight: float = 1.0, aux: Aux | None = None,
           aux_weights: AuxWeights | None = None):
    """(loss, metrics dict of Python floats) for one batch in the mover's frame.

    ``policies`` are visit fractions by cell (zero off the legal cells), ``valid``
    marks rows that have visits, ``values`` the payoffs in mover-first order.
    With ``aux`` targets and a network that has the ownership and score heads,
    their losses (cross-entropy per cell, averaged over the board; Huber on the
    scores) are added with ``aux_weights``.
    """
    import torch
    import torch.nn.functional as F

    with_aux = aux is not None and getattr(model, "has_aux", False)
    if with_aux:
        logits, value_logits, ownership_logits, score_out = model.forward_aux(planes)
    else:
        logits, value_logits = model(planes)
    legal = planes[:, 4].reshape(planes.shape[0], -1) > 0.5
    log_policy = F.log_softmax(logits.masked_fill(~legal, -1e9), dim=1)
    target = policies / policies.sum(dim=1, keepdim=True).clamp_min(1e-12)
    weight = valid.to(logits.dtype)
    rows = weight.sum().clamp_min(1.0)
    policy_loss = -((target * log_policy).sum(dim=1) * weight).sum() / rows
    log_value = F.log_softmax(value_logits, dim=1)
    value_loss = -(values * log_value).sum(dim=1).mean()
    loss = policy_loss + value_weight * value_loss
    extra = {}
    if with_aux:
        weights = aux_weights or AuxWeights()
        ownership_loss = F.cross_entropy(ownership_logits, aux.ownership)
        score_loss = F.smooth_l1_loss(score_out, aux.scores)
        loss = loss + weights.ownership * ownership_loss + weights.score * score_loss
        extra = {"ownership_loss": float(ownership_loss.detach()), "score_loss": float(score_loss.detach())}
    with torch.no_grad():
        hit = (log_policy.argmax(dim=1) == target.argmax(dim=1)).to(logits.dtype)
        accuracy = (hit * weight).sum() / rows
        value_error = 0.5 * (log_value.exp() - values).abs().sum(dim=1).mean()
        entropy = -(torch.where(target > 0, target * target.clamp_min(1e-12).log(), 0.0).sum(1) * weight).sum() / rows
    metrics = {
        "loss": float(loss.detach()), "policy_loss": float(policy_loss.detach()),
        "value_loss": float(value_loss.detach()),
        "policy_accuracy": float(accuracy), "value_error": float(value_error),
        "policy_target_entropy": float(entropy),
        **extra,
    }
    return loss, metrics


def _validate(model, window: Window, torch, device, settings: TrainSettings) -> dict | None:
    if window.validation == 0:
        return None
    rows = np.arange(window.train, len(window))
    if rows.size > _VALIDATION_CAP:
        rows = rows[np.linspace(0, rows.size - 1, _VALIDATION_CAP).astype(np.int64)]
    model.eval()
    totals, count = {}, 0
    with torch.no_grad():
        for start in range(0, rows.size, 1024):
            chunk = rows[start:start + 1024]
            *batch, aux = _tensors(window, chunk, torch, device)
            _, metrics = losses(model, *batch, settings.value_weight, aux)
            for key, value in metrics.items():
                totals[key] = totals.get(key, 0.0) + value * chunk.size
            count += chunk.size
    model.train()
    return {key: value / count for key, value in totals.items()}


def _learning_rate(settings: TrainSettings, step: int, steps: int) -> float:
    base = settings.learning_rate
    warmup = settings.warmup if settings.warmup is not None else min(100, steps // 20)
    if step < warmup:
        return base * (step + 1) / warmup
    if settings.schedule == "constant":
        return base
    progress = (step - warmup) / max(1, steps - warmup)
    return base * (0.05 + 0.95 * 0.5 * (1.0 + math.cos(math.pi * min(1.0, progress))))


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


@dataclass
class TrainSummary:
    out: Path
    checkpoint: Path
    onnx: Path | None
    steps: int
    steps_this_run: int
    window: int
    train_positions: int
    validation_positions: int
    total_positions: int
    seconds: float = 0.0
    positions_per_second: float = 0.0
    last_train: dict = field(default_factory=dict)
    last_validation: dict | None = None
    interrupted: bool = False
    stopped_by: str | None = None  # the signal that stopped the run: "SIGINT", "SIGTERM", ...
    resumed_from: int = 0

    @property
    def complete(self) -> bool:
        return not self.interrupted

    def as_dict(self) -> dict:
        data = dataclasses.asdict(self)
        for key in ("out", "checkpoint", "onnx"):
            data[key] = None if data[key] is None else str(data[key])
        data["complete"] = self.complete
        return data

    def lines(self) -> list[str]:
        if not self.interrupted:
            head = "done"
        else:
            head = "stopped by Ctrl-C" if self.stopped_by in (None, "SIGINT") else f"stopped by {self.stopped_by}"
        lines = [
            f"train {head}: step {self.steps_this_run + self.resumed_from} of {self.steps} "
            f"({self.steps_this_run} this run) in {self.out}",
            f"  window {self.window} positions of {self.total_positions} on disk: {self.train_positions} "
            f"training, {self.validation_positions} validation; {self.positions_per_second:.0f} positions/s",
        ]
        shown = self.last_validation or self.last_train
        if shown:
            which = "validation" if self.last_validation else "training"
            lines.append(
                f"  {which}: loss {shown['loss']:.4f} (policy {shown['policy_loss']:.4f}, value "
                f"{shown['value_loss']:.4f}), policy accuracy {shown['policy_accuracy']:.3f}, value error "
                f"{shown['value_error']:.3f}")
        lines.append(f"  checkpoint {self.checkpoint}" + (f", ONNX {self.onnx}" if self.onnx else ""))
        if self.interrupted:
            lines.append("  run the same command again to continue")
        return lines


class _StopOnSignal:
    """Ctrl-C, SIGTERM and SIGHUP stop the training at the end of the step in progress (the
    weights are never saved half-updated); a second signal stops it at once. Only in the main
    thread, where Python runs signal handlers; elsewhere KeyboardInterrupt works as usual."""

    SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))

    def __init__(self):
        self.signum: int | None = None
        self._previous: dict = {}

    def __enter__(self) -> "_StopOnSignal":
        if threading.current_thread() is threading.main_thread():
            for sig in self.SIGNALS:
                try:
                    self._previous[sig] = signal.signal(sig, self._handler)
                except (ValueError, OSError):
                    pass
        return self

    def _handler(self, signum, frame) -> None:
        if self.signum is not None:
            raise KeyboardInterrupt
        self.signum = signum

    def __exit__(self, *exc) -> None:
        for sig, previous in self._previous.items():
            signal.signal(sig, previous)
        self._previous.clear()


class _Bar:
    """One progress line: redrawn in place on a terminal, a line per tenth elsewhere."""

    def __init__(self, stream: TextIO | None, total: int, done: int):
        self.stream, self.total, self.start_done = stream, total, done
        self.tty = stream is not None and hasattr(stream, "isatty") and stream.isatty()
        self.start = time.monotonic()
        self._last, self._tenth, self._written = 0.0, -1, -1

    def update(self, done: int, rate: float, loss: float | None, force: bool = False) -> None:
        if self.stream is None or done == self._written or (done == self.start_done and done >= self.total):
            return
        now = time.monotonic()
        tenth = 10 * done // max(1, self.total)
        if self.tty and not force and now - self._last < 0.2:
            return
        if not self.tty and not force and tenth == self._tenth:
            return
        self._last, self._tenth, self._written = now, tenth, done
        elapsed = int(now - self.start)
        head = f"train step {done}/{self.total}"
        rate_part = f"{rate:8.0f} positions/s"
        loss_part = f"loss {loss:.3f}" if loss is not None else ""
        clock = f"{elapsed // 60:02d}:{elapsed % 60:02d}"

        def bar(width: int) -> str:
            filled = min(width, int(width * done / max(1, self.total)))
            return "[" + "#" * filled + "-" * (width - filled) + "]"

        # Longest first; on a terminal the first that fits is drawn (a line that wraps would make
        # every redraw start a new line).
        candidates = [(head, bar(24), rate_part, loss_part, clock), (head, bar(12), rate_part.strip(), loss_part, clock),
                      (head, rate_part.strip(), clock), (head, clock), (head,)]
        limit = _columns(self.stream) - 1 if self.tty else None
        for parts in candidates:
            text = "  ".join(part for part in parts if part).replace(f"{head}  [", f"{head} [").replace("]  ", "] ")
            if limit is None or len(text) <= limit:
                break
        if limit is not None:
            text = text[:max(limit, 1)]
        self.stream.write(("\r" + text + "\x1b[K") if self.tty else text + "\n")
        self.stream.flush()

    def close(self) -> None:
        if self.stream is not None and self.tty:
            self.stream.write("\n")
            self.stream.flush()


def _columns(stream) -> int:
    """The terminal's width now (it may change during a run); 80 when it cannot be told."""
    try:
        return os.get_terminal_size(stream.fileno()).columns or 80
    except (AttributeError, OSError, ValueError):
        return 80


def _read_metrics(path: Path) -> list[dict]:
    if not path.is_file():
        return []
    entries = []
    for line in path.read_text().splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue  # a line cut off by a kill
        if isinstance(entry, dict):
            entries.append(entry)
    return entries


def _keep_metrics_up_to(path: Path, step: int) -> None:
    """Drops the lines of steps after ``step`` (written before a kill lost their step)."""
    entries = _read_metrics(path)
    kept = [e for e in entries if isinstance(e.get("step"), int) and e["step"] <= step]
    if len(kept) != len(entries) or (path.is_file() and not path.read_text().endswith("\n")
                                     and path.stat().st_size):
        with atomic_write(path) as handle:
            handle.write("".join(json.dumps(e) + "\n" for e in kept).encode())


def _import_torch():
    try:
        import torch  # noqa: F401
    except Exception:
        from .networks import TORCH_INSTALL_HINT

        raise TrainError(f"training needs PyTorch, which is not installed: {TORCH_INSTALL_HINT}") from None
    return torch


def train(settings: TrainSettings, *, echo: Callable[[str], None] | None = None,
          progress_stream: TextIO | None = None, should_stop: Callable[[], bool] | None = None) -> TrainSummary:
    """Trains (or continues training) in ``settings.out``; returns the summary.

    ``echo`` takes the info lines (default: standard error); the progress bar
    goes to ``progress_stream`` (default: standard error when
    ``settings.progress``). Raises TrainError (one line) for bad settings or
    records; KeyboardInterrupt is caught: the summary says ``interrupted`` and
    the checkpoint holds the last finished step. ``should_stop`` (asked after every step)
    stops it the same way, for a caller off the main thread (a cluster worker).
    """
    settings.check()
    echo = echo or (lambda line: print(line, file=sys.stderr, flush=True))
    torch = _import_torch()
    from .networks import resnet
    from .networks.frame import FRAME_MOVER

    out = Path(settings.out)
    out.mkdir(parents=True, exist_ok=True)
    checkpoint_path = out / CHECKPOINT_NAME
    onnx_path = out / ONNX_NAME
    metrics_path = out / METRICS_NAME
    device = resnet._device(settings.device)
    threads = settings.threads or _usable_cores()
    torch.set_num_threads(threads)

    saved = None
    def read(path):
        try:
            return resnet.read_checkpoint(path)
        except ValueError as error:
            raise TrainError(str(error)) from None

    if checkpoint_path.exists():
        model, frame, saved = read(checkpoint_path)
        state = saved.get("training")
        if not isinstance(state, dict):
            raise TrainError(f"{str(checkpoint_path)!r} holds a network but no training state; use another --out")
        mine = settings.as_dict()
        for key in TrainSettings._FIXED:
            theirs = state["settings"].get(key, TrainSettings._FIXED_BEFORE.get(key))
            if theirs != mine.get(key):
                raise TrainError(f"{str(out)!r} holds a run with {key.replace('_', '-')} "
                                 f"{theirs!r}, not {mine.get(key)!r}: use the same "
                                 "settings to continue it, or another --out")
        window = load_window(settings.data, validation=state["settings"]["validation"],
                             files=[tuple(f) for f in state["files"]], policy_target=settings.policy_target)
        step, steps = int(state["step"]), int(state["steps"])
        if settings.steps is not None and settings.steps != steps:
            steps = _new_length(settings, window, out, step, steps, echo)
            if step < steps:  # an ONNX file of the finished run is no longer the network it ends with
                onnx_path.unlink(missing_ok=True)
        else:
            echo(f"train: continuing {out} at step {step} of {steps}")
    else:
        window = load_window(settings.data, window_min=settings.window_min, window_max=settings.window_max,
                             exponent=settings.window_exponent, growth=settings.window_growth,
                             validation=settings.validation, policy_target=settings.policy_target)
        model = None
        if settings.init is not None:
            model, frame, _ = read(settings.init)
            if frame != FRAME_MOVER:
                raise TrainError(f"--init {str(settings.init)!r} is a network of the board frame (an older "
                                 "checkpoint format); training goes on only from networks of the mover's frame")
        if model is None:
            with torch.random.fork_rng(devices=[]):
                torch.manual_seed(settings.seed)
                model = resnet.ResNet(blocks=settings.blocks, channels=settings.channels)
        bound = max(1, int(settings.reuse * window.train / settings.batch_size))
        steps = min(settings.steps, bound) if settings.steps is not None else bound
        if settings.steps is not None and settings.steps > bound:
            echo(f"train: {steps} steps instead of {settings.steps}, so that no position is used more than "
                 f"{settings.reuse:g} times ({window.train} training positions, batch {settings.batch_size})")
        step = 0
        for stale in (onnx_path, metrics_path):
            stale.unlink(missing_ok=True)

    model = model.to(device)
    model.train()
    decay, no_decay = [], []
    for name, parameter in model.named_parameters():
        (no_decay if parameter.ndim <= 1 else decay).append(parameter)
    groups = [{"params": decay, "weight_decay": settings.weight_decay}, {"params": no_decay, "weight_decay": 0.0}]
    if settings.optimizer == "adamw":
        optimizer = torch.optim.AdamW(groups, lr=settings.learning_rate)
    else:
        optimizer = torch.optim.SGD(groups, lr=settings.learning_rate, momentum=settings.momentum, nesterov=True)
    if saved is not None:
        optimizer.load_state_dict(saved["training"]["optimizer"])
        _keep_metrics_up_to(metrics_path, step)

    summary = TrainSummary(out=out, checkpoint=checkpoint_path, onnx=None, steps=steps, steps_this_run=0,
                           window=len(window), train_positions=window.train,
                           validation_positions=window.validation, total_positions=window.total_on_disk,
                           resumed_from=step)
    if step == 0 and saved is None:
        echo(f"train: {steps} steps of {settings.batch_size} over a window of {len(window)} positions "
             f"({window.train} training, {window.validation} validation, {window.total_on_disk} on disk), "
             f"{settings.optimizer}, {threads} threads; output in {out}")

    save_seconds = [0.0]

    def save(at_step: int) -> None:
        began = time.monotonic()
        data = resnet.checkpoint_dict(model, FRAME_MOVER, training={
            "step": at_step, "steps": steps, "optimizer": optimizer.state_dict(),
            "settings": settings.as_dict() if saved is None else saved["training"]["settings"],
            "files": [list(f) for f in window.files],
        })
        resnet.write_checkpoint(data, checkpoint_path)
        save_seconds[0] = time.monotonic() - began
        last_save[0] = time.monotonic()
        saved_step[0] = at_step

    saved_step = [step]

    last_save = [time.monotonic()]

    def save_due(at_step: int) -> bool:
        if at_step == steps:
            return True
        if settings.save_every is not None:
            return at_step % settings.save_every == 0
        # After every step, unless writing takes more than a tenth of the time between writes.
        return time.monotonic() - last_save[0] >= 9.0 * save_seconds[0]

    if saved is None:
        save(0)
    batches = _Batches(window.train, settings.batch_size, settings.seed)
    stream = progress_stream if progress_stream is not None else (sys.stderr if settings.progress else None)
    bar = _Bar(stream, steps, step)
    metrics_file = open(metrics_path, "a", encoding="utf-8")
    started = time.monotonic()
    rate_clock, rate_positions = started, 0
    window_rates: list[float] = []
    last_loss = None
    consistent = True  # the weights are those of a finished step
    stop = _StopOnSignal()
    try:
        stop.__enter__()
        while step < steps and stop.signum is None and not (should_stop is not None and should_stop()):
            lr = _learning_rate(settings, step, steps)
            for group in optimizer.param_groups:
                group["lr"] = lr
            *batch, aux = _tensors(window, batches.indices(step), torch, device)
            loss, metrics = losses(model, *batch, settings.value_weight, aux)
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            consistent = False
            optimizer.step()
            step += 1
            consistent = True
            summary.steps_this_run += 1
            rate_positions += settings.batch_size
            last_loss = metrics["loss"]
            summary.last_train = metrics
            now = time.monotonic()
            rate = rate_positions / max(now - rate_clock, 1e-9)
            entries = []
            if step % settings.log_every == 0 or step == steps:
                entries.append({"step": step, "kind": "train", **metrics, "lr": lr, "positions_per_second": rate,
                                "seconds": now - started})
                window_rates.append(rate)
                rate_clock, rate_positions = now, 0
            if step % settings.validate_every == 0 or step == steps:
                validation = _validate(model, window, torch, device, settings)
                if validation is not None:
                    summary.last_validation = validation
                    entries.append({"step": step, "kind": "validation", **validation})
            for entry in entries:
                metrics_file.write(json.dumps(entry) + "\n")
            if entries:
                metrics_file.flush()
            if save_due(step):
                save(step)
            if settings.plot and entries and any(e["kind"] == "validation" for e in entries):
                plot_curves(metrics_path, out / CURVES_NAME)
            bar.update(step, rate, last_loss)
        if step < steps:  # stopped by a signal or by should_stop
            raise KeyboardInterrupt
    except KeyboardInterrupt:
        summary.interrupted = True
        summary.stopped_by = signal.Signals(stop.signum).name if stop.signum is not None else "SIGINT"
        if consistent and saved_step[0] < step:
            try:
                save(step)
            except KeyboardInterrupt:
                pass
        summary.steps_this_run = saved_step[0] - summary.resumed_from
    finally:
        stop.__exit__(None, None, None)
        metrics_file.close()
        bar.update(step, window_rates[-1] if window_rates else 0.0, last_loss, force=True)
        bar.close()
    summary.seconds = time.monotonic() - started
    summary.positions_per_second = summary.steps_this_run * settings.batch_size / max(summary.seconds, 1e-9)
    if summary.interrupted:
        return summary
    if saved is not None and summary.steps_this_run == 0:
        echo(f"train: {out} has finished its {steps} steps")
    if settings.plot:
        plot_curves(metrics_path, out / CURVES_NAME)
    if settings.onnx:
        summary.onnx = _export(model, checkpoint_path, onnx_path, echo)
    if summary.steps_this_run == 0:
        entries = _read_metrics(metrics_path)
        trained = [e for e in entries if e.get("kind") == "train"]
        validated = [e for e in entries if e.get("kind") == "validation"]
        summary.last_train = trained[-1] if trained else {}
        summary.last_validation = validated[-1] if validated else None
    return summary


def _new_length(settings: TrainSettings, window: Window, out: Path, step: int, steps: int, echo) -> int:
    """The steps of a continued run given another --steps: that many (within the --reuse cap),
    the learning-rate schedule then running over the new length from the step reached.
    TrainError for fewer steps than the run has already taken."""
    if settings.steps < step:
        raise TrainError(f"{str(out)!r} holds a run at step {step}, past --steps {settings.steps}: give at least "
                         f"--steps {step} to continue it, or another --out")
    bound = max(1, int(settings.reuse * window.train / settings.batch_size))
    wanted = min(settings.steps, bound)
    capped = (f" (at most {bound}, so that no position is used more than {settings.reuse:g} times: "
              f"{window.train} training positions, batch {settings.batch_size})") if settings.steps > bound else ""
    if wanted == steps:
        echo(f"train: {out} stays at {steps} steps instead of --steps {settings.steps}{capped}"
             + (f"; continuing at step {step}" if step < steps else ""))
    elif step == steps:
        echo(f"train: {out} had finished its {steps} steps; it goes on to {wanted}{capped}")
    else:
        echo(f"train: continuing {out} at step {step}, now of {wanted} steps instead of {steps}{capped}")
    return max(wanted, step)


def _export(model, checkpoint_path: Path, onnx_path: Path, echo) -> Path | None:
    try:
        from .networks import onnx_export
    except ImportError as error:
        echo(f"train: no ONNX file written ({error}); pip install \".[train]\" adds what it needs")
        return None
    if onnx_path.is_file():
        return onnx_path
    onnx_export.export(model.to("cpu").eval(), onnx_path, checkpoint=checkpoint_path)
    return onnx_path


def _usable_cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# The curves
# ---------------------------------------------------------------------------


def plot_curves(metrics_path: Path, png_path: Path) -> bool:
    """Draws loss, policy accuracy and value error against steps (training and validation)
    from a metrics file into a PNG, atomically; False when matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401

        from . import plotting
    except Exception:
        return False
    entries = _read_metrics(Path(metrics_path))
    fig, axes = plotting.figure(width=12, height=3.6, ncols=3)
    with plotting.style():
        for ax, key, title in zip(axes, ("loss", "policy_accuracy", "value_error"),
                                  ("loss (policy + value)", "policy accuracy (top move)", "value error")):
            for kind, style in (("train", "-"), ("validation", "o-")):
                points = [(e["step"], e[key]) for e in entries if e.get("kind") == kind and key in e]
                if points:
                    xs, ys = zip(*points)
                    ax.plot(xs, ys, style, label=kind)
            ax.set_title(title)
            ax.set_xlabel("step")
            if ax.has_data():
                ax.legend()
    plotting.save(fig, Path(png_path))
    return True
