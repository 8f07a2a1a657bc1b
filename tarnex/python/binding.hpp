#pragma once
// Shared pieces of the `tarnex` Python module: the per-area registration
// functions and the argument checks and conversions they have in common.
// Every argument is checked here before it reaches the engine, so a bad
// value from Python is a ValueError and never an engine precondition breach.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "board.hpp"
#include "cell_set.hpp"
#include "game.hpp"

namespace tarnex_python {

namespace nb = nanobind;

// Return types that carry their element types into signatures and stubs.
using IntList = nb::typed<nb::list, int>;
using FloatList = nb::typed<nb::list, float>;
using CellFrozenSet = nb::typed<nb::frozenset, int>;
using PlacementTuple = nb::typed<nb::tuple, int, int, int>;
using PlacementIndex = nb::typed<nb::dict, int, nb::typed<nb::set, PlacementTuple>>;
using BoolTuple = nb::typed<nb::tuple, bool, nb::ellipsis>;
using IntTuple = nb::typed<nb::tuple, int, nb::ellipsis>;
using GridTuple = nb::typed<nb::tuple, BoolTuple, nb::ellipsis>;

// Registers Piece, PieceVariant and pieces(). Precondition: called once, from the module init.
void bind_pieces(nb::module_& m);
// Registers Board. Precondition: called once, after bind_pieces.
void bind_board(nb::module_& m);
// Registers Game. Precondition: called once, after bind_board.
void bind_game(nb::module_& m);

// The integer `value` if 0 <= value < limit; ValueError naming `what` otherwise.
std::uint64_t index_arg(const nb::int_& value, std::uint64_t limit, const char* what);
// A cell index 0..399; ValueError otherwise.
inline std::uint64_t cell_arg(const nb::int_& value) {
  return index_arg(value, tarnex::kCellCount, "cell");
}
// A player number 0..3; ValueError otherwise.
inline unsigned player_arg(const nb::int_& value) {
  return static_cast<unsigned>(index_arg(value, tarnex::kPlayerCount, "player"));
}

// The members of a cell set as a frozenset of ints.
CellFrozenSet cell_frozenset(const tarnex::CellSet& cells);
// A candidate index as {cell: {(piece_index, variant_index, offset), ...}}.
PlacementIndex placements_dict(const tarnex::TileMoves& moves);
// Twenty lines of twenty characters, '.' for an empty cell, '0'..'3' for a player's square.
std::string board_picture(const tarnex::Board& board);

}  // namespace tarnex_python
