// Piece, PieceVariant and pieces(): the immutable catalogue as read-only
// Python objects, and the grid transforms.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "tarnex/python/binding.hpp"
#include "tarnex/src/pieces.hpp"

namespace tarnex_python {

namespace {

// Rows are gathered in lists because the tuples can't grow, then frozen at both levels, so a
// caller can't change what a property returned. Row lengths are kept as they are, and a grid
// without rows gives an empty tuple.
GridTuple grid_tuple(const tarnex::Grid& grid) {
  nb::list rows;
  for (const auto& row : grid) {
    nb::list entries;
    for (bool e : row) entries.append(e);
    rows.append(nb::tuple(entries));
  }
  return nb::tuple(rows);
}

// One line per grid for the repr methods: rows from the top, separated by slashes. The rows {true,
// false} and {true, true} give "X./XX"; the test on r keeps a slash from leading the text.
std::string grid_text(const tarnex::Grid& grid) {
  std::string text;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    if (r) text += '/';
    for (bool e : grid[r]) text += e ? 'X' : '.';
  }
  return text;
}

}  // namespace

// PieceVariant is registered before Piece so that the signature of Piece.variants can show the
// Python type name. Piece gets no __init__, so Python code can't construct one and has to go
// through pieces().
void bind_pieces(nb::module_& m) {
  using tarnex::Piece;
  using tarnex::PieceVariant;

  nb::class_<PieceVariant>(
      m, "PieceVariant",
      "One orientation of a piece, laid out with the board's row stride of 20.\n\n"
      "Anchored at cell a (the cell under the top-left entry of its grid) it covers\n"
      "the cells a + s for s in `squares`, provided it does not cross the board's\n"
      "right edge or bottom.")
      .def(
          "__init__",
          [](PieceVariant* self, const tarnex::Grid& shape) {
            // nanobind hands over allocated but unconstructed memory, hence the placement new.
            // PieceVariant::make runs first, so when it throws, no object has been constructed
            // there.
            new (self) PieceVariant(PieceVariant::make(shape));
          },
          nb::arg("shape"),
          "Builds the variant of a grid (rows of booleans, row 0 at the top).\n"
          "Raises InternalError for a grid without rows.")
      .def_prop_ro(
          "squares",
          [](const PieceVariant& v) -> IntTuple {
            nb::list out;
            for (auto s : v.squares) out.append(s);
            return nb::tuple(out);
          },
          "Ascending indices i with mask[i] true: the cell offsets of the squares.")
      .def_prop_ro(
          "mask",
          [](const PieceVariant& v) -> BoolTuple {
            nb::list out;
            // The bool loop variable makes the entries True and False in Python, whatever element
            // type the mask iterates over.
            for (bool e : v.mask) out.append(e);
            return nb::tuple(out);
          },
          "The grid in stride-20 layout: each row, then (20 - width) False entries\n"
          "between rows; length (rows - 1) * 20 + width.")
      .def_prop_ro("width", [](const PieceVariant& v) { return v.width; },
                   "Number of columns of the grid.")
      .def_prop_ro("shape", [](const PieceVariant& v) { return grid_tuple(v.shape); },
                   "This orientation's grid, rows of booleans, row 0 at the top.")
      .def("__repr__", [](const PieceVariant& v) {
        return "PieceVariant(" + grid_text(v.shape) + ")";
      });

  nb::class_<Piece>(m, "Piece",
                    "A piece of the catalogue with its distinct orientations.\n\n"
                    "Catalogue pieces are shared, immutable objects: get them from pieces().")
      .def_prop_ro("id", [](const Piece& p) { return p.id; }, "Catalogue number, 0..20.")
      .def_prop_ro("size", [](const Piece& p) { return p.size; },
                   "Number of squares, 1..5.")
      .def_prop_ro("shape", [](const Piece& p) { return grid_tuple(p.shape); },
                   "The catalogue grid, rows of booleans, row 0 at the top.")
      .def_prop_ro(
          "variants",
          [](nb::handle self) -> nb::typed<nb::tuple, PieceVariant, nb::ellipsis> {
            // The getter takes the Python handle instead of a const Piece& because the cast below
            // needs the owning object as its parent.
            const Piece& p = nb::cast<const Piece&>(self);
            nb::list out;
            for (const auto& v : p.variants) {
              // The wrapper points at the variant inside the Piece without copying it.
              // reference_internal ties its lifetime to self, so a variant kept by the caller
              // keeps its Piece object alive as well.
              out.append(nb::cast(&v, nb::rv_policy::reference_internal, self));
            }
            return nb::tuple(out);
          },
          "The distinct orientations in variant-index order: quarter turns\n"
          "clockwise r0..r3, then the mirror image's f0..f3, first occurrence kept.")
      .def_static(
          "rotate", [](const tarnex::Grid& shape) { return grid_tuple(Piece::rotate(shape)); },
          nb::arg("shape"),
          "The grid turned a quarter clockwise. Raises InternalError for a grid\n"
          "without rows or with a row shorter than row 0.")
      .def_static(
          "flip", [](const tarnex::Grid& shape) { return grid_tuple(Piece::flip(shape)); },
          nb::arg("shape"),
          "The grid mirrored left to right.")
      .def("__repr__", [](const Piece& p) {
        return "Piece(id=" + std::to_string(p.id) + ", size=" + std::to_string(p.size) +
               ", shape=" + grid_text(p.shape) + ", variants=" +
               std::to_string(p.variants.size()) + ")";
      });

  m.def(
      "pieces",
      []() -> nb::typed<nb::list, Piece> {
        nb::list out;
        // With the reference policy Python neither copies nor frees the piece, so the catalogue
        // must outlive every wrapper. The list itself is new on each call, and changing it leaves
        // the catalogue alone.
        for (const auto& p : tarnex::catalogue()) out.append(nb::cast(&p, nb::rv_policy::reference));
        return out;
      },
      "The catalogue: the 21 pieces in id order (shared, immutable objects).");
}

}  // namespace tarnex_python
