"""Generations: self-play with the best network, training, the gate and the anchor matches,
promotion, one folder a generation and a state file, resumable at any point.

Imports every stage below it: ``selfplay``, ``training``, ``arena`` and ``cluster``.
"""
from .generations import (STAGES, STATE_NAME, Loop, LoopDisplay, LoopError, LoopSettings, LoopState, LoopStopped,
                          StageFailed, checkpoint_of, count_lines, default_selfplay_stage, default_train_stage, gen_dir,
                          plot_strength, read_state, write_state)

__all__ = ["STAGES", "STATE_NAME", "Loop", "LoopDisplay", "LoopError", "LoopSettings", "LoopState", "LoopStopped",
           "StageFailed", "checkpoint_of", "count_lines", "default_selfplay_stage", "default_train_stage", "gen_dir", "plot_strength", "read_state", "write_state"]
