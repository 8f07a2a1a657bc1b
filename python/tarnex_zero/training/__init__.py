"""Training the residual network on self-play records: the window of the newest positions, the
losses, and the trainer that leaves a checkpoint, its ONNX export, metrics and curves.

Imports ``base``, ``networks``, ``records`` and ``play`` (its settings). PyTorch is imported by
``train`` and the losses only when they run.
"""
from .losses import Aux, AuxWeights, Batches, batch_tensors, losses
from .settings import (CHECKPOINT_NAME, CURVES_NAME, DEFAULT_LR, INT8_NAME, METRICS_NAME, ONNX_NAME, OPTIMIZERS,
                       PRECISIONS, SCHEDULES, TEACHER_TARGETS, TrainError, TrainSettings)
from .trainer import TrainBar, TrainSummary, curves_figure, plot_curves, train
from .window import (Q_SCALE, SCORE_SCALE, VISIT_OFFSET, Window, final_ownership, improved_policies, is_validation,
                     load_window, placement_targets, window_size)

__all__ = [
    "Aux", "AuxWeights", "Batches", "batch_tensors", "losses",
    "CHECKPOINT_NAME", "CURVES_NAME", "DEFAULT_LR", "INT8_NAME", "METRICS_NAME", "ONNX_NAME", "OPTIMIZERS",
    "PRECISIONS", "SCHEDULES", "TEACHER_TARGETS", "TrainError", "TrainSettings",
    "TrainBar", "TrainSummary", "curves_figure", "plot_curves", "train",
    "Q_SCALE", "SCORE_SCALE", "VISIT_OFFSET", "Window", "final_ownership", "improved_policies", "is_validation",
    "load_window", "placement_targets", "window_size",
]
