// Board: the cell state bytes, frontier sets and remaining pieces, plus a
// picture parser so that tests can set up a position from text.
#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string>
#include <vector>

#include "tarnex/python/binding.hpp"
#include "tarnex/src/pieces.hpp"

namespace tarnex_python {

namespace {

using tarnex::Board;

// Splits a picture into its non-blank lines, each stripped of surrounding whitespace.
std::vector<std::string> picture_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  // The bound is inclusive because start can equal text.size(), for an empty text or one ending in
  // a newline. For two dots and a newline (size 3) the passes start at 0 and 3; the second finds
  // an empty line and drops it, and start becomes 4, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) {
      const auto last = line.find_last_not_of(" \t\r");
      // Both positions are inclusive, hence the + 1. Blanks between two characters are kept and
      // count towards the row length, so board_from_picture reports them rather than closing the
      // gap.
      rows.push_back(line.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return rows;
}

// Counts the rows, checks each row's length and characters, then places the squares. The start is
// the initial Board, so blocked bits and frontiers arise from place_tile one square at a time, and
// no piece leaves a player's list, whatever squares the picture shows.
Board board_from_picture(const std::string& text) {
  const auto rows = picture_rows(text);
  // The loops below index rows[r] for r in 0..19, and this check keeps that in range; the length
  // check in the first loop does the same for row[col].
  if (rows.size() != static_cast<std::size_t>(tarnex::kBoardSize)) {
    throw nb::value_error(("a board picture needs 20 rows, got " + std::to_string(rows.size())).c_str());
  }
  Board board;
  for (int r = 0; r < tarnex::kBoardSize; ++r) {
    const std::string& row = rows[r];
    if (row.size() != static_cast<std::size_t>(tarnex::kBoardSize)) {
      throw nb::value_error(("row " + std::to_string(r) + " of the board picture has " +
                             std::to_string(row.size()) + " characters, not 20")
                                .c_str());
    }
    for (int col = 0; col < tarnex::kBoardSize; ++col) {
      const char ch = row[col];
      if (ch == '.') continue;
      if (ch < '0' || ch > '3') {
        throw nb::value_error(("unexpected character '" + std::string(1, ch) + "' at row " +
                               std::to_string(r) + ", column " + std::to_string(col) +
                               " (use '.' or 0..3)")
                                  .c_str());
      }
    }
  }
  // Occupy every square only after the whole picture has been checked.
  for (int r = 0; r < tarnex::kBoardSize; ++r) {
    for (int col = 0; col < tarnex::kBoardSize; ++col) {
      const char ch = rows[r][col];
      // Row 2, column 3 holding '1' becomes place_tile(43, 1), as 2 * 20 + 3 = 43. Each cell is
      // visited once, so a picture cannot put one square over another, which is the case
      // board_state refuses.
      if (ch != '.') board.place_tile(r * tarnex::kBoardSize + col, static_cast<unsigned>(ch - '0'));
    }
  }
  return board;
}

using Occupants = std::array<std::uint8_t, tarnex::kCellCount>;
using Remaining = std::array<std::uint32_t, tarnex::kPlayerCount>;

// The pickled form: the occupant of every cell (0 empty, else player + 1) and
// each player's remaining-piece mask, from which every derived bit follows. A
// board whose derived state disagrees with its occupants (place_tile on an
// occupied cell) is refused rather than pickled as a different board.
nb::tuple board_state(const Board& board) {
  Occupants occupants{};
  // Only the low four bits are kept; the blocked bits above them are recomputed on load. A square
  // of player 1, blocked for all four players, has the byte 0xF2 and is stored as 2.
  for (std::size_t c = 0; c < occupants.size(); ++c) occupants[c] = board.cells()[c] & 0x0F;
  Remaining remaining{};
  for (unsigned p = 0; p < tarnex::kPlayerCount; ++p) remaining[p] = board.remaining(p);
  // The rebuild goes through the same from_occupants call that unpickling uses, so what is
  // compared here is the board a later load would give.
  if (!boards_equal(Board::from_occupants(occupants, remaining), board)) {
    nb::object error = nb::module_::import_("pickle").attr("PicklingError");
    // The python_error thrown below picks up the error that is set here, so the two must stay
    // together, in this order.
    PyErr_SetString(error.ptr(),
                    "this board's blocked bits or frontiers do not follow from its squares (a square was "
                    "placed over another), so it cannot be pickled");
    throw nb::python_error();
  }
  // bytes copies the buffer, so the local array may go out of scope. The result has the two-part
  // shape board_from_state expects: 400 occupant bytes and a tuple of four masks.
  return nb::make_tuple(nb::bytes(reinterpret_cast<const char*>(occupants.data()), occupants.size()),
                        nb::make_tuple(remaining[0], remaining[1], remaining[2], remaining[3]));
}

// The inverse of board_state. Any Python caller can hand in a state, so lengths and ranges are
// checked before from_occupants sees them. The __setstate__ binding constructs the Board in place
// from the value returned here, so after a throw no Board has been constructed there.
Board board_from_state(const nb::tuple& state) {
  if (nb::len(state) != 2) throw nb::value_error("a Board state is (occupants, remaining)");
  const auto occupant_bytes = nb::cast<nb::bytes>(state[0]);
  const auto masks = nb::cast<Remaining>(state[1]);
  if (occupant_bytes.size() != tarnex::kCellCount) throw nb::value_error("a Board state holds 400 occupants");
  Occupants occupants{};
  const auto* data = static_cast<const std::uint8_t*>(occupant_bytes.data());
  for (std::size_t c = 0; c < occupants.size(); ++c) {
    if (data[c] > tarnex::kPlayerCount) throw nb::value_error("a Board state's occupant is above 4");
    occupants[c] = data[c];
  }
  for (auto mask : masks) {
    // The shift drops bits 0..20, one per piece, and leaves a non-zero value if a higher bit is
    // set: 0x1FFFFF (all 21 pieces) gives 0 and passes, 0x200000 gives 1 and is refused.
    if (mask >> tarnex::kPieceCount) throw nb::value_error("a Board state's piece mask is above 21 bits");
  }
  return Board::from_occupants(occupants, masks);
}

}  // namespace

void bind_board(nb::module_& m) {
  auto board = nb::class_<Board>(
      m, "Board",
      "The position apart from whose turn it is: one state byte per cell, each\n"
      "player's frontier set and each player's remaining pieces.\n\n"
      "Cell state byte: low four bits = occupying player + 1 (0 = empty); bit 4 + p\n"
      "set = the cell is blocked for player p (occupied, or edge-adjacent to a\n"
      "square of p). A Board is a plain value: copies share nothing, == compares\n"
      "what boards show, and boards pickle.")
      .def(nb::init<>(),
           "The initial board: all cells empty, every player holding pieces 0..20,\n"
           "each frontier holding only the player's home corner.")
      .def_static("from_picture", &board_from_picture, nb::arg("picture"),
                  "A board from 20 rows of 20 characters ('.' empty, '0'..'3' a square of\n"
                  "that player; blank lines and surrounding spaces are ignored). The squares\n"
                  "are occupied with place_tile in ascending cell order; every player keeps\n"
                  "all 21 pieces. Raises ValueError for a malformed picture.")
      .def_prop_ro(
          "cells",
          [](const Board& b) {
            return nb::bytes(reinterpret_cast<const char*>(b.cells().data()), b.cells().size());
          },
          "The 400 cell state bytes, indexed by cell.")
      .def(
          "corners",
          [](const Board& b, const Index& player) {
            return cell_frozenset(b.corners(player_arg(player)));
          },
          nb::arg("player"),
          "The player's frontier: the cells not blocked for the player that are its\n"
          "home corner or touch one of its squares corner to corner.")
      .def(
          "pieces",
          [](const Board& b, const Index& player) -> IntList {
            nb::list out;
            // An id's place in this list is the index remove_piece takes. With the list 3, 7, 9,
            // removing index 1 leaves 3, 9, so the position of 9 drops from 2 to 1 and positions
            // read earlier are stale.
            for (auto id : b.get_pieces(player_arg(player))) out.append(static_cast<int>(id));
            return out;
          },
          nb::arg("player"), "The ids of the player's remaining pieces, in list order.")
      .def(
          "place_tile",
          [](Board& b, const Index& cell, const Index& player) {
            // Checked in a statement of its own because C++ leaves the order of argument
            // evaluation open: with both values bad, the cell is the one reported. The board is
            // not touched until both have passed.
            const auto c = cell_arg(cell);
            b.place_tile(c, player_arg(player));
          },
          nb::arg("cell"), nb::arg("player"),
          "Occupies one cell for a player and updates blocked bits and frontiers.\n"
          "No legality check: the cell need not be empty or part of a placement.")
      .def(
          "remove_piece",
          [](Board& b, const Index& player, const Index& index) {
            // The player comes first since piece_count needs a valid one, and its result is the
            // limit for the list position.
            const unsigned p = player_arg(player);
            b.remove_piece(p, piece_position_arg(index, p, static_cast<std::uint64_t>(b.piece_count(p))));
          },
          nb::arg("player"), nb::arg("index"),
          "Removes the piece at list position `index` from the player's remaining\n"
          "pieces; the pieces after it move down one position.")
      .def(
          "scores",
          [](const Board& b, const std::array<std::uint32_t, tarnex::kPlayerCount>& last) -> IntList {
            // With the default of four zeros no entry is 1, so the extra 5 points cannot arise; a
            // caller who wants them passes the sizes, as Game.last_piece_size gives them.
            nb::list out;
            for (auto s : b.get_scores(last)) out.append(s);
            return out;
          },
          nb::arg("last_piece_size") = std::array<std::uint32_t, tarnex::kPlayerCount>{},
          "The four scores in player order: squares on the board minus 89, plus 15\n"
          "for a player without remaining pieces, plus 5 more if that player's\n"
          "last_piece_size entry is 1.")
      .def(
          "can_place",
          [](const Board& b, const Index& player, const Index& anchor,
             const Index& piece_id, const Index& variant_index) {
            const unsigned p = player_arg(player);
            const auto a = cell_arg(anchor);
            const int id = static_cast<int>(index_arg(piece_id, tarnex::kPieceCount, "piece id"));
            // The variants of a piece lie side by side in one table and variant_base gives where
            // each piece starts, so the difference of neighbours is the count. With bases 5 and 9
            // there are 4 variants, indexes 0..3 pass, and index 2 reads entry 7. For the last id,
            // 20, this asks for variant_base(21), which has to be the end of the table.
            const int count = tarnex::variant_base(id + 1) - tarnex::variant_base(id);
            const int v = static_cast<int>(index_arg(variant_index, count, "variant index"));
            return b.can_place(p, a, tarnex::variant_table()[tarnex::variant_base(id) + v]);
          },
          nb::arg("player"), nb::arg("anchor"), nb::arg("piece_id"), nb::arg("variant_index"),
          "Fit test: the variant anchored at `anchor` lies on the board without\n"
          "wrapping and covers no cell blocked for the player. Frontier contact is\n"
          "not tested.")
      .def(
          "placements",
          [](const Board& b, const Index& player) {
            return placements_dict(tarnex::get_tile_moves(b, player_arg(player)));
          },
          nb::arg("player"),
          "Every legal placement of the player's remaining pieces, indexed by cell:\n"
          "{cell: {(piece_index, variant_index, offset), ...}}. piece_index is the\n"
          "position in the player's remaining-piece list.")
      .def("consistency_error", &Board::consistency_error,
           "Recomputes blocked bits and frontiers from the occupants: an empty string\n"
           "when they agree with the board, else a description of the difference.")
      .def("picture", &board_picture,
           "Twenty lines of twenty characters: '.' empty, '0'..'3' a player's square.")
      .def("copy", [](const Board& b) { return Board(b); }, "An independent copy.")
      .def("__copy__", [](const Board& b) { return Board(b); })
      .def("__deepcopy__", [](const Board& b, nb::handle) { return Board(b); }, nb::arg("memo"))
      .def("__repr__", [](const Board& b) { return "tarnex.Board:\n" + board_picture(b); })
      .def("__eq__", [](const Board& a, const Board& b) { return boards_equal(a, b); }, nb::arg("other"),
           nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"),
           "Equal cell bytes, frontiers and remaining pieces.")
      .def("__getstate__", &board_state,
           "(occupants, remaining-piece masks), for pickle; refused\n"
           "(pickle.PicklingError) for a board with a square placed over another.")
      .def(
          "__setstate__",
          [](Board& self, const nb::tuple& state) { new (&self) Board(board_from_state(state)); },
          nb::arg("state"), "Rebuilds the board from __getstate__'s form.");
  // Boards compare by value and can change, while the hash inherited from object goes by identity,
  // so equal boards would hash differently. With None here, hash() raises TypeError and a Board
  // cannot be a set member or dict key.
  board.attr("__hash__") = nb::none();
}

}  // namespace tarnex_python
