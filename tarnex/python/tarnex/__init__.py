"""Rules engine of a four-player polyomino placement game on a 20 x 20 board.

A move is one cell (``row * 20 + column``, row 0 at the top): the player to
move lays a piece by picking its cells one at a time, and the turn passes when
the picked cells complete a piece.

    >>> import tarnex
    >>> game = tarnex.Game()
    >>> game.current_player
    0
    >>> game.apply(game.legal_tiles()[0])
"""

from tarnex._tarnex import (
    BOARD_SIZE,
    CELL_COUNT,
    HOME_CORNERS,
    PIECE_COUNT,
    PLAYER_COUNT,
    SQUARES_PER_PLAYER,
    Board,
    Game,
    InternalError,
    Piece,
    PieceVariant,
    pieces,
)

__all__ = [
    "BOARD_SIZE",
    "CELL_COUNT",
    "HOME_CORNERS",
    "PIECE_COUNT",
    "PLAYER_COUNT",
    "SQUARES_PER_PLAYER",
    "Board",
    "Game",
    "InternalError",
    "Piece",
    "PieceVariant",
    "pieces",
]

from tarnex import drawing as _drawing

# Notebooks show a game or a board as its SVG picture.
Game._repr_svg_ = _drawing._game_svg
Board._repr_svg_ = _drawing._board_svg
