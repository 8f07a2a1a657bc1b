"""The arena's players: what plays a seat, and the two players without a search.

A player is given on the command line as one word:

* ``random``: picks a uniformly random cell among the legal ones, pick by pick;
* ``greedy``: at the start of its turn lays the largest piece that fits; among
  the placements of that size, the one that leaves its frontier (the cells
  where its next piece may start, ``Board.corners``) largest; among those, the
  one that takes the most cells out of the opponents' frontiers; remaining ties
  broken uniformly at random (so games against it are not all the same);
* ``uniform``: the tree search with the uniform network (equal priors, equal
  values), at the match's simulations per move;
* a checkpoint file: the tree search with that network. ``.onnx`` files and
  checkpoints with an ONNX file beside them are served by ONNX Runtime when
  it is installed, others by PyTorch.

Any network player may carry its own simulation count after an ``@``:
``uniform@16``, ``runs/loop/gen-0003/model.pt@32``.

The search-free players play through :func:`play_turn`, which lays one whole
turn on a ``tarnex.Game``.
"""
from __future__ import annotations

import random as _random
import re
from dataclasses import dataclass
from pathlib import Path

import tarnex

SEARCH_FREE = ("random", "greedy")
_SIMS_SUFFIX = re.compile(r"^(?P<name>.+)@(?P<sims>\d+)$")


class PlayerError(ValueError):
    """A player that cannot be used; the text is one line."""


@dataclass(frozen=True)
class ArenaPlayer:
    """One player: ``kind`` is ``random``, ``greedy``, ``uniform`` or ``checkpoint``."""

    kind: str
    sims: int | None = None  # simulations per move for a searching player
    path: str | None = None  # the checkpoint of a ``checkpoint`` player

    @property
    def searches(self) -> bool:
        return self.kind not in SEARCH_FREE

    @property
    def label(self) -> str:
        """The player as the command line names it (simulations included)."""
        if not self.searches:
            return self.kind
        base = self.path if self.kind == "checkpoint" else self.kind
        return f"{base}@{self.sims}"

    def as_dict(self) -> dict:
        return {"kind": self.kind, "sims": self.sims, "path": self.path, "label": self.label}


def parse_player(text: str, default_sims: int) -> ArenaPlayer:
    """``random``, ``greedy``, ``uniform[@S]`` or ``CHECKPOINT[@S]``; PlayerError otherwise."""
    text = str(text).strip()
    if not text:
        raise PlayerError("a player name is empty")
    if text in SEARCH_FREE:
        return ArenaPlayer(text)
    sims = default_sims
    match = _SIMS_SUFFIX.match(text)
    if match and not Path(text).exists():
        text, sims = match.group("name"), int(match.group("sims"))
        if text in SEARCH_FREE:
            raise PlayerError(f"{text} does not search, so it takes no simulation count")
    if sims < 1:
        raise PlayerError(f"player {text!r}: the simulations per move must be at least 1, not {sims}")
    if text == "uniform":
        return ArenaPlayer("uniform", sims)
    path = Path(text)
    if not path.is_file():
        raise PlayerError(f"player {text!r} is neither random, greedy, uniform nor a checkpoint file")
    return ArenaPlayer("checkpoint", sims, str(path))


# ---------------------------------------------------------------------------
# Search-free play
# ---------------------------------------------------------------------------
def _placements(game) -> list[tuple[int, int, int]]:
    """Every candidate placement of the player to move: (piece position, variant, anchor)."""
    found = set()
    for options in game.placements().values():
        found.update(options)
    return sorted(found)


_VARIANT_SQUARES: dict[tuple[int, int], tuple[int, ...]] = {}


def placement_cells(board, player: int, placement: tuple[int, int, int]) -> list[int]:
    """The cells a placement covers."""

    piece_position, variant, anchor = placement
    piece_id = board.pieces(player)[piece_position]
    key = (piece_id, variant)
    squares = _VARIANT_SQUARES.get(key)
    if squares is None:
        squares = _VARIANT_SQUARES[key] = tuple(tarnex.pieces()[piece_id].variants[variant].squares)
    return [anchor + s for s in squares]


def greedy_placement(game, rng: _random.Random) -> tuple[tuple[int, int, int], list[int]]:
    """The greedy player's choice at the start of a turn: (placement, its cells)."""
    player = game.current_player
    board = game.board
    held = board.pieces(player)
    sizes = _piece_sizes()
    options = _placements(game)
    if not options:
        raise PlayerError("greedy: the player to move has no placement")
    largest = max(sizes[held[p[0]]] for p in options)
    best_corners, best = -1, []
    for placement in options:
        if sizes[held[placement[0]]] != largest:
            continue
        cells = placement_cells(board, player, placement)
        after = board.copy()
        for cell in cells:
            after.place_tile(cell, player)
        corners = len(after.corners(player))
        if corners > best_corners:
            best_corners, best = corners, [(placement, cells, after)]
        elif corners == best_corners:
            best.append((placement, cells, after))
    if len(best) > 1:  # then the most cells taken from the opponents' frontiers
        others = [q for q in range(4) if q != player]
        left = [sum(len(after.corners(q)) for q in others) for _, _, after in best]
        fewest = min(left)
        best = [choice for choice, n in zip(best, left) if n == fewest]
    placement, cells, _ = best[rng.randrange(len(best))]
    return placement, cells


_SIZES: list[int] = []


def _piece_sizes() -> list[int]:
    if not _SIZES:
        _SIZES.extend(p.size for p in tarnex.pieces())
    return _SIZES


def play_turn(kind: str, game, rng: _random.Random) -> int:
    """Plays the whole turn of the player to move as the search-free player ``kind``;
    returns the number of picks made. The game must not be over."""
    player = game.current_player
    if player is None:
        raise PlayerError("the game is over")
    if kind == "random":
        # The turn is over when the player's piece count drops (the same player
        # moves again when every other player is out).
        pieces_before = len(game.board.pieces(player))
        picks = 0
        while not game.over and len(game.board.pieces(player)) == pieces_before:
            tiles = game.legal_tiles()
            game.apply(tiles[rng.randrange(len(tiles))])
            picks += 1
        return picks
    if kind == "greedy":
        (piece_position, _, _), cells = greedy_placement(game, rng)
        for i, cell in enumerate(cells):
            game.apply(cell, piece_position if i == len(cells) - 1 else None)
        return len(cells)
    raise PlayerError(f"{kind!r} is not a search-free player")

