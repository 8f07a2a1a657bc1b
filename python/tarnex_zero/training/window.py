"""The training window: the newest positions of the record folders in the mover's frame, with
their policy, value and auxiliary targets, and the held-out validation games."""
from __future__ import annotations

import multiprocessing
import zlib
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import numpy as np
import tarnex

from .. import records
from ..base.cpus import usable_cpus
from ..networks.features import FORMAT_PLANES, position_features, to_network_frame
from ..networks.frame import mover_values_from_payoff, to_mover_frame
from .settings import TrainError

__all__ = ["Window", "window_size", "load_window", "is_validation", "final_ownership", "improved_policies",
           "placement_targets",
           "SCORE_SCALE", "VISIT_OFFSET", "Q_SCALE"]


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
    (N, 2000)), or for ``input_format`` 2 the (N, 561) bit-packed requests of that format
    (:func:`.networks.features.unpack`); ``policies`` (N, 400) float16 visit fractions; ``policy_valid``
    (N,) bool, the rows whose policy trains (searched with visits, and fully: a playout cap's
    cheap searches train the value only); ``values`` (N, 4) float32 payoffs in mover-first order. Rows
    ``[0, train)`` are for training, ``[train, N)`` for validation.
    ``files`` are the games taken, ``(folder, file name)``; ``skipped`` the record files left out
    as unreadable, ``(path, why)``, and ``listed`` how many record files the folders hold.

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
    without_roots: int = 0  # games of an improved policy target that had no search roots (visit fractions instead)
    skipped: list[tuple[str, str]] = field(default_factory=list)
    listed: int = 0
    input_format: int = FORMAT_PLANES

    def __len__(self) -> int:
        return int(self.planes.shape[0])

    @property
    def validation(self) -> int:
        return len(self) - self.train


def is_validation(folder: Path, name: str, fraction: float) -> bool:
    if fraction <= 0:
        return False
    key = f"{Path(folder).name}/{name}".encode()
    return (zlib.crc32(key) % 1_000_000) < fraction * 1_000_000


# Final scores are given to the score head in tens of squares (-8.9 .. 2.0).
SCORE_SCALE = 10.0


def final_ownership(cells: bytes) -> np.ndarray:
    """(4, 400) uint8: row p is the final board seen by mover p in p's frame
    (0 empty, 1 + (owner - p) mod 4 otherwise: 1 the mover, 2 next, 3 opposite, 4 previous)."""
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


def placement_targets(history: np.ndarray, policies: np.ndarray, searched: np.ndarray) -> np.ndarray:
    """(M, 400) float32: ``policies`` with each move that had no search (``searched`` False: a
    teacher's) given the cells of the piece its player is laying that are not picked yet, alike:
    the move's own cell and the ones its player picks after it until the piece is down. Those are
    all legal now (they complete a placement with the cells picked before), and any order of them
    lays the same piece, so the target is the teacher's placement rather than the order its cells
    came in."""
    game = tarnex.Game()
    moves = np.asarray(history).tolist()
    piece_end = np.zeros(len(moves), dtype=bool)  # the move puts its player's piece down
    for m, (player, cell) in enumerate(moves):
        held = len(game.board.pieces(player))
        game.apply(int(cell))
        piece_end[m] = len(game.board.pieces(player)) < held
    out = np.array(policies, dtype=np.float32, copy=True)
    start = 0
    for m in range(len(moves)):
        if piece_end[m] or m == len(moves) - 1:
            cells = [c for _, c in moves[start:m + 1]]
            for k in range(start, m + 1):
                if not searched[k]:
                    out[k] = 0.0
                    out[k, cells[k - start:]] = 1.0 / (m + 1 - k)
            start = m + 1
    return out


def _encode_game(record: records.GameRecord, path: Path, policy_target: str = "visits", teacher_target: str = "cell",
                 input_format: int = FORMAT_PLANES):
    """One game's positions in the mover's frame: (packed inputs of ``input_format``, policy targets,
    valid, values, scores, final ownership (4, 400), ownership row per position (0..3, the mover))."""
    moves = len(record.history)
    planes = np.zeros((moves, 5, 20, 20), dtype=np.float32) if input_format == FORMAT_PLANES else None
    try:
        final = records.replay(record.history, planes=planes)
    except records.RecordError as error:
        raise TrainError(f"{path}: {error}") from None
    players = record.history[:, 0].astype(np.int64)
    if input_format == FORMAT_PLANES:
        turned = to_mover_frame(planes, players) > 0.5
    else:  # the game replayed through the feature builder the native games use
        turned = to_network_frame(position_features(record.history[:, 1], input_format), players, input_format)
    packed = np.packbits(turned.reshape(moves, -1), axis=1)
    policies = record.policies
    with np.errstate(invalid="ignore"):
        valid = np.isfinite(policies).all(axis=1) & (policies.sum(axis=1) > 0)
    if record.roots is not None:  # a playout cap's cheap searches train the value only
        valid &= record.roots.full
    # A game without a searched move (a teacher's) keeps its targets as they are, which is what the
    # improved policy gives such moves: skipping it saves most of the game's reading time.
    if policy_target == "improved" and record.roots is not None and (record.roots.root_visits > 0).any():
        policies = improved_policies(record.roots, policies)
    if teacher_target == "placement":
        searched = (record.roots.root_visits > 0) if record.roots is not None else np.ones(moves, dtype=bool)
        if not searched.all():
            policies = placement_targets(record.history, policies, searched)
    policies = np.where(valid[:, None], policies, 0.0).astype(np.float32)
    policies = to_mover_frame(policies, players).astype(np.float16)
    values = mover_values_from_payoff(np.repeat(record.payoff[None], moves, axis=0), players)
    final_scores = np.asarray(final.score(), dtype=np.float32) / SCORE_SCALE
    scores = mover_values_from_payoff(np.repeat(final_scores[None], moves, axis=0), players)
    return packed, policies, valid, values, scores, final_ownership(final.board.cells), players.astype(np.int32)


def load_window(folders: Sequence[Path], *, window_min: int = 100_000, window_max: int = 500_000,
                exponent: float = 0.75, growth: float = 0.4, validation: float = 0.05,
                files: Sequence[tuple[str, str]] | None = None, policy_target: str = "visits",
                teacher_target: str = "cell", max_unreadable: float = 1.0,
                input_format: int = FORMAT_PLANES) -> Window:
    """Reads the newest positions of ``folders`` (oldest folder first) into a :class:`Window`, as
    inputs of ``input_format`` (:mod:`.networks.features`).

    ``policy_target``: ``"visits"`` or ``"improved"`` (see the module text); ``teacher_target``:
    ``"cell"`` or ``"placement"``, the target of moves without a search (:func:`placement_targets`).

    With ``files`` (a saved window's games) exactly those games are read
    (TrainError if one is gone). Otherwise unreadable record files are skipped
    (listed in the window's ``skipped``, and the window takes older games in
    their place); TrainError when every record file of a folder is unreadable or
    more than ``max_unreadable`` of all of them are, unless it is 1. A file
    reached through several names (a link) is one game.
    """
    folders = [Path(f) for f in folders]
    skipped: list[tuple[str, str]] = []
    listed_in: dict[Path, int] = {}
    if files is None:
        listed = []  # (folder, path, moves), oldest first
        seen = set()
        for folder in folders:
            problems: list[str] = []
            names = records.record_files(folder, problems)
            skipped += [(str(folder / line.split(": ", 1)[0]), line.split(": ", 1)[-1]) for line in problems]
            listed_in[folder] = listed_in.get(folder, 0) + len(names) + len(problems)
            for _, path in names:
                try:
                    moves = records.check_layout(path)
                    identity = (path.stat().st_dev, path.stat().st_ino)
                except (records.RecordError, OSError) as error:
                    skipped.append((str(path), _reason(error, path)))
                    continue
                if identity in seen:  # the same file under another name
                    skipped.append((str(path), "the same file as another record"))
                    continue
                seen.add(identity)
                listed.append((folder, path, moves))
        total = sum(m for _, _, m in listed)
        wanted = window_size(total, window_min, window_max, exponent, growth)
        candidates = list(reversed(listed))  # newest first: read until the window is full
    else:
        by_name = {str(f): f for f in folders}
        candidates = []
        for folder_name, name in files:
            folder = by_name.get(folder_name, Path(folder_name))
            candidates.append((folder, folder / name, None))
        total, wanted = None, None
    read = []  # (folder, path, encoded game, without roots), in the order of candidates
    count = 0
    for folder, path, got in _read_games(candidates, policy_target, teacher_target, input_format,
                                         lambda: wanted is not None and count >= wanted):
        if isinstance(got, records.RecordError):
            if files is not None:
                raise TrainError(f"a game of the saved window cannot be read: {got}") from None
            skipped.append((str(path), _reason(got, path)))
            continue
        encoded, no_roots = got
        read.append((folder, path, encoded, no_roots))
        count += len(encoded[0])
    if files is None:
        read.reverse()  # oldest first, as the folders and their files are
        _check_unreadable(listed_in, skipped, max_unreadable)
    parts = {False: [], True: []}
    taken = []
    without_roots = sum(no_roots for *_, no_roots in read)
    for folder, path, encoded, _ in read:
        parts[is_validation(folder, path.name, validation)].append(encoded)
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
        without_roots=without_roots,
        skipped=skipped,
        listed=sum(listed_in.values()) if files is None else len(taken),
        input_format=input_format,
    )


# Games read and encoded by each worker at a time, and the fewest games worth starting workers for:
# a worker process costs about half a second to start, a game a few milliseconds to read and encode
# (most of it the interpreter's: threads would take turns).
_CHUNK = 32
_PARALLEL_FROM = 512


def _read_game(path: Path, policy_target: str, teacher_target: str, input_format: int):
    """A record's encoded positions and whether its improved target lacks roots, or its RecordError."""
    match = records.RECORD_NAME.fullmatch(path.name)
    try:
        record = records.read_record(path, index=int(match.group(1)) if match else None)
    except records.RecordError as error:
        return error
    return (_encode_game(record, path, policy_target, teacher_target, input_format),
            policy_target == "improved" and record.roots is None)


def _read_chunk(paths: list[Path], policy_target: str, teacher_target: str, input_format: int) -> list:
    got = []
    for path in paths:
        one = _read_game(path, policy_target, teacher_target, input_format)
        # An exception crosses back to the parent as its text (its class may not pickle as raised).
        got.append(records.RecordError(str(one)) if isinstance(one, records.RecordError) else one)
    return got


def _read_games(candidates, policy_target: str, teacher_target: str, input_format: int, enough):
    """(folder, path, encoded game and without-roots, or its RecordError) of each candidate in order,
    until enough() says so. Many games are read by worker processes (started afresh: the caller
    may have threads running), a few chunks ahead of the one taken; where they cannot start (a
    script that starts its work on import, which spawned workers import again) this process reads
    the rest itself."""
    workers = min(usable_cpus(), 8)
    done = 0  # candidates yielded
    if len(candidates) >= _PARALLEL_FROM and workers >= 2:
        chunks = [candidates[i:i + _CHUNK] for i in range(0, len(candidates), _CHUNK)]
        pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
        pending = []
        try:
            for index, chunk in enumerate(chunks):
                while len(pending) < 2 * workers and index + len(pending) < len(chunks):
                    ahead = chunks[index + len(pending)]
                    pending.append(pool.submit(_read_chunk, [p for _, p, _ in ahead], policy_target, teacher_target,
                                               input_format))
                results = pending.pop(0).result()
                for (folder, path, _), got in zip(chunk, results):
                    if enough():
                        return
                    yield folder, path, got
                    done += 1
        except BrokenProcessPool:
            pass
        finally:
            for future in pending:
                future.cancel()
            pool.shutdown(wait=True, cancel_futures=True)
    for folder, path, _ in candidates[done:]:
        if enough():
            return
        yield folder, path, _read_game(path, policy_target, teacher_target, input_format)


def _reason(error: Exception, path: Path) -> str:
    """Why a record file was skipped, without its name in front."""
    text = str(error)
    return text[len(path.name) + 2:] if text.startswith(f"{path.name}: ") else text


def _check_unreadable(listed: dict[Path, int], skipped: list[tuple[str, str]], max_share: float) -> None:
    """Refuses a window when every record file of a folder (``listed``: the files of each), or more
    than ``max_share`` of all, are unreadable (a share of 1 goes on whatever)."""
    if not skipped or max_share >= 1:
        return
    hint = "--max-unreadable 1 trains on the others"
    for folder, count in listed.items():
        inside = [s for s in skipped if Path(s[0]).parent == folder]
        if count and len(inside) == count:
            raise TrainError(f"every record file in {str(folder)!r} is unreadable ({Path(inside[0][0]).name}: "
                             f"{inside[0][1]}); {hint}")
    total = sum(listed.values())
    if len(skipped) > max_share * total:
        raise TrainError(f"{len(skipped)} of {total} record files are unreadable ({Path(skipped[0][0]).name}: "
                         f"{skipped[0][1]}), more than a share of {max_share:g}; {hint}")
