/*
 * Brute-force search whose loops over piece position, variant and anchor all run upwards, so the
 * result comes out sorted with no sorting step.
 */
#include "tarnex/src/reference_placements.hpp"

#include "tarnex/src/internal_error.hpp"

namespace tarnex {

std::vector<Placement> reference_placements(const Board& board, std::uint64_t player) {
  const std::vector<std::uint8_t> pieces = board.get_pieces(player);  // throws for player > 3
  const auto p = static_cast<unsigned>(player);
  const auto& table = variant_table();
  std::vector<Placement> out;
  for (std::size_t position = 0; position < pieces.size(); ++position) {
    const int id = pieces[position];
    for (int v = variant_base(id); v < variant_base(id + 1); ++v) {
      const VariantInfo& info = table[v];
      for (unsigned o = 0; o < kCellCount; ++o) {
        if (!board.can_place(p, o, info)) continue;
        bool touches = false;
        // A placement that fits must also cover at least one cell of the player's corners set;
        // once one is found, the || skips the remaining lookups.
        for (int k = 0; k < info.square_count; ++k) touches = touches || board.corners(p).contains(o + info.squares[k]);
        if (touches) out.push_back(Placement{position, info.variant_index, o});
      }
    }
  }
  return out;
}

}  // namespace tarnex
