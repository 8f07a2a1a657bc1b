"""The shape check shared by every evaluator."""
from __future__ import annotations

import numpy as np

PLANES = 5
SIDE = 20
CELLS = SIDE * SIDE
PLAYERS = 4


def check_planes(planes) -> np.ndarray:
    """A batch of input planes as a C-contiguous (B, 5, 20, 20) float32 array.

    Accepts (B, 5, 20, 20), (B, 5, 400) or (B, 2000) of any real dtype (a copy is
    made only when the dtype or the layout needs one). ValueError otherwise.
    """
    array = np.asarray(planes)
    if array.ndim not in (2, 3, 4) or array.size != array.shape[0] * PLANES * CELLS:
        raise ValueError(
            f"planes must have shape (batch, {PLANES}, {SIDE}, {SIDE}), got {array.shape}"
        )
    if array.dtype.kind not in "fiub":
        raise ValueError(f"planes must be numbers, got dtype {array.dtype}")
    array = np.ascontiguousarray(array, dtype=np.float32)
    return array.reshape(array.shape[0], PLANES, SIDE, SIDE)
