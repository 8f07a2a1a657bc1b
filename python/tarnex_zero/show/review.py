"""A review of a finished game, as analysis tools of other board games give one: the search's value of
the position for the player to move at every piece laid (one search of N simulations a piece, the
position search of ``play.native``), each player's largest drops of value between one of their pieces
and their next as the game's mistakes, and for each mistake the piece the search preferred there
(the search asked again, pick by pick, until it has laid a whole piece; a drop after the very piece
the search prefers is not a mistake of the player's).

The search's value of a position is the mean value backed up through the root's children, weighted
by their visits (the network's own value at the root when nothing was visited).

A review is kept beside its record as ``RECORD.review.json`` (written atomically), tied to the game
(a digest of its picks), the network (its name and checksum) and the simulations: asked again with
the same three it is read back at once.
"""
from __future__ import annotations

import hashlib
import json
from dataclasses import replace
from pathlib import Path
from typing import Callable

import numpy as np
import tarnex

from ..base.files import atomic_write
from ..inference.cache import make_cache
from ..networks.features import check_requests, input_floats, input_format_of
from ..play import native
from ..play.settings import SearchSettings
from .pieces import cell_name, piece_name, place_name, variant_of, walk

__all__ = ["review_game", "review_path", "read_review", "write_review", "game_digest", "network_identity",
           "complete_piece", "search_value", "ReviewStopped", "CachedNetwork", "MISTAKES_PER_PLAYER",
           "REVIEW_VERSION"]

REVIEW_VERSION = 1
MISTAKES_PER_PLAYER = 3
# The drops of a player looked at for its mistakes, largest first.
CANDIDATES_PER_PLAYER = 8
# A drop smaller than this is noise of the search, not a mistake.
MIN_DROP = 0.01
CELLS = 400
REVIEW_CACHE_MB = 64


class ReviewStopped(Exception):
    """The review was asked to stop (a new game, the server stopping)."""


class CachedNetwork:
    """A network whose replies go through an evaluation cache of its own (``inference.cache``): the
    searches of one turn, of the next picks and of a review meet the same positions again."""

    def __init__(self, evaluator, cache_mb: float = REVIEW_CACHE_MB):
        self.evaluator = evaluator
        self.input_format = input_format_of(evaluator)
        self.cache = make_cache(cache_mb, input_floats(self.input_format))
        self.checksum = getattr(evaluator, "checksum", None)

    def evaluate(self, planes, player=None):
        planes = check_requests(planes, self.input_format)
        plan = self.cache.plan(planes)
        need = np.asarray(plan.need)
        if len(need):
            if player is None:
                logits, values = self.evaluator.evaluate(planes[need])
            else:
                logits, values = self.evaluator.evaluate(planes[need], np.asarray(player)[need])
        else:
            logits, values = np.zeros((0, CELLS)), np.zeros((0, 4))
        return plan.complete(np.ascontiguousarray(logits, dtype=np.float32).reshape(-1, CELLS),
                             np.ascontiguousarray(values, dtype=np.float32).reshape(-1, 4))


def review_path(record: Path) -> Path:
    """Where the review of ``record`` is kept: beside it, its name with ``.review.json`` added."""
    record = Path(record)
    return record.with_name(record.name + ".review.json")


def game_digest(picks, laid: dict[int, int] | None = None) -> str:
    text = json.dumps([[int(c) for c in picks], sorted((int(k), int(v)) for k, v in (laid or {}).items())])
    return hashlib.sha256(text.encode()).hexdigest()[:32]


def network_identity(label: str, evaluator, path: str | None = None) -> dict:
    """The network a review was made with: its name and a checksum (the evaluator's, else the file's)."""
    checksum = getattr(evaluator, "checksum", None)
    if checksum is None and path:
        digest = hashlib.sha256()
        with open(path, "rb") as handle:
            for block in iter(lambda: handle.read(1 << 20), b""):
                digest.update(block)
        checksum = digest.hexdigest()
    return {"name": label, "checksum": checksum}


def search_value(found: native.PositionSearch) -> float:
    """The search's value of its root for the mover: the children's mean values weighted by their visits."""
    visits = np.asarray(found.visits, dtype=np.float64)
    q = np.asarray(found.q_values, dtype=np.float64)
    seen = (visits > 0) & np.isfinite(q)
    if not seen.any():
        return float(found.value)
    return float((visits[seen] * q[seen]).sum() / visits[seen].sum())


def _settings(search: SearchSettings, sims: int) -> SearchSettings:
    return replace(search, sims_per_move=int(sims), sample_moves=0)


def complete_piece(picks: list[int], positions: list[int], first: int, evaluator, search: SearchSettings, sims: int,
                   *, stop: Callable[[], bool] | None = None) -> dict:
    """The whole piece the search lays from the position after ``picks`` when its first pick is ``first``:
    the search asked again after each pick until the turn ends. {"piece", "name", "cells", "place", "variant"}."""
    laid = {k: p for k, p in enumerate(positions) if p >= 0}
    game = tarnex.Game()
    for k, cell in enumerate(picks):
        game.apply(int(cell), laid.get(k))
    player = game.current_player
    held = list(game.board.pieces(player))
    cells, now_picks, now_positions = [], list(picks), list(positions)
    cell = int(first)
    for _ in range(6):
        game.apply(cell)
        cells.append(cell)
        now_picks.append(cell)
        now_positions.append(-1)
        left = list(game.board.pieces(player))
        if len(left) < len(held):
            (piece,) = set(held) - set(left)
            return {"piece": piece, "name": piece_name(piece), "cells": cells, "place": place_name(cells),
                    "variant": variant_of(piece, cells)}
        if stop is not None and stop():
            raise ReviewStopped()
        cell = native.search_position(now_picks, _settings(search, sims), evaluator, noise=False, seed=len(now_picks),
                                      pieces=now_positions).cell
    raise RuntimeError("the search laid no whole piece")


def review_game(picks, laid: dict[int, int] | None, evaluator, search: SearchSettings, sims: int, *,
                network: dict, progress: Callable[[int, int], None] | None = None,
                stop: Callable[[], bool] | None = None) -> dict:
    """The review of the game of ``picks`` (its pick ``k`` in ``laid`` ending its turn with that piece id)."""
    picks = [int(c) for c in picks]
    played = walk(picks, laid)
    turns = played.turns
    positions = played.positions
    total = len(turns)
    points = []
    for i, turn in enumerate(turns):
        if stop is not None and stop():
            raise ReviewStopped()
        found = native.search_position(picks[:turn.start], _settings(search, sims), evaluator, noise=False, seed=i,
                                       pieces=positions[:turn.start])
        points.append({"turn": i, "at": turn.start, "end": turn.end, "player": turn.player,
                       "value": search_value(found), "best": int(found.cell), **turn.as_dict()})
        if progress is not None:
            progress(i + 1, total)
    drops = []
    for player in range(4):
        own = [p for p in points if p["player"] == player]
        for now, after in zip(own, own[1:]):
            drop = now["value"] - after["value"]
            if drop >= MIN_DROP:
                drops.append((player, drop, now))
    mistakes = []
    for player in range(4):
        # The largest drops where the search would have laid another piece (a drop after the piece the
        # search prefers too is the position's, not the player's).
        found = 0
        worst = sorted((d for d in drops if d[0] == player), key=lambda d: -d[1])[:CANDIDATES_PER_PLAYER]
        for _, drop, point in worst:
            if found == MISTAKES_PER_PLAYER:
                break
            preferred = complete_piece(picks[:point["at"]], positions[:point["at"]], point["best"], evaluator,
                                       search, sims, stop=stop)
            if sorted(preferred["cells"]) == sorted(point["cells"]):
                continue
            found += 1
            mistakes.append({"turn": point["turn"], "at": point["at"], "end": point["end"], "player": player,
                             "drop": drop, "played": {k: point[k] for k in ("piece", "name", "cells", "place")},
                             "preferred": preferred, "same": False, "where": cell_name(point["best"])})
    mistakes.sort(key=lambda m: -m["drop"])
    return {"version": REVIEW_VERSION, "game": game_digest(picks, laid), "moves": len(picks), "network": network,
            "sims": int(sims), "points": points, "mistakes": mistakes,
            "scores": played.game.score() if played.game.over else None}


def write_review(path: Path, review: dict) -> Path:
    path = Path(path)
    with atomic_write(path) as handle:
        handle.write(json.dumps(review, separators=(",", ":")).encode())
    return path


def read_review(path: Path, *, game: str, network: dict, sims: int) -> dict | None:
    """The review kept at ``path`` when it is of this game, network and simulations, else None."""
    if not Path(path).is_file():  # a pipe or a device is never opened
        return None
    try:
        review = json.loads(Path(path).read_text())
    except (OSError, UnicodeDecodeError, ValueError, RecursionError):
        return None
    if not isinstance(review, dict) or review.get("version") != REVIEW_VERSION:
        return None
    if review.get("game") != game or review.get("network") != network or review.get("sims") != sims:
        return None
    if not isinstance(review.get("points"), list) or not isinstance(review.get("mistakes"), list):
        return None
    return review
