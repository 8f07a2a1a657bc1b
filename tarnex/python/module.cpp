// The module `tarnex._tarnex`: constants, the internal-error exception and
// the registration of the piece, board and game types.
#include <nanobind/nanobind.h>

#include "tarnex/python/binding.hpp"
#include "tarnex/src/internal_error.hpp"

namespace nb = nanobind;
using namespace tarnex_python;

NB_MODULE(_tarnex, m) {
  m.doc() =
      "Rules engine of a four-player polyomino placement game on a 20 x 20 board.\n\n"
      "A move is one cell: the player to move lays a piece by picking its cells one\n"
      "at a time; the turn passes when the picked cells complete a piece. Cells are\n"
      "numbered row * 20 + column, row 0 at the top; players are 0..3.";

  m.attr("BOARD_SIZE") = tarnex::kBoardSize;
  m.attr("CELL_COUNT") = tarnex::kCellCount;
  m.attr("PLAYER_COUNT") = tarnex::kPlayerCount;
  m.attr("PIECE_COUNT") = tarnex::kPieceCount;
  m.attr("SQUARES_PER_PLAYER") = tarnex::kSquaresPerPlayer;
  // Indexed by player number in the board's own cell numbering: 0 and 19 end the top row, 399 and
  // 380 the bottom row, so players 0 to 3 start clockwise from the top left.
  m.attr("HOME_CORNERS") = nb::make_tuple(tarnex::kHomeCorner[0], tarnex::kHomeCorner[1],
                                          tarnex::kHomeCorner[2], tarnex::kHomeCorner[3]);

  // Creates a Python subclass of RuntimeError and registers a translator with nanobind, so an
  // InternalError thrown in bound C++ code reaches Python as this type, and callers that catch
  // RuntimeError catch it too.
  nb::exception<tarnex::InternalError> internal_error(m, "InternalError", PyExc_RuntimeError);
  internal_error.attr("__doc__") =
      "A broken invariant inside the engine (a bug, not a refused move).";

  bind_pieces(m);
  bind_board(m);
  bind_game(m);
}
