/*
 * Turns the text grids into pieces and flattens their orientations into one indexed table.
 * Piece::make parses a grid, turns and mirrors it, and lets PieceVariant::make lay each result out
 * as a mask. build_tables runs this for every id and numbers the variants consecutively. The
 * accessors at the end all read one shared table set, built by whichever of them is called first.
 */
#include "tarnex/src/pieces.hpp"

#include <string>
#include <string_view>

#include "tarnex/src/internal_error.hpp"

namespace tarnex {
namespace {

// Row stride of a variant mask: the board width.
constexpr std::size_t kMaskStride = 20;

// The catalogue grids, rows top to bottom separated by '/', X = square.
constexpr std::array<std::string_view, kPieceCount> kCatalogueRows{
    "X",           "XX",          "XX/.X",       "XXX",          "XXXX",
    "XX/X./X.",    "XXX/.X.",     "XX/XX",       "XX./.XX",      "XXXXX",
    "XXXX/X...",   "XXX./..XX",   "XXX/XX.",     "XXX/X../X..",  "XX./.XX/..X",
    "XX./.X./.XX", "XXX/X.X",     "XXXX/.X..",   ".X./XXX/.X.",  ".X./XXX/X..",
    "XXX/.X./.X.",
};

// Any character other than X and '/' becomes an empty square: "XX/.X" gives {1,1},{0,1}.
Grid parse_grid(std::string_view rows) {
  Grid grid(1);
  for (char ch : rows) {
    if (ch == '/') {
      grid.emplace_back();
    } else {
      grid.back().push_back(ch == 'X');
    }
  }
  return grid;
}

struct Tables {
  std::array<Piece, kPieceCount> pieces;
  // Zeroed, so entries of `squares` past square_count read as offset 0, a real square; loops must
  // stop at square_count.
  std::array<VariantInfo, kVariantCount> variants{};
  std::array<int, kPieceCount + 1> base{};
};

Tables build_tables() {
  Tables t;
  int next = 0;
  for (int id = 0; id < kPieceCount; ++id) {
    t.pieces[id] = Piece::make(static_cast<std::uint8_t>(id));
    t.base[id] = next;
    const Piece& piece = t.pieces[id];
    for (std::size_t v = 0; v < piece.variants.size(); ++v) {
      const PieceVariant& pv = piece.variants[v];
      // Tested before the writes below, which would otherwise run past `variants` or `squares`.
      if (next >= kVariantCount || pv.squares.size() > kMaxPieceSquares) {
        throw InternalError("piece catalogue does not match its fixed dimensions");
      }
      VariantInfo& info = t.variants[next++];
      info.piece_id = static_cast<std::uint8_t>(id);
      info.variant_index = static_cast<std::uint8_t>(v);
      info.width = static_cast<std::uint8_t>(pv.width);
      info.mask_length = static_cast<std::uint8_t>(pv.mask.size());
      info.square_count = static_cast<std::uint8_t>(pv.squares.size());
      for (std::size_t k = 0; k < pv.squares.size(); ++k) {
        info.squares[k] = static_cast<std::uint8_t>(pv.squares[k]);
      }
    }
  }
  // The end entry lets base[id]..base[id + 1] bound the last piece too. The first bases are 0, 1,
  // 3, as "X" has one variant and "XX" two.
  t.base[kPieceCount] = next;
  if (next != kVariantCount) throw InternalError("piece catalogue does not hold 91 variants");
  return t;
}

// Built once even with concurrent first callers; if the build throws, the next call tries again.
const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace

PieceVariant PieceVariant::make(Grid shape) {
  if (shape.empty()) throw InternalError("index out of range: a piece grid needs at least one row");
  PieceVariant v;
  for (std::size_t r = 0; r < shape.size(); ++r) {
    const auto& row = shape[r];
    v.mask.insert(v.mask.end(), row.begin(), row.end());
    // The last row stays unpadded, which gives the mask its short length. "XX/.X" becomes 2
    // squares, 18 blanks, 2 more entries: length 22, squares 0, 1, 21.
    if (r + 1 < shape.size() && row.size() < kMaskStride) {
      v.mask.insert(v.mask.end(), kMaskStride - row.size(), false);
    }
  }
  for (std::size_t i = 0; i < v.mask.size(); ++i) {
    if (v.mask[i]) v.squares.push_back(i);
  }
  // Read before the move below empties `shape`.
  v.width = shape[0].size();
  v.shape = std::move(shape);
  return v;
}

Grid Piece::rotate(Grid shape) {
  if (shape.empty()) throw InternalError("index out of range: rotating a grid without rows");
  const std::size_t h = shape.size();
  const std::size_t w = shape[0].size();
  for (const auto& row : shape) {
    if (row.size() < w) throw InternalError("index out of range: rotating a grid with a short row");
  }
  // Each column, read bottom to top, becomes a row: "XX/.X" turns into ".X/XX".
  Grid out(w, std::vector<bool>(h));
  for (std::size_t i = 0; i < w; ++i) {
    for (std::size_t j = 0; j < h; ++j) out[i][j] = shape[h - 1 - j][i];
  }
  return out;
}

Grid Piece::flip(Grid shape) {
  for (auto& row : shape) {
    const std::size_t n = row.size();
    for (std::size_t k = 0; k < n / 2; ++k) {
      // A bool copy; `auto` would hold a vector<bool> proxy that changes with the next assignment.
      const bool a = row[k];
      row[k] = row[n - 1 - k];
      row[n - 1 - k] = a;
    }
  }
  return shape;
}

Piece Piece::make(std::uint8_t id) {
  if (id >= kPieceCount) throw InternalError("index out of range: piece id " + std::to_string(id));
  Piece piece;
  piece.shape = parse_grid(kCatalogueRows[id]);
  piece.id = id;
  for (const auto& row : piece.shape) {
    for (bool b : row) piece.size += b ? 1 : 0;
  }
  auto add_turns = [&piece](Grid grid) {
    for (int turn = 0; turn < 4; ++turn) {
      PieceVariant candidate = PieceVariant::make(grid);
      bool seen = false;
      // Catalogue grids are far narrower than the stride, so equal masks mean equal grids. "XX/XX"
      // keeps one of its eight candidates.
      for (const auto& kept : piece.variants) seen = seen || kept.mask == candidate.mask;
      if (!seen) piece.variants.push_back(std::move(candidate));
      grid = Piece::rotate(std::move(grid));
    }
  };
  // This order fixes every variant_index, and through it the variant's place in the flat table.
  add_turns(piece.shape);
  add_turns(Piece::flip(piece.shape));
  return piece;
}

const std::array<Piece, kPieceCount>& catalogue() { return tables().pieces; }

const std::array<VariantInfo, kVariantCount>& variant_table() { return tables().variants; }

int variant_base(int piece_id) {
  // kPieceCount itself is accepted, so callers can ask for id + 1 as an end bound.
  if (piece_id < 0 || piece_id > kPieceCount) {
    throw InternalError("index out of range: piece id " + std::to_string(piece_id));
  }
  return tables().base[piece_id];
}

}  // namespace tarnex
