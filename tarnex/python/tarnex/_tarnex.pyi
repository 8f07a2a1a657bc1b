"""
Rules engine of a four-player polyomino placement game on a 20 x 20 board.

A move is one cell: the player to move lays a piece by picking its cells one
at a time; the turn passes when the picked cells complete a piece. Cells are
numbered row * 20 + column, row 0 at the top; players are 0..3.
"""

from collections.abc import Iterable, Sequence
from typing import SupportsIndex

import numpy
import numpy.typing


BOARD_SIZE: int = 20

CELL_COUNT: int = 400

PLAYER_COUNT: int = 4

PIECE_COUNT: int = 21

SQUARES_PER_PLAYER: int = 89

HOME_CORNERS: tuple = (0, 19, 399, 380)

class InternalError(RuntimeError):
    """A broken invariant inside the engine (a bug, not a refused move)."""

class PieceVariant:
    """
    One orientation of a piece, laid out with the board's row stride of 20.

    Anchored at cell a (the cell under the top-left entry of its grid) it covers
    the cells a + s for s in `squares`, provided it does not cross the board's
    right edge or bottom.
    """

    def __init__(self, shape: Sequence[Sequence[bool]]) -> None:
        """
        Builds the variant of a grid (rows of booleans, row 0 at the top).
        Raises InternalError for a grid without rows.
        """

    @property
    def squares(self) -> tuple[int, ...]:
        """
        Ascending indices i with mask[i] true: the cell offsets of the squares.
        """

    @property
    def mask(self) -> tuple[bool, ...]:
        """
        The grid in stride-20 layout: each row, then (20 - width) False entries
        between rows; length (rows - 1) * 20 + width.
        """

    @property
    def width(self) -> int:
        """Number of columns of the grid."""

    @property
    def shape(self) -> tuple[tuple[bool, ...], ...]:
        """This orientation's grid, rows of booleans, row 0 at the top."""

    def __repr__(self) -> str: ...

class Piece:
    """
    A piece of the catalogue with its distinct orientations.

    Catalogue pieces are shared, immutable objects: get them from pieces().
    """

    @property
    def id(self) -> int:
        """Catalogue number, 0..20."""

    @property
    def size(self) -> int:
        """Number of squares, 1..5."""

    @property
    def shape(self) -> tuple[tuple[bool, ...], ...]:
        """The catalogue grid, rows of booleans, row 0 at the top."""

    @property
    def variants(self) -> tuple[PieceVariant, ...]:
        """
        The distinct orientations in variant-index order: quarter turns
        clockwise r0..r3, then the mirror image's f0..f3, first occurrence kept.
        """

    @staticmethod
    def rotate(shape: Sequence[Sequence[bool]]) -> tuple[tuple[bool, ...], ...]:
        """
        The grid turned a quarter clockwise. Raises InternalError for a grid
        without rows or with a row shorter than row 0.
        """

    @staticmethod
    def flip(shape: Sequence[Sequence[bool]]) -> tuple[tuple[bool, ...], ...]:
        """The grid mirrored left to right."""

    def __repr__(self) -> str: ...

def pieces() -> list[Piece]:
    """The catalogue: the 21 pieces in id order (shared, immutable objects)."""

class Board:
    """
    The position apart from whose turn it is: one state byte per cell, each
    player's frontier set and each player's remaining pieces.

    Cell state byte: low four bits = occupying player + 1 (0 = empty); bit 4 + p
    set = the cell is blocked for player p (occupied, or edge-adjacent to a
    square of p). A Board is a plain value: copies share nothing, == compares
    what boards show, and boards pickle.
    """

    def __init__(self) -> None:
        """
        The initial board: all cells empty, every player holding pieces 0..20,
        each frontier holding only the player's home corner.
        """

    @staticmethod
    def from_picture(picture: str) -> Board:
        """
        A board from 20 rows of 20 characters ('.' empty, '0'..'3' a square of
        that player; blank lines and surrounding spaces are ignored). The squares
        are occupied with place_tile in ascending cell order; every player keeps
        all 21 pieces. Raises ValueError for a malformed picture.
        """

    @property
    def cells(self) -> bytes:
        """The 400 cell state bytes, indexed by cell."""

    def corners(self, player: SupportsIndex) -> frozenset[int]:
        """
        The player's frontier: the cells not blocked for the player that are its
        home corner or touch one of its squares corner to corner.
        """

    def pieces(self, player: SupportsIndex) -> list[int]:
        """The ids of the player's remaining pieces, in list order."""

    def place_tile(self, cell: SupportsIndex, player: SupportsIndex) -> None:
        """
        Occupies one cell for a player and updates blocked bits and frontiers.
        No legality check: the cell need not be empty or part of a placement.
        """

    def remove_piece(self, player: SupportsIndex, index: SupportsIndex) -> None:
        """
        Removes the piece at list position `index` from the player's remaining
        pieces; the pieces after it move down one position.
        """

    def scores(self, last_piece_size: Sequence[int] = [0, 0, 0, 0]) -> list[int]:
        """
        The four scores in player order: squares on the board minus 89, plus 15
        for a player without remaining pieces, plus 5 more if that player's
        last_piece_size entry is 1.
        """

    def can_place(self, player: SupportsIndex, anchor: SupportsIndex, piece_id: SupportsIndex, variant_index: SupportsIndex) -> bool:
        """
        Fit test: the variant anchored at `anchor` lies on the board without
        wrapping and covers no cell blocked for the player. Frontier contact is
        not tested.
        """

    def placements(self, player: SupportsIndex) -> dict[int, set[tuple[int, int, int]]]:
        """
        Every legal placement of the player's remaining pieces, indexed by cell:
        {cell: {(piece_index, variant_index, offset), ...}}. piece_index is the
        position in the player's remaining-piece list.
        """

    def consistency_error(self) -> str:
        """
        Recomputes blocked bits and frontiers from the occupants: an empty string
        when they agree with the board, else a description of the difference.
        """

    def picture(self) -> str:
        """
        Twenty lines of twenty characters: '.' empty, '0'..'3' a player's square.
        """

    def copy(self) -> Board:
        """An independent copy."""

    def __copy__(self) -> Board: ...

    def __deepcopy__(self, memo: object) -> Board: ...

    def __repr__(self) -> str: ...

    def __eq__(self, other: object, /) -> bool:
        """Equal cell bytes, frontiers and remaining pieces."""

    def __getstate__(self) -> tuple:
        """
        (occupants, remaining-piece masks), for pickle; refused
        (pickle.PicklingError) for a board with a square placed over another.
        """

    def __setstate__(self, state: tuple) -> None:
        """Rebuilds the board from __getstate__'s form."""

    __hash__: None = None

class Game:
    """
    A game in progress. A move is one cell: the player to move picks the cells
    of a piece one at a time; each pick narrows the candidate placements to those
    covering every cell picked this turn, and the turn passes when no candidate
    has an un-picked cell left. A player without a legal placement at the start
    of their turn is out for good; the game is over when no player is left.

    A Game is a plain value: copy() and copy.deepcopy() give independent games,
    == compares games by what they show, and games pickle (as their history).
    """

    def __init__(self) -> None:
        """The start position: empty board, players 0..3, player 0 to move."""

    @staticmethod
    def from_picks(picks: Iterable[SupportsIndex | Sequence[SupportsIndex]]) -> Game:
        """
        The game reached from the start position by applying `picks` in order:
        each item is a cell or a (player, cell) pair as in `history` (the
        player must be the one to move). Cells and players may be NumPy
        integers, and a pair any sequence of two, so the (M, 2) history array
        of a training record replays as it is. Raises ValueError naming the first
        pick that fails.
        """

    @property
    def current_player(self) -> int | None:
        """The player to move, or None once the game is over."""

    @property
    def players(self) -> list[int]:
        """The players still in the game, in turn order."""

    @property
    def over(self) -> bool:
        """True when no player is left."""

    @property
    def history(self) -> list[tuple[int, int]]:
        """One (player, cell) pair per successful pick, in order."""

    @property
    def last_piece_size(self) -> list[int]:
        """
        Per player, the number of squares of the last piece they completed
        (0 before their first).
        """

    @property
    def board(self) -> Board:
        """A snapshot copy of the board (changing it does not change the game)."""

    def legal_tiles(self) -> list[int]:
        """
        The cells the player to move may pick next, ascending; empty when the
        game is over.
        """

    def apply(self, cell: SupportsIndex, piece: SupportsIndex | None = None) -> None:
        """
        Picks `cell` for the player to move. With `piece` (a position in that
        player's remaining pieces) the turn ends after this pick with that piece.
        Raises ValueError("No current player") on a finished game and
        ValueError("Invalid move") for a cell that is not legal now, leaving the
        game unchanged; ValueError too for a cell outside 0..399 or a piece
        position beyond the list.
        """

    def score(self) -> list[int]:
        """
        The four scores in player order: squares on the board minus 89, plus 15
        for placing every piece, plus 5 more if the last one was the single square.
        """

    def payoff(self) -> list[float]:
        """
        The four payoffs in player order: 1.0 shared equally among the best
        scores, 0.0 for the others.
        """

    def placements(self) -> dict[int, set[tuple[int, int, int]]]:
        """
        The candidate placements of the player to move, narrowed by the picks of
        this turn, indexed by cell: {cell: {(piece_index, variant_index, offset),
        ...}}. Empty when the game is over.
        """

    def planes(self) -> numpy.typing.NDArray[numpy.float32] | list[list[float]]:
        """
        The network input of the position: five planes of 400 floats (0.0 or
        1.0), as a float32 NumPy array of shape (5, 400), or as five lists of
        400 floats when NumPy is not importable. With p the player to move, a
        square of player a is 1.0 in plane (a + 1 - p) % 4; plane 4 marks
        legal_tiles(). Raises ValueError("No current player") on a finished game.
        """

    def consistency_error(self) -> str:
        """
        Recomputes the board's incremental state and the candidate placements:
        an empty string when they agree, else a description of the difference.
        """

    def copy(self) -> Game:
        """An independent copy."""

    def __copy__(self) -> Game: ...

    def __deepcopy__(self, memo: object) -> Game: ...

    def __repr__(self) -> str: ...

    def __eq__(self, other: object, /) -> bool:
        """Equal when every query gives the same answer (history included)."""

    def __getstate__(self) -> list:
        """
        The history, for pickle; refused (pickle.PicklingError) for a game
        whose turns were ended with an explicit piece position.
        """

    def __setstate__(self, state: Iterable) -> None:
        """Rebuilds the game from its history (see __getstate__)."""

    __hash__: None = None
