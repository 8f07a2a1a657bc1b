"""The network that knows nothing: equal logits, equal values."""
from __future__ import annotations

import hashlib

import numpy as np

from .planes import CELLS, PLAYERS, check_planes


class UniformEvaluator:
    """Zero logits for every cell (equal priors over the legal cells) and 0.25 for every player."""

    name = "uniform"
    checksum = hashlib.sha256(b"uniform").hexdigest()

    def evaluate(self, planes, player=None) -> tuple[np.ndarray, np.ndarray]:
        batch = check_planes(planes).shape[0]
        return (
            np.zeros((batch, CELLS), dtype=np.float32),
            np.full((batch, PLAYERS), 1.0 / PLAYERS, dtype=np.float32),
        )

    def __repr__(self) -> str:
        return "UniformEvaluator()"
