"""What a person calls the pieces and the cells: each piece's short name (the usual letters of the
polyominoes with their size: I1, V3, L4, F5, ...) and long name, and a cell's board coordinate
(columns A to T from the left, rows 1 to 20 from the top: cell 0 is A1, cell 399 T20).

A game's picks as a person sees them: :func:`walk` replays picks (cells from the start, some of
them ending their turn with a named piece) once and tells for every position whether a turn starts
there, who is to move, and every piece laid (its player, cells and piece).
"""
from __future__ import annotations

from dataclasses import dataclass, field

import tarnex

__all__ = ["PIECE_NAMES", "PIECE_TITLES", "piece_name", "cell_name", "place_name", "variant_of", "walk", "Walk",
           "Turn", "BOARD", "COLUMNS"]

BOARD = 20
COLUMNS = "ABCDEFGHIJKLMNOPQRST"

# The free polyominoes of one to five squares as (row, column) squares, with their names.
_SHAPES = {
    "I1": ("single square", [(0, 0)]),
    "I2": ("domino", [(0, 0), (0, 1)]),
    "I3": ("straight three", [(0, 0), (0, 1), (0, 2)]),
    "V3": ("corner three", [(0, 0), (1, 0), (1, 1)]),
    "I4": ("straight four", [(0, 0), (0, 1), (0, 2), (0, 3)]),
    "O4": ("square four", [(0, 0), (0, 1), (1, 0), (1, 1)]),
    "T4": ("T four", [(0, 0), (0, 1), (0, 2), (1, 1)]),
    "L4": ("L four", [(0, 0), (1, 0), (2, 0), (2, 1)]),
    "Z4": ("S four", [(0, 0), (0, 1), (1, 1), (1, 2)]),
    "F5": ("F", [(0, 1), (0, 2), (1, 0), (1, 1), (2, 1)]),
    "I5": ("straight five", [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4)]),
    "L5": ("L five", [(0, 0), (1, 0), (2, 0), (3, 0), (3, 1)]),
    "N5": ("N", [(0, 1), (1, 1), (2, 0), (2, 1), (3, 0)]),
    "P5": ("P", [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0)]),
    "T5": ("T five", [(0, 0), (0, 1), (0, 2), (1, 1), (2, 1)]),
    "U5": ("U", [(0, 0), (0, 2), (1, 0), (1, 1), (1, 2)]),
    "V5": ("V", [(0, 0), (1, 0), (2, 0), (2, 1), (2, 2)]),
    "W5": ("W", [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2)]),
    "X5": ("plus", [(0, 1), (1, 0), (1, 1), (1, 2), (2, 1)]),
    "Y5": ("Y", [(0, 1), (1, 0), (1, 1), (2, 1), (3, 1)]),
    "Z5": ("Z five", [(0, 0), (0, 1), (1, 1), (2, 1), (2, 2)]),
}


def _normal(squares) -> frozenset:
    r0, c0 = min(r for r, _ in squares), min(c for _, c in squares)
    return frozenset((r - r0, c - c0) for r, c in squares)


def _forms(squares) -> set[frozenset]:
    out, shape = set(), list(squares)
    for flip in (False, True):
        grid = [(r, -c) for r, c in shape] if flip else shape
        for _ in range(4):
            out.add(_normal(grid))
            grid = [(c, -r) for r, c in grid]
    return out


def _names() -> tuple[list[str], list[str]]:
    short, long = [], []
    for piece in tarnex.pieces():
        squares = [(r, c) for r, row in enumerate(piece.shape) for c, on in enumerate(row) if on]
        forms = _forms(squares)
        found = [name for name, (_, shape) in _SHAPES.items() if _normal(shape) in forms]
        short.append(found[0] if found else f"piece {piece.id}")
        long.append(_SHAPES[found[0]][0] if found else f"piece {piece.id}")
    return short, long


PIECE_NAMES, PIECE_TITLES = _names()
_PIECES = tarnex.pieces()


def piece_name(piece: int) -> str:
    return PIECE_NAMES[piece] if 0 <= piece < len(PIECE_NAMES) else f"piece {piece}"


def cell_name(cell: int) -> str:
    """A cell's coordinate: column letter and row number (A1 is cell 0)."""
    return f"{COLUMNS[cell % BOARD]}{cell // BOARD + 1}"


def place_name(cells) -> str:
    """Where a piece lies: the coordinate of the top-left corner of its bounding box."""
    cells = list(cells)
    return cell_name(min(c // BOARD for c in cells) * BOARD + min(c % BOARD for c in cells)) if cells else ""


def variant_of(piece: int, cells) -> int | None:
    """The orientation (variant index) of ``piece`` that covers exactly ``cells``, or None."""
    shape = _normal([(c // BOARD, c % BOARD) for c in cells])
    for index, variant in enumerate(_PIECES[piece].variants):
        if shape == frozenset((r, c) for r, row in enumerate(variant.shape) for c, on in enumerate(row) if on):
            return index
    return None


@dataclass
class Turn:
    """A piece laid: its player, the picks it took (``start`` to ``end``, end excluded), its cells and piece."""

    player: int
    start: int
    end: int
    cells: list[int]
    piece: int

    def as_dict(self) -> dict:
        return {"player": self.player, "start": self.start, "end": self.end, "cells": self.cells,
                "piece": self.piece, "name": piece_name(self.piece), "place": place_name(self.cells)}


@dataclass
class Walk:
    """A game's picks replayed: the game after them, and per position 0..len(picks) whether a turn starts
    there and who is to move (None once over); every piece laid; per pick the piece position that ended
    its turn (-1 for none), as the native search takes it."""

    game: tarnex.Game
    starts: list[bool] = field(default_factory=list)
    movers: list[int | None] = field(default_factory=list)
    turns: list[Turn] = field(default_factory=list)
    positions: list[int] = field(default_factory=list)


def walk(picks, laid: dict[int, int] | None = None) -> Walk:
    """Replays ``picks`` (cells), the pick ``k`` in ``laid`` ({pick: piece id}) ending its turn with that
    piece; ValueError naming the first pick that cannot be made."""
    laid = laid or {}
    game = tarnex.Game()
    out = Walk(game, [True], [game.current_player])
    held = [list(game.board.pieces(p)) for p in range(4)]
    start, cells = 0, []
    for k, cell in enumerate(picks):
        player = game.current_player
        if player is None:
            raise ValueError(f"pick {k}: the game is already over")
        position = -1
        if k in laid:
            if laid[k] not in held[player]:
                raise ValueError(f"pick {k}: player {player} lays piece {laid[k]}, which they do not hold")
            position = held[player].index(laid[k])
        try:
            game.apply(int(cell), None if position < 0 else position)
        except (ValueError, TypeError) as exc:
            raise ValueError(f"pick {k} (cell {cell}): {exc}") from None
        cells.append(int(cell))
        now = list(game.board.pieces(player))
        ended = len(now) < len(held[player])
        if ended:
            (piece,) = set(held[player]) - set(now)
            out.turns.append(Turn(player, start, k + 1, cells, piece))
            held[player], start, cells = now, k + 1, []
        out.positions.append(position)
        out.starts.append(ended)
        out.movers.append(game.current_player)
    return out
