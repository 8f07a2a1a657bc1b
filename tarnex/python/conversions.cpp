// Argument checks and conversions shared by the bindings.
#include "tarnex/python/binding.hpp"

#include <string>

#include "tarnex/src/internal_error.hpp"

namespace tarnex_python {

std::uint64_t index_arg(nb::handle value, std::uint64_t limit, const char* what) {
  // An empty range gets its own message, since limit - 1 below would wrap round for 0.
  if (limit == 0) {
    throw nb::value_error(
        (std::string("there is no ") + what + " to choose, got " + nb::repr(value).c_str()).c_str());
  }
  int overflow = 0;
  // An int too large for long long sets overflow instead of raising, so with a limit of 400 both
  // 2**70 and 400 end in the same ValueError. A return of -1 can be a real -1 or a failure, which
  // is why the next line also asks PyErr_Occurred.
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) >= limit) {
    const std::string repr = nb::repr(value).c_str();
    const std::string message = std::string(what) + " must be in 0.." +
                                std::to_string(limit - 1) + ", got " + repr;
    throw nb::value_error(message.c_str());
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<Index> as_index(nb::handle item) {
  if (!PyIndex_Check(item.ptr())) return std::nullopt;
  PyObject* number = PyNumber_Index(item.ptr());
  // Differs from the Index caster, which is noexcept and turns every failure into no match: here
  // an error other than TypeError reaches the caller.
  if (number == nullptr) {
    // An array of more than one element has __index__ but refuses it.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  return Index{nb::steal(number)};
}

std::uint64_t piece_position_arg(const Index& value, unsigned player, std::uint64_t count) {
  // index_arg would also refuse a count of 0, but its message could not name the player.
  if (count == 0) {
    throw nb::value_error(("player " + std::to_string(player) + " has no pieces left, got piece position " +
                           nb::repr(value.value).c_str())
                              .c_str());
  }
  return index_arg(value, count, "piece position");
}

CellFrozenSet cell_frozenset(const tarnex::CellSet& cells) {
  // Collected in a list first because a frozenset cannot grow.
  nb::list members;
  cells.for_each([&](unsigned c) { members.append(c); });
  return nb::frozenset(members);
}

PlacementIndex placements_dict(const tarnex::TileMoves& moves) {
  nb::dict out;
  for (const auto& [cell, placements] : moves) {
    nb::set members;
    for (std::size_t i = 0; i < placements.size(); ++i) {
      const auto& p = placements[i];
      // A set would swallow a repeated placement unnoticed; demanding strictly ascending
      // neighbours catches equal ones as well as disorder.
      if (i > 0 && !(placements[i - 1] < p)) {
        throw tarnex::InternalError("placements under cell " + std::to_string(cell) +
                                    " are not sorted and distinct");
      }
      members.add(nb::make_tuple(p.piece_index, p.variant_index, p.offset));
    }
    out[nb::int_(cell)] = members;
  }
  return out;
}

bool boards_equal(const tarnex::Board& a, const tarnex::Board& b) {
  if (a.cells() != b.cells()) return false;
  for (unsigned p = 0; p < tarnex::kPlayerCount; ++p) {
    if (a.remaining(p) != b.remaining(p) || !(a.corners(p) == b.corners(p))) return false;
  }
  return true;
}

std::string board_picture(const tarnex::Board& board) {
  std::string text;
  text.reserve(tarnex::kBoardSize * (tarnex::kBoardSize + 1));
  const auto& cells = board.cells();
  for (int row = 0; row < tarnex::kBoardSize; ++row) {
    for (int col = 0; col < tarnex::kBoardSize; ++col) {
      const unsigned occupant = cells[row * tarnex::kBoardSize + col] & 0x0F;
      // Values 5..15 fit the four bits but stand for no player, so they show as '?'.
      text += occupant == 0 ? '.' : occupant <= 4 ? static_cast<char>('0' + occupant - 1) : '?';
    }
    // No newline follows the last row, which makes 20 * 20 + 19 = 419 characters.
    if (row + 1 < tarnex::kBoardSize) text += '\n';
  }
  return text;
}

}  // namespace tarnex_python
