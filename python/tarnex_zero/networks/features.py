"""What a network sees of a position: its input format, named in one place.

The input is built in C++ by one feature builder (``runner/src/features.cpp``), which the native games
call where they build a request, and which this module wraps for training (a record's positions) and
for the checks of the paths that serve a network. Every network names its format in its checkpoint and
its ONNX file; files without one are format 1.

* format 1 (``FORMAT_PLANES``): the five planes of the self-play module, ``(B, 5, 20, 20)``;
* format 2 (``FORMAT_RICH``): a flat ``(B, 4484)`` row of 0/1 values, in the board's orientation as
  sent: 11 planes of 400 cells, then 84 values. Planes 0..4 are the five planes; 5 the cells the
  mover picked so far this turn (its piece in progress, which the five planes show among its finished
  pieces); 6..9 the corner cells of each player in mover-first order (mover, next, opposite,
  previous): empty cells diagonal to one of its squares and edge-adjacent to none; 10 the cells the
  mover may not cover (covered, or edge-adjacent to its squares). The 84 values are the pieces left,
  21 a player in mover-first order (value ``21 * j + i``: player ``p + j`` still holds piece id ``i``).
  They are a vector rather than 84 constant planes: the network feeds them through one linear layer
  into a per-channel bias of its stem, which costs 84 x channels weights instead of 84 input planes
  in every 3x3 convolution of the stem, and a request stays 4484 floats instead of 38,000.

A network in the mover's frame turns the board planes of either format with :mod:`.frame`
(:func:`to_network_frame`); the pieces-left values are in mover-first order already.

Only the native games build format 2: the self-play module's queue-and-pipe transports send the five
planes, so :func:`refuse_on_planes_path` refuses a format-2 network there in one line.
"""
from __future__ import annotations

from typing import Iterable, Sequence

import numpy as np

from .. import _native
from .frame import evaluate_in_frame, to_mover_frame
from .planes import CELLS, PLANES, SIDE, check_planes

FORMAT_PLANES = 1
FORMAT_RICH = 2
FORMATS = (FORMAT_PLANES, FORMAT_RICH)
# What train and loop make unless told otherwise.
DEFAULT_FORMAT = FORMAT_RICH

RICH_PLANES = 11
PIECES = 21
PIECE_VALUES = 4 * PIECES
# The first plane of the piece in progress, the corners and the forbidden cells of format 2.
IN_PROGRESS_PLANE, CORNER_PLANES, FORBIDDEN_PLANE = 5, 6, 10

_FLOATS = {FORMAT_PLANES: PLANES * CELLS, FORMAT_RICH: RICH_PLANES * CELLS + PIECE_VALUES}
_BOARD = RICH_PLANES * CELLS
# The legal-cell plane (plane 4) sits at the same place in both formats.
_LEGAL = slice(4 * CELLS, 5 * CELLS)


def check_format(value) -> int:
    """An input format number; ValueError otherwise."""
    if isinstance(value, bool) or value not in FORMATS:
        raise ValueError(f"input format must be one of {', '.join(map(str, FORMATS))}, got {value!r}")
    return int(value)


def input_floats(input_format: int) -> int:
    """The floats of one request of ``input_format`` (2000 or 4484); the C++ builder's figure."""
    floats = _FLOATS[check_format(input_format)]
    assert floats == _native.input_floats(input_format)
    return floats


def input_format_of(evaluator) -> int:
    """The input format an evaluator takes (the uniform network and older objects: 1)."""
    return int(getattr(evaluator, "input_format", FORMAT_PLANES))


def check_requests(requests, input_format: int) -> np.ndarray:
    """A batch of requests of ``input_format`` as C-contiguous float32: (B, 5, 20, 20) planes for
    format 1 (as :func:`.planes.check_planes`), (B, 4484) rows for format 2. ValueError otherwise."""
    if check_format(input_format) == FORMAT_PLANES:
        return check_planes(requests)
    array = np.asarray(requests)
    floats = _FLOATS[FORMAT_RICH]
    if array.ndim < 1 or array.size != array.shape[0] * floats:
        raise ValueError(f"requests of input format 2 must have shape (batch, {floats}), got {array.shape}")
    if array.dtype.kind not in "fiub":
        raise ValueError(f"requests must be numbers, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float32).reshape(array.shape[0], floats)


def to_network_frame(requests: np.ndarray, players, input_format: int) -> np.ndarray:
    """Requests (checked) with every board plane turned to each row's mover's frame."""
    if input_format == FORMAT_PLANES:
        return to_mover_frame(requests, players)
    batch = requests.shape[0]
    out = np.empty_like(requests)
    board = out[:, :_BOARD]
    board.shape = (batch, RICH_PLANES, SIDE, SIDE)  # a view (setting the shape never copies)
    # Turned straight into the reply: a turned copy assigned afterwards cost two more batch-sized
    # arrays, whose fresh pages made this four times as slow (a self-play batch of 12: 162 us, not 40).
    to_mover_frame(requests[:, :_BOARD].reshape(batch, RICH_PLANES, SIDE, SIDE), players, out=board)
    out[:, _BOARD:] = requests[:, _BOARD:]
    return out


def five_planes(requests: np.ndarray) -> np.ndarray:
    """The (B, 5, 20, 20) five planes of requests of either format."""
    return requests.reshape(requests.shape[0], -1)[:, :PLANES * CELLS].reshape(-1, PLANES, SIDE, SIDE)


def legal_cells(requests):
    """The (B, 400) legal-cell plane of requests (NumPy arrays or tensors) of either format."""
    return requests.reshape(requests.shape[0], -1)[:, _LEGAL]


def position_features(cells: Sequence[int], input_format: int) -> np.ndarray:
    """(M, input_floats) uint8: the input of the position before each pick of ``cells`` (picked from
    the start), in the board's orientation, as the native games send it (the same C++ builder).
    ValueError for a pick that is not legal where it stands."""
    return _native.position_features([int(c) for c in cells], check_format(input_format))


def request_after(cells: Sequence[int], input_format: int, pieces: Sequence[int] = ()) -> np.ndarray:
    """(1, *request_shape) float32: the input of the position after ``cells`` (picked from the start),
    in the board's orientation; ``pieces``: empty, or per pick -1 or the position (in the mover's
    remaining pieces) of the piece that ended its turn there. ValueError for a pick that is not legal
    or a game that is over."""
    request = _native.request_after([int(c) for c in cells], check_format(input_format), [int(p) for p in pieces])
    return request.reshape(1, *request_shape(input_format))


def request_shape(input_format: int) -> tuple[int, ...]:
    """The shape of one request: (5, 20, 20) or (4484,)."""
    return (PLANES, SIDE, SIDE) if check_format(input_format) == FORMAT_PLANES else (_FLOATS[FORMAT_RICH],)


def unpack(bits: np.ndarray, input_format: int) -> np.ndarray:
    """Bit-packed requests (rows of ``np.packbits``) back to float32 requests of ``input_format``."""
    floats = input_floats(input_format)
    values = np.unpackbits(bits, axis=1)[:, :floats].astype(np.float32)
    return values.reshape(len(bits), *request_shape(input_format))


def refuse_on_planes_path(evaluators: Iterable, path: str, use: str = "--transport native") -> None:
    """ValueError (one line) when a network of ``evaluators`` takes an input that ``path`` (which sends
    only the five planes) cannot build."""
    for evaluator in evaluators:
        if evaluator is not None and input_format_of(evaluator) != FORMAT_PLANES:
            name = getattr(evaluator, "path", None) or getattr(evaluator, "name", "the network")
            raise ValueError(f"{name} takes input format {input_format_of(evaluator)}, which {path} cannot "
                             f"build (it sends only the five planes): use {use}")


def evaluate_requests(run, requests, players, frame: str, input_format: int) -> tuple[np.ndarray, np.ndarray]:
    """:func:`.frame.evaluate_in_frame` for requests of ``input_format``: ``run`` takes them checked
    and turned to the network's frame."""
    if input_format == FORMAT_PLANES:
        return evaluate_in_frame(run, check_planes(requests), players, frame)
    return evaluate_in_frame(run, check_requests(requests, input_format), players, frame,
                             turn=lambda x, p: to_network_frame(x, p, input_format), five_planes=five_planes)
