"""Training records: one compressed ``.npz`` file per finished self-play game.

A record file ``game-NNNNNN.npz`` (``NNNNNN`` the game's index in its run) holds:

* ``history``: (M, 2) int32, the (player, cell) pair of every move in order;
* ``policies``: (M, 400) float32, the search's visit fraction of every cell at
  every move (0.0 for cells that were not children of the root; NaN throughout
  a row when the root had no visit, as in games played with 0 simulations);
* ``payoff``: (4,) float32 by player number;
* ``scores``: (4,) int32 by player number, computed by replaying ``history`` in
  ``tarnex`` when the record is written;
* ``metadata``: a 0-d string array holding a JSON object: what the writer was
  given (settings, network name and checksum, timestamps, module version, id)
  plus ``format_version``, ``game_index`` and ``moves``; a game played in the
  browser adds ``laid``, ``[[move, piece id, variant], ...]``: the moves that
  ended their turn with that piece whatever bigger piece they also began (a
  whole piece laid from the tray), which the replay applies with the piece.

Games played natively also hold their search roots (all four or none; a reader
without use for them ignores them, and records without them stay valid):

* ``root_values``: (M,) float32, the network's value for the player to move at
  each root, before the search (NaN for a move of a search-free seat);
* ``root_visits``: (M,) int32, the root's visits (the children's visit counts
  are ``policies * root_visits``);
* ``priors``: (M, 400) float32, the network's priors of the root's children
  before the root's noise (0.0 off the children);
* ``q_values``: (M, 400) float32, the mean value backed up through each child
  for the player to move at the root (NaN for cells without a visited child).

Beside them, games with a playout cap hold (optional; a record without it has
every move fully searched):

* ``full_search``: (M,) bool, whether the move was searched with the full
  number of simulations; a cheap search's visits are no policy target.

A record is written atomically: a temporary file in the same folder (named
``.game-NNNNNN.npz.<pid>.<random>.tmp``), flushed and fsynced, then renamed over
the final name, so a reader sees either no file or a complete one. A temporary
file left by a writer that was stopped is never taken for a record and is
removed by :func:`completed_games` once its writing process is gone.

A reader trusts nothing in a file: the declared type and shape of every array
are checked against a game's limits (at most 400 moves) before any is loaded,
the metadata's fields must have their types, the numbers must be what a search
writes (visit fractions and priors in [0, 1] summing to 1, values within
+-VALUE_LIMIT, visits not negative), the history is replayed in
``tarnex`` and must give the recorded scores and payoff, and in a folder a
file must hold the game its name gives (a link or copy of another record is
not a second game). A file that fails is skipped with one line saying why.

:func:`load_records` turns a folder into training arrays; see
:class:`TrainingData` for the targets' conventions.
"""
from __future__ import annotations

import json
import re
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import tarnex

from ._native import npz_archive
from .base.checks import VALUE_LIMIT
from .base.files import atomic_write, remove_stale_temporaries

FORMAT_VERSION = 1
# zlib's level for a record's arrays. Measured on 16-simulation games (a record of 250 moves): 1.7 ms
# and 20 KB at level 3 against 4.4 ms (up to 7 ms on a loaded machine) and 12 KB at 6, NumPy's
# level; with the uniform network a game's search takes about 5 ms, so 6 made writing as costly as
# playing. A network's game is about 35 KB against 28 KB at 6.
DEFLATE_LEVEL = 3

CELLS = 400
PLAYERS = 4
MAX_MOVES = CELLS  # every move takes a cell of the board
MAX_GAME_INDEX = 2**31 - 1
_MAX_METADATA_CHARS = 1 << 20
RECORD_NAME = re.compile(r"game-(\d{6,})\.npz")
_KEYS = ("history", "policies", "payoff", "scores", "metadata")
_ROOT_KEYS = ("root_values", "root_visits", "priors", "q_values")
_FULL_KEY = "full_search"
_SUM_TOLERANCE = 1e-3  # a row of float32 fractions (visit fractions, priors) sums to 1 within it


class RecordError(ValueError):
    """A record that cannot be written or read as a valid game."""


@dataclass
class RootStats:
    """The search roots of a game's moves (see the module text for each array)."""

    root_values: np.ndarray  # (M,) float32
    root_visits: np.ndarray  # (M,) int32
    priors: np.ndarray  # (M, 400) float32
    q_values: np.ndarray  # (M, 400) float32, NaN without a visited child
    full_search: np.ndarray | None = None  # (M,) bool; None: every move fully searched

    def arrays(self) -> dict[str, np.ndarray]:
        """The arrays a record holds: the four, and full_search when some move was a cheap search."""
        arrays = {key: getattr(self, key) for key in _ROOT_KEYS}
        if self.full_search is not None and not self.full_search.all():
            arrays[_FULL_KEY] = self.full_search
        return arrays

    @property
    def full(self) -> np.ndarray:
        """(M,) bool: the moves searched with the full number of simulations."""
        if self.full_search is None:
            return np.ones(len(self.root_visits), dtype=bool)
        return self.full_search

    @classmethod
    def checked(cls, moves: int, root_values, root_visits, priors, q_values, full_search=None) -> "RootStats":
        """The arrays as a record holds them; RecordError when a shape does not fit ``moves``."""
        stats = cls(np.ascontiguousarray(root_values, dtype=np.float32),
                    np.ascontiguousarray(root_visits, dtype=np.int32),
                    np.ascontiguousarray(priors, dtype=np.float32),
                    np.ascontiguousarray(q_values, dtype=np.float32),
                    None if full_search is None else np.ascontiguousarray(full_search, dtype=bool))
        for key, shape in (("root_values", (moves,)), ("root_visits", (moves,)),
                           ("priors", (moves, CELLS)), ("q_values", (moves, CELLS)),
                           *((("full_search", (moves,)),) if full_search is not None else ())):
            if getattr(stats, key).shape != shape:
                raise RecordError(f"{key} must be {shape}, got shape {getattr(stats, key).shape}")
        return stats


@dataclass
class GameRecord:
    history: np.ndarray  # (M, 2) int32: player, cell
    policies: np.ndarray  # (M, 400) float32
    payoff: np.ndarray  # (4,) float32, by player number
    scores: np.ndarray  # (4,) int32, by player number
    metadata: dict[str, Any]
    roots: RootStats | None = None


@dataclass
class TrainingData:
    """Every recorded position of a folder, games concatenated in index order.

    Per game (G games): ``game_index`` (G,) the record indices, ``payoffs``
    (G, 4) float32 and ``scores`` (G, 4) int32 by player number, ``files``.

    Per position (N positions, one per recorded move):
    * ``game`` (N,) int32: the row of the position's game in the per-game arrays;
    * ``move`` (N,) int32: the move number within its game, from 0;
    * ``history`` (N, 2) int32: the move played there (player to move, cell);
    * ``policies`` (N, 400) float32: the policy target, the visit fractions;
    * ``policy_valid`` (N,) bool: the row is finite and sums to more than 0
      (false only for positions searched with no simulation);
    * ``players`` (N,) int8: the player to move, 0..3;
    * ``values`` (N, 4) float32: the value target in the reply's player order:
      ``values[i, k]`` is the final payoff of player ``(k - p) mod 4``, ``p`` the
      player to move at position ``i`` (what an evaluator must return there);
    * ``planes`` (N, 5, 20, 20) float32 or None: the network input of the
      position exactly as the self-play module sent it, rebuilt by replaying the
      game in ``tarnex`` (only with ``with_planes=True``; 8,000 bytes a position).
    """

    game_index: np.ndarray
    payoffs: np.ndarray
    scores: np.ndarray
    files: list[Path]
    game: np.ndarray
    move: np.ndarray
    history: np.ndarray
    policies: np.ndarray
    policy_valid: np.ndarray
    players: np.ndarray
    values: np.ndarray
    planes: np.ndarray | None = None
    skipped: list[Path] = field(default_factory=list)

    def __len__(self) -> int:
        return int(self.history.shape[0])


def record_path(out_dir: Path, game_index: int) -> Path:
    """The file name of game ``game_index`` in ``out_dir``."""
    return Path(out_dir) / f"game-{game_index:06d}.npz"


def value_targets(players: np.ndarray, payoffs: np.ndarray) -> np.ndarray:
    """(N, 4) values in the reply's order: row i, element k = payoffs[i, (k - players[i]) mod 4]."""
    players = np.asarray(players, dtype=np.int64).reshape(-1, 1)
    index = (np.arange(PLAYERS, dtype=np.int64).reshape(1, -1) - players) % PLAYERS
    return np.take_along_axis(np.asarray(payoffs, dtype=np.float32), index, axis=1)


# --- replay ------------------------------------------------------------------


def _tarnex():
    return tarnex


def _apply(game, cell: int, piece: int | None = None) -> str | None:
    """Applies a cell (ending the turn with the piece at that position when given); the rules'
    refusal message, or None on success."""
    try:
        result = game.apply(cell) if piece is None else game.apply(cell, piece)
    except Exception as error:  # the engine may raise instead of returning a status
        return str(error) or type(error).__name__
    if result is None or result is True:
        return None
    if result is False:
        return "Invalid move"
    text = str(result)
    return None if text in ("", "Ok", "ApplyStatus.Ok") else text


def laid_entries(entries, moves: int) -> dict[int, tuple[int, int]]:
    """The ``laid`` entries of a record's metadata or a position file as {move: (piece id,
    variant)}; RecordError when malformed."""
    if entries is None:
        return {}
    out = {}
    if not isinstance(entries, list):
        raise RecordError("laid must be a list of [move, piece, variant]")
    for entry in entries:
        if (not isinstance(entry, list) or len(entry) != 3
                or not all(isinstance(v, int) and not isinstance(v, bool) for v in entry)
                or not 0 <= entry[0] < moves or not 0 <= entry[1] < 21 or entry[0] in out):
            raise RecordError(f"laid holds a bad entry {entry!r}")
        out[entry[0]] = (entry[1], entry[2])
    return out


def laid_pieces(entries, moves: int) -> dict[int, int]:
    """The ``laid`` entries as {move: piece id} (see laid_entries); RecordError when malformed."""
    return {move: piece for move, (piece, _) in laid_entries(entries, moves).items()}


def replay(history: np.ndarray, *, planes: np.ndarray | None = None, laid: dict[int, int] | None = None):
    """Replays (M, 2) history from the start position and returns the finished game; ``laid``
    ({move: piece id}) ends those moves' turns with that piece.

    Checks that each move's player is the one to move and that each cell is
    legal; raises RecordError otherwise, or when the game is not over at the
    end. With ``planes`` (an (M, 5, 20, 20) float32 array) the input planes of
    each position before its move are stored in it.
    """
    tarnex = _tarnex()
    game = tarnex.Game()
    for move, (player, cell) in enumerate(np.asarray(history).tolist()):
        to_move = game.current_player
        if to_move is None:
            raise RecordError(f"move {move}: the game is already over")
        if int(to_move) != player:
            raise RecordError(f"move {move}: player {player} moves but player {to_move} is to move")
        if planes is not None:
            planes[move] = np.asarray(game.planes(), dtype=np.float32).reshape(5, 20, 20)
        piece = None
        if laid and move in laid:
            held = list(game.board.pieces(player))
            if laid[move] not in held:
                raise RecordError(f"move {move}: player {player} lays piece {laid[move]}, which they do not hold")
            piece = held.index(laid[move])
        refused = _apply(game, int(cell), piece)
        if refused is not None:
            raise RecordError(f"move {move}: cell {cell} for player {player} is refused: {refused}")
    if game.current_player is not None:
        raise RecordError(f"the game is not over after {len(history)} moves")
    return game


# --- writing -----------------------------------------------------------------


def _history_array(history) -> np.ndarray:
    array = np.asarray(history if len(history) else np.zeros((0, 2)), dtype=np.int64)
    if array.ndim != 2 or array.shape[1] != 2:
        raise RecordError(f"history must be (player, cell) pairs, got shape {array.shape}")
    if array.size and (array[:, 0].min() < 0 or array[:, 0].max() >= PLAYERS
                       or array[:, 1].min() < 0 or array[:, 1].max() >= CELLS):
        raise RecordError("history holds a player or cell out of range")
    return array.astype(np.int32)


def _dense_policies(policies, moves: int) -> np.ndarray:
    if len(policies) != moves:
        raise RecordError(f"{len(policies)} policies for {moves} moves")
    if isinstance(policies, np.ndarray) and policies.ndim == 2:
        # Already one row of 400 visit fractions per move (native games).
        if policies.shape != (moves, CELLS):
            raise RecordError(f"policies must be ({moves}, {CELLS}), got shape {policies.shape}")
        return np.ascontiguousarray(policies, dtype=np.float32)
    dense = np.zeros((moves, CELLS), dtype=np.float32)
    for move, entry in enumerate(policies):
        for cell, fraction in entry:
            cell = int(cell)
            if not 0 <= cell < CELLS:
                raise RecordError(f"move {move}: policy cell {cell} out of range")
            dense[move, cell] = fraction
    return dense


def write_record(out_dir: Path, game_index: int, history, policies, payoff, metadata: dict,
                 roots: RootStats | None = None) -> Path:
    """Writes one finished game as ``record_path(out_dir, game_index)``, atomically.

    ``history``, ``policies`` and ``payoff`` are as ``generate_game_data``
    returns them (or ``policies`` as an (M, 400) array of visit fractions);
    ``roots``, when given, is stored beside them. The history is replayed in ``tarnex`` to compute the scores;
    RecordError (a ValueError) when the replay is illegal, the game is not over
    or the payoff differs from the replay's. Returns the path written.
    """
    out_dir = Path(out_dir)
    if isinstance(game_index, bool) or not isinstance(game_index, (int, np.integer)) or game_index < 0:
        raise RecordError(f"game index must be a non-negative integer, got {game_index!r}")
    game_index = int(game_index)
    history_array = _history_array(history)
    dense = _dense_policies(policies, len(history_array))
    if roots is not None:
        roots = RootStats.checked(len(history_array), *roots.arrays().values())
    payoff_array = np.asarray(payoff, dtype=np.float32)
    if payoff_array.shape != (PLAYERS,):
        raise RecordError(f"payoff must have {PLAYERS} values, got shape {payoff_array.shape}")

    game = replay(history_array, laid=laid_pieces(metadata.get("laid"), len(history_array)))
    scores = np.asarray(game.score(), dtype=np.int32)
    replayed_payoff = np.asarray(game.payoff(), dtype=np.float32)
    if not np.array_equal(replayed_payoff, payoff_array):
        raise RecordError(
            f"payoff {payoff_array.tolist()} differs from the replay's {replayed_payoff.tolist()}"
        )

    meta = dict(metadata)
    meta.update(format_version=FORMAT_VERSION, game_index=game_index, moves=len(history_array))
    meta_text = json.dumps(meta, sort_keys=True, default=str)

    arrays = {"history": history_array, "policies": dense, "payoff": payoff_array, "scores": scores,
              "metadata": np.array(meta_text), **(roots.arrays() if roots is not None else {})}
    # The archive is built and deflated in one compiled call without the interpreter lock, so that
    # writers on several threads compress side by side while the games go on.
    archive = npz_archive([(key, np.require(a, requirements="C")) for key, a in arrays.items()], DEFLATE_LEVEL)
    final = record_path(out_dir, game_index)
    with atomic_write(final) as handle:
        handle.write(archive)
    return final


# --- reading -----------------------------------------------------------------

# What each array of a record must be: its dtype and its shape, "M" the number of moves.
_LAYOUT = {
    "history": (np.int32, ("M", 2)),
    "policies": (np.float32, ("M", CELLS)),
    "payoff": (np.float32, (PLAYERS,)),
    "scores": (np.int32, (PLAYERS,)),
    "root_values": (np.float32, ("M",)),
    "root_visits": (np.int32, ("M",)),
    "priors": (np.float32, ("M", CELLS)),
    "q_values": (np.float32, ("M", CELLS)),
    "full_search": (np.bool_, ("M",)),
}
# The metadata fields a reader uses, and the types they must have when present.
_META_TYPES = {"format_version": int, "game_index": int, "moves": int, "settings": dict, "runner": dict,
               "network": dict}


def _declared(archive: zipfile.ZipFile, key: str) -> tuple[np.dtype, tuple]:
    """The dtype and shape an array's .npy header declares, read without loading the array."""
    with archive.open(f"{key}.npy") as handle:
        version = np.lib.format.read_magic(handle)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(handle)
        elif version == (2, 0):
            shape, _, dtype = np.lib.format.read_array_header_2_0(handle)
        else:
            raise ValueError(f"npy format version {version}")
    return dtype, tuple(shape)


def check_layout(path) -> int:
    """The number of moves a record file declares, from its arrays' headers alone (nothing is
    loaded); RecordError when it is no archive, lacks an array or declares one of another type or
    shape than a game's (so that a crafted header cannot make a reader allocate beyond a game)."""
    path = Path(path)
    try:
        if not zipfile.is_zipfile(path):
            # np.load would take it for a pickle and suggest loading it unsafely.
            raise RecordError(f"{path.name}: unreadable: not an .npz archive")
        with zipfile.ZipFile(path) as archive:
            names = set(archive.namelist())
            keys = {name[:-4] for name in names if name.endswith(".npy")}
            missing = [key for key in _KEYS if key not in keys]
            if missing:
                raise RecordError(f"{path.name}: missing {', '.join(missing)}")
            present = [key for key in _ROOT_KEYS if key in keys]
            if present and len(present) != len(_ROOT_KEYS) or (_FULL_KEY in keys and not present):
                raise RecordError(f"{path.name}: malformed search roots")
            if _FULL_KEY in keys:
                present.append(_FULL_KEY)
            dtype, shape = _declared(archive, "metadata")
            if dtype.kind != "U" or shape != () or dtype.itemsize // 4 > _MAX_METADATA_CHARS:
                raise RecordError(f"{path.name}: malformed metadata")
            moves = None
            for key in ("history", "policies", "payoff", "scores", *present):
                want_dtype, want_shape = _LAYOUT[key]
                dtype, shape = _declared(archive, key)
                if moves is None and want_shape[0] == "M" and len(shape) == len(want_shape):
                    moves = shape[0]
                expected = tuple(moves if side == "M" else side for side in want_shape)
                if dtype != np.dtype(want_dtype) or shape != expected or not 0 <= (moves or 0) <= MAX_MOVES:
                    what = "search roots" if key in _ROOT_KEYS or key == _FULL_KEY else key
                    raise RecordError(f"{path.name}: malformed {what}: {dtype.str} {shape} "
                                      f"(a game is at most {MAX_MOVES} moves)")
            return int(moves)
    except RecordError:
        raise
    except (OSError, EOFError, ValueError, zipfile.BadZipFile, KeyError, RuntimeError) as error:
        raise RecordError(f"{path.name}: unreadable: {error}") from None


def _metadata(path: Path, text: str) -> dict:
    try:
        metadata = json.loads(text)
    except (ValueError, TypeError, RecursionError) as error:
        raise RecordError(f"{path.name}: bad metadata: {error}") from None
    if not isinstance(metadata, dict) or metadata.get("format_version") != FORMAT_VERSION:
        version = metadata.get("format_version") if isinstance(metadata, dict) else None
        raise RecordError(f"{path.name}: format version {version!r}, this program reads {FORMAT_VERSION}")
    for key, kind in _META_TYPES.items():
        value = metadata.get(key)
        if key in metadata and (not isinstance(value, kind) or isinstance(value, bool)):
            raise RecordError(f"{path.name}: bad metadata: {key} is {type(value).__name__}, not {kind.__name__}")
    network = metadata.get("network", {})
    for key, kind in (("name", str), ("checksum", str), ("seed", int)):
        if network.get(key) is not None and (not isinstance(network[key], kind) or isinstance(network[key], bool)):
            raise RecordError(f"{path.name}: bad metadata: network {key} is {type(network[key]).__name__}")
    return metadata


def _first(bad: np.ndarray) -> str:
    """Where the first True of a (moves,) or (moves, cells) mask is, as a line names it."""
    spot = np.argwhere(bad)[0]
    return f"move {spot[0]}" + (f", cell {spot[1]}" if len(spot) > 1 else "")


def _nonsense(policies: np.ndarray, roots: RootStats | None) -> str | None:
    """What no search writes among a record's numbers, or None: a policy row that is not visit
    fractions (each in [0, 1], summing to 1; NaN throughout a row without a visit, or 0 throughout),
    a prior outside [0, 1] or a row of them summing beyond 1, a root value or child mean value
    that is infinite or beyond +-VALUE_LIMIT (NaN where none was taken), negative root visits, a
    row of NaN policies (no visit) where the root had visits."""
    with np.errstate(invalid="ignore", over="ignore"):
        unvisited = np.isnan(policies).all(axis=1)
        sums = np.where(unvisited, 1.0, policies.astype(np.float64).sum(axis=1))
        bad = ~unvisited[:, None] & ~((policies >= 0) & (policies <= 1))
        if bad.any():
            return f"policies: {float(policies[tuple(np.argwhere(bad)[0])]):g} at {_first(bad)} is no visit fraction"
        bad_sum = (np.abs(sums - 1.0) > _SUM_TOLERANCE) & (sums != 0.0)
        if bad_sum.any():
            return f"policies: the visit fractions of {_first(bad_sum)} sum to {sums[bad_sum][0]:.6g}, not 1"
        if roots is None:
            return None
        bad = ~((roots.priors >= 0) & (roots.priors <= 1))
        if bad.any():
            return f"priors: {float(roots.priors[tuple(np.argwhere(bad)[0])]):g} at {_first(bad)} is no probability"
        bad_sum = roots.priors.astype(np.float64).sum(axis=1) > 1.0 + _SUM_TOLERANCE
        if bad_sum.any():
            return f"priors: the priors of {_first(bad_sum)} sum beyond 1"
        for key in ("root_values", "q_values"):
            numbers = getattr(roots, key)
            bad = ~np.isnan(numbers) & ~(np.abs(numbers) <= VALUE_LIMIT)
            if bad.any():
                return (f"{key}: {float(numbers[tuple(np.argwhere(bad)[0])]):g} at {_first(bad)} is beyond "
                        f"+-{VALUE_LIMIT:g} for a payoff in [0, 1]")
        bad = roots.root_visits < 0
        if bad.any():
            return f"root_visits: {int(roots.root_visits[bad][0])} at {_first(bad)} is negative"
        bad = unvisited & (roots.root_visits > 0)
        if bad.any():
            return f"policies: no visit fractions at {_first(bad)}, whose root had {int(roots.root_visits[bad][0])} visits"
    return None


def read_record(path, *, index: int | None = None) -> GameRecord:
    """Loads and checks one record file; RecordError when it is missing, truncated or malformed,
    when its history does not replay to its scores and payoff, or (with ``index``, the game its
    file name gives) when it holds another game."""
    path = Path(path)
    moves = check_layout(path)
    try:
        with np.load(path, allow_pickle=False) as data:
            arrays = {key: data[key] for key in _KEYS}
            root_arrays = [data[key] for key in _ROOT_KEYS if key in data.files]
            if root_arrays and _FULL_KEY in data.files:
                root_arrays.append(data[_FULL_KEY])
    except (OSError, EOFError, ValueError, zipfile.BadZipFile, KeyError, RuntimeError) as error:
        raise RecordError(f"{path.name}: unreadable: {error}") from None
    metadata = _metadata(path, str(arrays["metadata"][()]))
    history, policies = arrays["history"], arrays["policies"]
    payoff, scores = arrays["payoff"], arrays["scores"]
    if metadata.get("moves") != moves or history.shape != (moves, 2):
        raise RecordError(f"{path.name}: malformed moves")
    if index is not None and metadata.get("game_index") != index:
        raise RecordError(f"{path.name}: holds game {metadata.get('game_index')!r}, not game {index} "
                          "(a link to or copy of another record)")
    roots = None
    if root_arrays:
        try:
            roots = RootStats.checked(moves, *root_arrays)
        except RecordError:
            raise RecordError(f"{path.name}: malformed search roots") from None
    problem = _nonsense(policies, roots)
    if problem is not None:
        raise RecordError(f"{path.name}: {problem}")
    try:
        game = replay(history, laid=laid_pieces(metadata.get("laid"), moves))
    except RecordError as error:
        raise RecordError(f"{path.name}: {error}") from None
    if (not np.array_equal(np.asarray(game.score(), dtype=np.int32), scores)
            or not np.array_equal(np.asarray(game.payoff(), dtype=np.float32), payoff)):
        raise RecordError(f"{path.name}: its scores or payoff are not those of its game")
    return GameRecord(history, policies, payoff, scores, metadata, roots)


def record_files(out_dir: Path, problems: list[str] | None = None) -> list[tuple[int, Path]]:
    """The (index, path) of every file named as a record in ``out_dir``, by index. A name whose
    index is beyond any game's is left out, with a line in ``problems`` when a list is given."""
    out_dir = Path(out_dir)
    if not out_dir.is_dir():
        return []
    found = []
    for entry in out_dir.iterdir():
        match = RECORD_NAME.fullmatch(entry.name)
        if match and entry.is_file():
            index = int(match.group(1))
            if index > MAX_GAME_INDEX:
                if problems is not None:
                    problems.append(f"{entry.name}: a game index beyond {MAX_GAME_INDEX}")
                continue
            found.append((index, entry))
    return sorted(found)


def completed_games(out_dir: Path) -> set[int]:
    """The indices of the complete, readable records in ``out_dir`` (empty when it does not exist).

    Also removes temporary files left by writers that were stopped.
    """
    return set(completed_metadata(out_dir))


def completed_metadata(out_dir: Path, problems: list[str] | None = None) -> dict[int, dict[str, Any]]:
    """The metadata of every complete, readable record in ``out_dir``, by game index; with
    ``problems`` (a list) a line for each file left out.

    Also removes temporary files left by writers that were stopped.
    """
    out_dir = Path(out_dir)
    remove_stale_temporaries(out_dir)
    done: dict[int, dict[str, Any]] = {}
    for index, path in record_files(out_dir, problems):
        try:
            done[index] = read_record(path, index=index).metadata
        except RecordError as error:
            if problems is not None:
                problems.append(str(error))
    return done


def load_records(out_dir, with_planes: bool = False) -> TrainingData:
    """Loads every complete record of ``out_dir`` into training arrays (see :class:`TrainingData`).

    Unreadable files are left out and listed in ``skipped``. With
    ``with_planes`` every game is replayed in ``tarnex`` to rebuild the input
    planes of its positions.
    """
    out_dir = Path(out_dir)
    records: list[GameRecord] = []
    indices, files, skipped = [], [], []
    for index, path in record_files(out_dir):
        try:
            records.append(read_record(path, index=index))
        except RecordError:
            skipped.append(path)
            continue
        indices.append(index)
        files.append(path)

    lengths = np.array([len(r.history) for r in records], dtype=np.int64)
    total = int(lengths.sum())
    history = np.concatenate([r.history for r in records]) if records else np.zeros((0, 2), np.int32)
    policies = (
        np.concatenate([r.policies for r in records]) if records else np.zeros((0, CELLS), np.float32)
    )
    payoffs = np.stack([r.payoff for r in records]) if records else np.zeros((0, PLAYERS), np.float32)
    scores = np.stack([r.scores for r in records]) if records else np.zeros((0, PLAYERS), np.int32)
    game = np.repeat(np.arange(len(records), dtype=np.int32), lengths)
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]]) if records else np.zeros(0, np.int64)
    move = (np.arange(total, dtype=np.int64) - np.repeat(starts, lengths)).astype(np.int32)
    players = history[:, 0].astype(np.int8)
    values = value_targets(players, payoffs[game]) if total else np.zeros((0, PLAYERS), np.float32)
    with np.errstate(invalid="ignore"):
        policy_valid = np.isfinite(policies).all(axis=1) & (policies.sum(axis=1) > 0)

    planes = None
    if with_planes:
        planes = np.zeros((total, 5, 20, 20), dtype=np.float32)
        for row, record in enumerate(records):
            start = int(starts[row])
            try:
                replay(record.history, planes=planes[start:start + len(record.history)],
                       laid=laid_pieces(record.metadata.get("laid"), len(record.history)))
            except RecordError as error:
                raise RecordError(f"{files[row].name}: {error}") from None

    return TrainingData(
        game_index=np.array(indices, dtype=np.int32),
        payoffs=payoffs,
        scores=scores,
        files=files,
        game=game,
        move=move,
        history=history,
        policies=policies,
        policy_valid=policy_valid,
        players=players,
        values=values,
        planes=planes,
        skipped=skipped,
    )
