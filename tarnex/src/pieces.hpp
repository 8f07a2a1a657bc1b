#pragma once
// The fixed catalogue of 21 pieces, their rotate/flip transforms and the
// distinct orientations (variants) of each piece, laid out with the board's
// row stride of 20 so that a placement is tested by one linear mask scan.
//
// Two views of the same data:
//  * Piece / PieceVariant: the descriptive records (grids, masks, squares),
//    built by Piece::make, used by tests and the Python module.
//  * VariantInfo: a flat, immutable table of all 91 variants used by the hot
//    paths (fit test, placement generation). Built once per process.
#include <array>
#include <cstdint>
#include <vector>

namespace tarnex {

inline constexpr int kPieceCount = 21;
inline constexpr int kVariantCount = 91;
inline constexpr int kSquaresPerPlayer = 89;
inline constexpr int kMaxPieceSquares = 5;
// Squares summed over all 91 variants: the number of (variant, square) pairs.
inline constexpr int kVariantSquareCount = 414;

// Row 0 is the top row, entry 0 of a row its leftmost column.
using Grid = std::vector<std::vector<bool>>;

struct PieceVariant {
  std::vector<std::uint64_t> squares;  // ascending indices i with mask[i] true
  std::vector<bool> mask;              // stride-20 layout, length (rows-1)*20 + width
  Grid shape;                          // this orientation's own grid
  std::uint64_t width = 0;             // columns of the grid

  // Builds the variant of a grid. Throws InternalError for a grid without rows.
  static PieceVariant make(Grid shape);
};

struct Piece {
  Grid shape;                          // the catalogue grid
  std::vector<PieceVariant> variants;  // distinct orientations, r0..r3 then f0..f3, first occurrence kept
  std::uint64_t id = 0;                // 0..20
  std::uint32_t size = 0;              // squares of the piece, 1..5

  // Builds catalogue piece `id`. Precondition: id <= 20 (InternalError otherwise).
  static Piece make(std::uint8_t id);
  // Quarter turn clockwise. Throws InternalError for an empty grid or a row shorter than row 0.
  static Grid rotate(Grid shape);
  // Mirror left to right; any grid, the empty one included.
  static Grid flip(Grid shape);
};

// One orientation of one piece in the flat table.
struct VariantInfo {
  std::uint8_t piece_id;        // catalogue id 0..20
  std::uint8_t variant_index;   // position in that piece's `variants`
  std::uint8_t width;           // grid columns
  std::uint8_t mask_length;     // (rows-1)*20 + width
  std::uint8_t square_count;    // = piece size
  std::array<std::uint8_t, kMaxPieceSquares> squares;  // ascending mask offsets of the squares
};

// The 21 pieces in id order (built once, immutable).
const std::array<Piece, kPieceCount>& catalogue();
// All 91 variants, piece by piece in id order, each piece's variants in variant order.
const std::array<VariantInfo, kVariantCount>& variant_table();
// Index in variant_table() of variant 0 of piece `id`; variant_base(21) == 91.
int variant_base(int piece_id);

}  // namespace tarnex
