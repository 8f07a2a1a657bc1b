"""Generations: self-play with the best network, training, the gate and the anchor matches,
promotion, one folder a generation and a state file, resumable at any point; the ladder (one
rating table of every generation and the anchors from those matches); the loop's settings.

Imports every stage below it: ``selfplay``, ``training``, ``arena`` and ``cluster``.
"""
from .generations import (SELFPLAY_SUMMARY_NAME, STAGES, STATE_NAME, Loop, LoopDisplay, LoopState, LoopStopped,
                          StageFailed, checkpoint_of, count_lines, default_selfplay_stage, default_train_stage, gen_dir,
                          plot_strength, read_state, write_state)
from .ladder import LADDER_NAME, LADDER_PICTURE, ladder, plot_ladder, write_ladder
from .settings import LoopError, LoopSettings

__all__ = ["SELFPLAY_SUMMARY_NAME", "STAGES", "STATE_NAME", "Loop", "LoopDisplay", "LoopState", "LoopStopped",
           "StageFailed", "checkpoint_of", "count_lines", "default_selfplay_stage", "default_train_stage", "gen_dir",
           "plot_strength", "read_state", "write_state", "LADDER_NAME", "LADDER_PICTURE", "ladder", "plot_ladder",
           "write_ladder", "LoopError", "LoopSettings"]
