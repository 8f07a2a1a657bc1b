#pragma once
// Bit-parallel legal placement generation (engine-internal).
//
// A placement is handled here in a compact 16-bit code: the global variant id
// (index in variant_table(), 0..90) in the high 7 bits and the anchor cell
// (0..399) in the low 9 bits. For every variant the squares are precomputed as
// a bit mask over mask offsets 0..84, so "covers cell c" is one subtraction
// and one bit test, and the set of legal anchors of a variant on a board is a
// few AND/OR operations over 400-bit sets.
#include <cstdint>
#include <vector>

#include "tarnex/src/board.hpp"
#include "tarnex/src/cell_set.hpp"

namespace tarnex {

using PlacementCode = std::uint16_t;

constexpr PlacementCode encode_placement(unsigned variant_id, unsigned offset) {
  return static_cast<PlacementCode>(variant_id << 9 | offset);
}
constexpr unsigned code_variant(PlacementCode code) { return code >> 9; }
constexpr unsigned code_offset(PlacementCode code) { return code & 511u; }

// Placements covering one fixed cell are told apart by (variant, square laid
// on the cell), so there are at most as many as the catalogue's variant
// squares: the capacity of a turn's candidate list after its first pick.
inline constexpr int kMaxPlacementsPerCell = kVariantSquareCount;

// The squares of a variant as bits over mask offsets: bit k of (lo, hi).
struct VariantBits {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};
// Precondition: variant_id < 91.
const VariantBits& variant_bits(unsigned variant_id);

// True when the placement covers the cell. Precondition: cell < 400.
inline bool covers(PlacementCode code, unsigned cell) {
  const unsigned d = cell - code_offset(code);  // wraps to a large value below the anchor
  if (d >= 128) return false;
  const VariantBits& b = variant_bits(code_variant(code));
  return ((d < 64 ? b.lo >> d : b.hi >> (d - 64)) & 1) != 0;
}

// The cells covered by any of the placements.
CellSet covered_cells(const PlacementCode* codes, int count);

// The cells covered by the player's legal placements (the keys of the full
// candidate index); empty when the player cannot place anything.
// Precondition: player <= 3.
CellSet legal_cell_union(const Board& board, unsigned player);

// True when the player has a legal placement (legal_cell_union is not
// empty), found without building the union. Precondition: player <= 3.
bool has_legal_placement(const Board& board, unsigned player);

// Every legal placement of the player, ordered by variant id, then anchor
// (that is, by piece position, variant index, offset). Precondition: player <= 3.
void generate_placements(const Board& board, unsigned player, std::vector<PlacementCode>& out);

// The legal placements of the player that cover `cell`, written to `out`
// (room for kMaxPlacementsPerCell); returns their number.
// Precondition: player <= 3, cell < 400.
int placements_covering(const Board& board, unsigned player, unsigned cell, PlacementCode* out);

}  // namespace tarnex
