"""The settings of a training run (``TrainSettings``) and the names of what it leaves in its folder."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

from ..base.checks import (check_choice, check_file, check_folder, check_number, check_whole, check_whole_between,
                           refusals_as)
from ..networks.default import DEFAULT_NETWORK
from ..networks.features import DEFAULT_FORMAT, FORMATS
from ..networks.quantize import MAX_VALUE_GAP as INT8_MAX_VALUE_GAP, MIN_AGREEMENT as INT8_MIN_AGREEMENT
from ..networks.shape import DEFAULT_GLOBAL_POOL, DEFAULT_POLICY_HEAD, POLICY_HEADS
from ..play.settings import POLICY_TARGETS

__all__ = ["TrainSettings", "TrainError", "CHECKPOINT_NAME", "ONNX_NAME", "INT8_NAME", "METRICS_NAME",
           "CURVES_NAME", "OPTIMIZERS", "SCHEDULES", "TEACHER_TARGETS", "DEFAULT_LR"]


CHECKPOINT_NAME = "checkpoint.pt"


ONNX_NAME = "checkpoint.onnx"


INT8_NAME = "checkpoint.int8.onnx"



METRICS_NAME = "metrics.jsonl"


CURVES_NAME = "curves.png"


OPTIMIZERS = ("adamw", "sgd")


SCHEDULES = ("cosine", "constant")
TEACHER_TARGETS = ("cell", "placement")
# The arithmetic of a training step's convolutions and linear layers: float32, or bfloat16 under
# autocast (the weights, the optimiser and the losses stay float32).
PRECISIONS = ("float32", "bfloat16")


DEFAULT_LR = {"adamw": 1e-3, "sgd": 0.02}


class TrainError(ValueError):
    """A setting, a folder or a saved run that training refuses; its text is one line."""


@dataclass(frozen=True)
class TrainSettings:
    data: Sequence[Path]
    out: Path
    init: Path | None = None
    blocks: int = 4
    channels: int = 32
    # The input format of a new network (networks.features); a continued run or --init keeps its network's.
    input_format: int = DEFAULT_FORMAT
    # The policy head and the global pooling of a network trained afresh (networks.shape); one
    # started from --init keeps its own.
    policy_head: str = DEFAULT_POLICY_HEAD
    global_pool: bool = DEFAULT_GLOBAL_POOL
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
    # The target of a move without a search (a teacher's): "cell", its chosen cell, or "placement",
    # the cells of the piece it is laying not yet picked, alike (any order lays the same piece).
    teacher_target: str = "cell"
    validation: float = 0.05
    max_unreadable: float = 0.1
    validate_every: int = 200
    log_every: int = 20
    save_every: int | None = None
    seed: int = 0
    threads: int | None = None
    precision: str = "float32"
    device: str = "cpu"
    onnx: bool = True
    # Also export a statically quantized int8 network beside the float one, calibrated on positions
    # of the window and refused when it misses these bounds against the float one.
    int8: bool = False
    int8_min_agreement: float = INT8_MIN_AGREEMENT
    int8_max_value_gap: float = INT8_MAX_VALUE_GAP
    plot: bool = True
    progress: bool = True

    # The settings a continued run must share with the run it continues.
    FIXED = ("blocks", "channels", "policy_head", "global_pool", "batch_size", "optimizer", "lr", "momentum",
             "weight_decay", "schedule", "warmup", "value_weight", "seed", "reuse", "policy_target", "teacher_target")
    # What a saved run that predates a fixed setting ran with.
    FIXED_BEFORE = {"policy_target": "visits", "teacher_target": "cell", "policy_head": "dense",
                    "global_pool": False}

    def check(self) -> None:
        """Refuses a bad setting with a one-line TrainError."""
        with refusals_as(TrainError):
            self._check()

    def _check(self) -> None:
        if not self.data:
            raise TrainError("give at least one record folder")
        for folder in self.data:
            folder = Path(folder)
            if folder.is_file():
                raise TrainError(f"{str(folder)!r} is a file; give the folder of records it is in "
                                 f"({str(folder.parent)!r}): training takes folders of self-play records")
            if not folder.is_dir():
                raise TrainError(f"record folder {str(folder)!r} does not exist")
        for name in ("blocks", "channels", "batch_size", "window_min", "window_max", "validate_every",
                     "log_every"):
            check_whole(_option(name), getattr(self, name))
        for name in ("steps", "warmup", "threads", "save_every"):
            value = getattr(self, name)
            if value is not None:
                check_whole(_option(name), value, 0 if name == "warmup" else 1)
        check_whole_between("seed", self.seed, 0, 2**63 - 1)
        check_choice("optimizer", self.optimizer, OPTIMIZERS)
        check_choice("input-format", self.input_format, FORMATS)
        check_choice("policy-head", self.policy_head, POLICY_HEADS)
        if not isinstance(self.global_pool, bool):
            raise TrainError(f"--global-pool must be on or off, not {self.global_pool!r}")
        check_choice("policy-target", self.policy_target, POLICY_TARGETS)
        check_choice("teacher-target", self.teacher_target, TEACHER_TARGETS)
        check_choice("schedule", self.schedule, SCHEDULES)
        check_choice("precision", self.precision, PRECISIONS)
        check_number("reuse", self.reuse, lambda v: v > 0, "above 0")
        if self.lr is not None:
            check_number("lr", self.lr, lambda v: 0 < v <= 10, "above 0 and at most 10")
        check_number("momentum", self.momentum, lambda v: 0 <= v < 1, "at least 0 and below 1")
        check_number("weight-decay", self.weight_decay, lambda v: v >= 0, "at least 0")
        check_number("value-weight", self.value_weight, lambda v: v >= 0, "at least 0")
        check_number("window-exponent", self.window_exponent, lambda v: 0 < v <= 1, "above 0 and at most 1")
        check_number("window-growth", self.window_growth, lambda v: v >= 0, "at least 0")
        check_number("validation", self.validation, lambda v: 0 <= v < 1, "at least 0 and below 1")
        check_number("max-unreadable", self.max_unreadable, lambda v: 0 <= v <= 1, "from 0 to 1")
        if self.window_max < self.window_min:
            raise TrainError("--window-max must be at least --window-min")
        check_number("int8-agreement", self.int8_min_agreement, lambda v: 0 <= v <= 1, "between 0 and 1")
        check_number("int8-value-gap", self.int8_max_value_gap, lambda v: v >= 0, "at least 0")
        if self.int8 and not self.onnx:
            raise TrainError("--int8 quantizes the ONNX export: it cannot go with --no-onnx")
        if str(self.out) == "":
            raise TrainError("--out must name a folder")
        check_folder("out", self.out)
        if self.init is not None and str(self.init) != DEFAULT_NETWORK:
            check_file("init", self.init)

    @property
    def learning_rate(self) -> float:
        return self.lr if self.lr is not None else DEFAULT_LR[self.optimizer]

    def as_dict(self) -> dict:
        data = dataclasses.asdict(self)
        data["data"] = [str(p) for p in self.data]
        data["out"] = str(self.out)
        data["init"] = None if self.init is None else str(self.init)
        return data



def _option(name: str) -> str:
    """A setting's option name: batch_size is --batch-size."""
    return name.replace("_", "-")
