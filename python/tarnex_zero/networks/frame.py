"""The mover's frame: every position seen from the home corner of the player to move.

The planes arrive in the board's own orientation, and the reply's values are in
the order ``k -> player (k - p) mod 4`` (``p`` the player to move), which puts
the mover's own value at index 0 for even ``p`` and at index 2 for odd ``p``.
A network would first have to work out ``p`` from the corners. Inside our
networks every position is therefore turned so that the mover's home corner is
cell 0, and the values are kept in mover-first order:

* board: the home corners are cells 0, 19, 399 and 380 for players 0..3, so a
  quarter turn clockwise takes every home corner to the next player's and
  keeps the seat order (an exact symmetry of the game; a reflection would
  reverse the seat order). ``p`` quarter turns counterclockwise take corner
  ``p`` to cell 0: :func:`to_mover_frame` does that to planes (and to any
  per-cell array), :func:`from_mover_frame` turns per-cell outputs back.
* values: mover-first order is (mover, next, opposite, previous): element
  ``j`` is player ``(p + j) mod 4``. :func:`values_to_reply` maps it to the
  reply's order, :func:`mover_values_from_payoff` builds training targets.

The player to move is given with a request where the caller knows it; where
only the planes are known (the queue and pipe exchange) :func:`players_from_planes`
recovers it: the mover's squares are plane 1, so the home corner that plane 1
covers is the mover's; before the mover's first piece is complete the corner
nearest to the mover's squares and legal cells (planes 1 and 4) is.

Frames are named in checkpoints: ``FRAME_MOVER`` (this module's transform) or
``FRAME_BOARD`` (planes and values fed to the network exactly as sent, the
format of older checkpoints).
"""
from __future__ import annotations

import numpy as np

from .planes import CELLS, PLAYERS, SIDE

FRAME_MOVER = "mover"
FRAME_BOARD = "board"
FRAMES = (FRAME_MOVER, FRAME_BOARD)

HOME_CORNERS = (0, 19, 399, 380)

_rows, _cols = np.divmod(np.arange(CELLS), SIDE)
# Chebyshev distance of every cell from every home corner: (4, 400).
_CORNER_DISTANCE = np.stack(
    [np.maximum(np.abs(_rows - c // SIDE), np.abs(_cols - c % SIDE)) for c in HOME_CORNERS]
).astype(np.float32)


def players_from_planes(planes: np.ndarray) -> np.ndarray:
    """The player to move of each position in a (B, 5, 20, 20) batch, as (B,) int64.

    The home corner covered in plane 1 (the mover's squares) names the mover;
    without one (before the mover's first piece is complete) the corner with
    the least total distance to the cells of planes 1 and 4 does.
    """
    flat = planes.reshape(planes.shape[0], planes.shape[1], CELLS)
    own_corner = flat[:, 1, list(HOME_CORNERS)] > 0.5
    players = np.argmax(own_corner, axis=1)
    unsettled = ~own_corner.any(axis=1)
    if unsettled.any():
        cells = ((flat[unsettled, 1] > 0.5) | (flat[unsettled, 4] > 0.5)).astype(np.float32)
        players[unsettled] = np.argmin(cells @ _CORNER_DISTANCE.T, axis=1)
    return players.astype(np.int64)


def check_players(players, batch: int) -> np.ndarray:
    """Players given with a request as a (batch,) int64 array of 0..3; ValueError otherwise."""
    array = np.asarray(players)
    if array.shape != (batch,) or array.dtype.kind not in "iu":
        raise ValueError(f"players must be {batch} integers, got shape {array.shape} dtype {array.dtype}")
    array = array.astype(np.int64)
    if batch and (array.min() < 0 or array.max() >= PLAYERS):
        raise ValueError("players must be in 0..3")
    return array


def _turn(boards: np.ndarray, players: np.ndarray, sign: int, out: np.ndarray | None = None) -> np.ndarray:
    """Row b of boards (B, ..., 20, 20) turned sign * players[b] quarter turns counterclockwise, into
    ``out`` (a new array by default)."""
    out = np.empty_like(boards) if out is None else out
    for turns in range(PLAYERS):
        rows = np.flatnonzero(players == turns)
        if rows.size:
            out[rows] = np.rot90(boards[rows], sign * turns, axes=(-2, -1))
    return out


def to_mover_frame(boards: np.ndarray, players, out: np.ndarray | None = None) -> np.ndarray:
    """Per-cell arrays (B, ..., 20, 20) or (B, 400) turned so each row's mover's home corner is cell 0
    (written into ``out``, of the shape of ``boards``, when given)."""
    players = np.asarray(players, dtype=np.int64)
    if boards.shape[-1] == CELLS:
        shape = boards.shape
        into = None if out is None else out.view()
        if into is not None:
            into.shape = (*shape[:-1], SIDE, SIDE)  # a view of out, or ValueError (never a copy)
        return _turn(boards.reshape(*shape[:-1], SIDE, SIDE), players, 1, into).reshape(shape)
    return _turn(boards, players, 1, out)


def from_mover_frame(boards: np.ndarray, players) -> np.ndarray:
    """The inverse of :func:`to_mover_frame`: per-cell arrays back in the board's orientation."""
    players = np.asarray(players, dtype=np.int64)
    if boards.shape[-1] == CELLS:
        shape = boards.shape
        return _turn(boards.reshape(*shape[:-1], SIDE, SIDE), players, -1).reshape(shape)
    return _turn(boards, players, -1)


_SEATS = np.arange(PLAYERS, dtype=np.int64).reshape(1, -1)


def values_to_reply(mover_values: np.ndarray, players) -> np.ndarray:
    """(B, 4) mover-first values -> the reply's order: element k is player (k - p) mod 4,
    which is mover-first element (k - 2p) mod 4."""
    players = np.asarray(players, dtype=np.int64).reshape(-1, 1)
    return np.take_along_axis(mover_values, (_SEATS - 2 * players) % PLAYERS, axis=1)


def values_from_reply(reply_values: np.ndarray, players) -> np.ndarray:
    """The inverse of :func:`values_to_reply`."""
    players = np.asarray(players, dtype=np.int64).reshape(-1, 1)
    return np.take_along_axis(reply_values, (_SEATS + 2 * players) % PLAYERS, axis=1)


def mover_values_from_payoff(payoffs: np.ndarray, players) -> np.ndarray:
    """(N, 4) payoffs by player number -> mover-first order: element j is player (p + j) mod 4."""
    players = np.asarray(players, dtype=np.int64).reshape(-1, 1)
    return np.take_along_axis(np.asarray(payoffs, dtype=np.float32), (_SEATS + players) % PLAYERS, axis=1)


def evaluate_in_frame(run, planes: np.ndarray, players, frame: str, turn=None,
                      five_planes=None) -> tuple[np.ndarray, np.ndarray]:
    """Runs ``run`` (network-frame planes -> (logits, values), values already
    probabilities) on a checked (B, 5, 20, 20) batch and returns the reply's
    (logits, values) in the board's orientation and the reply's value order.
    For a richer input (see :mod:`.features`), ``turn(batch, players)`` turns it to the
    mover's frame and ``five_planes(batch)`` gives its five planes."""
    if frame == FRAME_BOARD:
        return run(planes)
    if players is None:
        players = players_from_planes(planes if five_planes is None else five_planes(planes))
    else:
        players = check_players(players, planes.shape[0])
    logits, values = run(np.ascontiguousarray((turn or to_mover_frame)(planes, players)))
    return (
        np.ascontiguousarray(from_mover_frame(np.asarray(logits, dtype=np.float32), players)),
        np.ascontiguousarray(values_to_reply(np.asarray(values, dtype=np.float32), players)),
    )
