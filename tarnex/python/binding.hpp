#pragma once
// Shared pieces of the `tarnex` Python module: the per-area registration
// functions and the argument checks and conversions they have in common.
// Every argument is checked here before it reaches the engine, so a bad
// value from Python is a ValueError and never an engine precondition breach.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tarnex/src/board.hpp"
#include "tarnex/src/cell_set.hpp"
#include "tarnex/src/game.hpp"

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

// An integer argument as Python code has it at hand: an int or any object
// with __index__ (NumPy integers, a 0-d integer array). Floats, strings and
// None do not convert, so they stay TypeErrors. `value` holds the exact int.
struct Index {
  nb::object value;
};

// The integer `value` (an int) if 0 <= value < limit; ValueError naming `what`
// otherwise (with limit 0: there is nothing to choose from).
std::uint64_t index_arg(nb::handle value, std::uint64_t limit, const char* what);
inline std::uint64_t index_arg(const Index& value, std::uint64_t limit, const char* what) {
  return index_arg(value.value, limit, what);
}
// A cell index 0..399; ValueError otherwise.
inline std::uint64_t cell_arg(const Index& value) {
  return index_arg(value, tarnex::kCellCount, "cell");
}
// A player number 0..3; ValueError otherwise.
inline unsigned player_arg(const Index& value) {
  return static_cast<unsigned>(index_arg(value, tarnex::kPlayerCount, "player"));
}
// `item` as an Index when its __index__ gives an int; nullopt when it has none or
// refuses with TypeError (an array of two elements).
std::optional<Index> as_index(nb::handle item);
// The position of a piece in the remaining-piece list of `player` (who holds
// `count` pieces); ValueError naming the player when the list is empty.
std::uint64_t piece_position_arg(const Index& value, unsigned player, std::uint64_t count);

// The members of a cell set as a frozenset of ints.
CellFrozenSet cell_frozenset(const tarnex::CellSet& cells);
// A candidate index as {cell: {(piece_index, variant_index, offset), ...}}.
PlacementIndex placements_dict(const tarnex::TileMoves& moves);
// Equal cell bytes, frontiers and remaining pieces: what a Board shows.
bool boards_equal(const tarnex::Board& a, const tarnex::Board& b);
// Twenty lines of twenty characters, '.' for an empty cell, '0'..'3' for a player's square.
std::string board_picture(const tarnex::Board& board);

}  // namespace tarnex_python

namespace nanobind::detail {

template <>
struct type_caster<tarnex_python::Index> {
  NB_TYPE_CASTER(tarnex_python::Index, const_name("typing.SupportsIndex"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (!PyIndex_Check(src.ptr())) return false;
    PyObject* number = PyNumber_Index(src.ptr());
    if (number == nullptr) {
      PyErr_Clear();
      return false;
    }
    value.value = steal(number);
    return true;
  }
};

}  // namespace nanobind::detail
