#pragma once
// The position independent of whose turn it is: one state byte per cell
// (occupant nibble + per-player blocked bits), each player's frontier of
// corner-contact cells, and each player's remaining pieces. Everything is a
// small fixed-size value, so copying a board is a flat copy.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnex/src/cell_set.hpp"
#include "tarnex/src/pieces.hpp"

namespace tarnex {

inline constexpr int kPlayerCount = 4;
inline constexpr std::array<unsigned, kPlayerCount> kHomeCorner{0, 19, 399, 380};

class Board {
 public:
  // The initial board: all cells empty, every player holding pieces 0..20,
  // each frontier holding only the player's home corner.
  Board();

  // Occupies one cell for a player and updates blocked bits and frontiers.
  // No legality check. Throws InternalError for cell > 399 (nothing changed)
  // or player > 3 (after the cell byte has been written).
  void place_tile(std::uint64_t cell, std::uint64_t player);

  // Four scores in player order from the cells and remaining pieces.
  // Throws InternalError on an occupant nibble above 4.
  std::array<std::int32_t, kPlayerCount> get_scores(
      const std::array<std::uint32_t, kPlayerCount>& last_piece_size) const;

  // Fit test: the variant anchored at `anchor` lies inside the board without
  // wrapping and covers no cell blocked for `player`. Precondition: player <= 3.
  bool can_place(unsigned player, std::uint64_t anchor, const VariantInfo& variant) const;

  // The remaining piece ids of a player, in list order (always ascending id).
  // Throws InternalError for player > 3.
  std::vector<std::uint8_t> get_pieces(std::uint64_t player) const;
  // Bit i set when the player still holds piece id i. Precondition: player <= 3.
  std::uint32_t remaining(unsigned player) const { return remaining_[player]; }
  // Number of remaining pieces. Precondition: player <= 3.
  int piece_count(unsigned player) const;
  // Removes the piece at list position `index`; later pieces move down one.
  // Throws InternalError for player > 3 or index >= piece_count(player).
  void remove_piece(std::uint64_t player, std::uint64_t index);

  const std::array<std::uint8_t, kCellCount>& cells() const { return cells_; }
  // The player's frontier set. Precondition: player <= 3.
  const CellSet& corners(unsigned player) const { return corners_[player]; }
  // The cells the player may not cover (blocked bit set), as a set.
  // Precondition: player <= 3.
  const CellSet& blocked(unsigned player) const { return blocked_[player]; }

  // A board with the given occupants (0 = empty, else player + 1) and
  // remaining-piece masks, every derived bit and frontier computed from
  // scratch. Throws InternalError for an occupant above 4 or a mask wider
  // than 21 pieces.
  static Board from_occupants(const std::array<std::uint8_t, kCellCount>& occupants,
                              const std::array<std::uint32_t, kPlayerCount>& remaining);

  // Recomputes blocked bits and frontiers from the occupants; returns an
  // empty string when they agree with the incremental state, else a description.
  std::string consistency_error() const;

 private:
  std::array<std::uint8_t, kCellCount> cells_{};
  std::array<CellSet, kPlayerCount> corners_{};
  std::array<std::uint32_t, kPlayerCount> remaining_{};
  // Mirror of the blocked bits of cells_, one set per player, for bit-parallel
  // placement generation.
  std::array<CellSet, kPlayerCount> blocked_{};
};

}  // namespace tarnex
