/*
 * Keeps three views of one position in step: a state byte per cell, the blocked cells of each
 * player as a set, and each player's frontier of diagonal contacts. place_tile updates them
 * incrementally around one cell, while from_occupants derives them from the occupants alone;
 * consistency_error compares the two results. Remaining pieces are bit masks, so a piece's list
 * position is its rank among the set bits. Changes to the contact rules have to be made in both
 * place_tile and from_occupants.
 */
#include "tarnex/src/board.hpp"

#include <bit>

#include "tarnex/src/internal_error.hpp"

namespace tarnex {
namespace {

constexpr std::uint32_t kAllPieces = (std::uint32_t{1} << kPieceCount) - 1;

std::string player_error(std::uint64_t player) {
  return "index out of range: player " + std::to_string(player);
}

}  // namespace

Board::Board() {
  for (int p = 0; p < kPlayerCount; ++p) {
    remaining_[p] = kAllPieces;
    // A player with no cell on the board has no diagonal contact yet, so the home corner seeds the
    // frontier.
    corners_[p].insert(kHomeCorner[p]);
  }
}

void Board::place_tile(std::uint64_t cell, std::uint64_t player) {
  if (cell >= kCellCount) throw InternalError("index out of range: cell " + std::to_string(cell));
  // The low nibble holds player + 1, leaving 0 for empty, and the high nibble blocks the cell for
  // all four players: player 2 writes 0xF3.
  cells_[cell] = static_cast<std::uint8_t>((player + 1) | 0xF0);
  if (player >= kPlayerCount) throw InternalError(player_error(player));
  const auto c = static_cast<unsigned>(cell);
  const auto p = static_cast<unsigned>(player);
  const auto bit = static_cast<std::uint8_t>(16u << p);
  // Mirrors the 0xF0 just written: an occupied cell is blocked for everyone and is on nobody's
  // frontier.
  for (int q = 0; q < kPlayerCount; ++q) {
    corners_[q].erase(c);
    blocked_[q].insert(c);
  }
  const unsigned column = c % kBoardSize;
  // Edge neighbours become closed to the same player. The OR keeps the occupant and the other
  // players' bits, and the erase is needed because edge contact overrides an earlier diagonal one.
  auto block = [&](unsigned n) {
    cells_[n] |= bit;
    blocked_[p].insert(n);
    corners_[p].erase(n);
  };
  // The column tests stop a step from wrapping into another row: cell 20 minus 1 would be 19, the
  // far end of the row above.
  if (column != 0) block(c - 1);
  if (column != kBoardSize - 1) block(c + 1);
  if (c >= kBoardSize) block(c - kBoardSize);
  if (c < kCellCount - kBoardSize) block(c + kBoardSize);
  // A diagonal cell joins the frontier unless it is blocked for the player, which covers both
  // occupied cells and those beside the player's own.
  auto touch = [&](unsigned d) {
    if ((cells_[d] & bit) == 0) corners_[p].insert(d);
  };
  const bool left_edge = column == 0;
  const bool right_edge = column == kBoardSize - 1;
  // The range and edge tests work together. Cell 19 passes c >= 19 and cell 380 passes c + 19 <
  // 400, yet both steps would stay in the same row; the edge flags reject them.
  if (c + 21 < kCellCount && !right_edge) touch(c + 21);
  if (c >= 21 && !left_edge) touch(c - 21);
  if (c >= 19 && !right_edge) touch(c - 19);
  if (c + 19 < kCellCount && !left_edge) touch(c + 19);
}

std::array<std::int32_t, kPlayerCount> Board::get_scores(
    const std::array<std::uint32_t, kPlayerCount>& last_piece_size) const {
  std::array<std::int32_t, kPlayerCount> count{};
  for (std::uint8_t byte : cells_) {
    const unsigned occupant = byte & 0x0F;
    // The nibble can hold up to 15, so it is checked before it indexes the four counters.
    if (occupant > kPlayerCount) {
      throw InternalError("index out of range: occupant " + std::to_string(occupant));
    }
    if (occupant != 0) ++count[occupant - 1];
  }
  std::array<std::int32_t, kPlayerCount> scores{};
  for (int p = 0; p < kPlayerCount; ++p) {
    scores[p] = count[p] - kSquaresPerPlayer;
    // Once no piece is left, a fixed amount replaces kSquaresPerPlayer: 69 if the last piece had
    // one square, otherwise 74, a difference of five points.
    if (remaining_[p] == 0) scores[p] = count[p] - (last_piece_size[p] == 1 ? 69 : 74);
  }
  return scores;
}

bool Board::can_place(unsigned player, std::uint64_t anchor, const VariantInfo& variant) const {
  // Testing the anchor first keeps the sum below from overflowing for a huge anchor.
  if (anchor >= kCellCount || anchor + variant.mask_length > kCellCount) return false;
  // Column plus width must stay within the row: column 19 with width 2 gives 21 and fails.
  if (anchor % kBoardSize + variant.width > kBoardSize) return false;
  const auto bit = static_cast<std::uint8_t>(16u << player);
  for (int k = 0; k < variant.square_count; ++k) {
    if (cells_[anchor + variant.squares[k]] & bit) return false;
  }
  return true;
}

std::vector<std::uint8_t> Board::get_pieces(std::uint64_t player) const {
  if (player >= kPlayerCount) throw InternalError(player_error(player));
  std::vector<std::uint8_t> ids;
  // m &= m - 1 clears the lowest set bit, so the ids come out ascending: 0b10110 gives 1, 2, 4.
  for (std::uint32_t m = remaining_[player]; m != 0; m &= m - 1) {
    ids.push_back(static_cast<std::uint8_t>(std::countr_zero(m)));
  }
  return ids;
}

int Board::piece_count(unsigned player) const { return std::popcount(remaining_[player]); }

void Board::remove_piece(std::uint64_t player, std::uint64_t index) {
  if (player >= kPlayerCount) throw InternalError(player_error(player));
  std::uint32_t m = remaining_[player];
  if (index >= static_cast<std::uint64_t>(std::popcount(m))) {
    throw InternalError("index out of range: piece position " + std::to_string(index) +
                        " of a list of " + std::to_string(std::popcount(m)));
  }
  // Clears the bits of the pieces before the position; the lowest bit left is the one to remove.
  // With mask 0b10110 and index 1, m becomes 0b10100, bit 2 is isolated, and 0b10010 remains.
  for (std::uint64_t i = 0; i < index; ++i) m &= m - 1;
  remaining_[player] &= ~(m & (~m + 1));
}

Board Board::from_occupants(const std::array<std::uint8_t, kCellCount>& occupants,
                            const std::array<std::uint32_t, kPlayerCount>& remaining) {
  Board b;
  for (int p = 0; p < kPlayerCount; ++p) {
    if (remaining[p] & ~kAllPieces) throw InternalError("remaining-piece mask wider than the catalogue");
    b.remaining_[p] = remaining[p];
    // Drops the home corner the constructor inserted; the cell loop adds it back only if it is
    // unblocked.
    b.corners_[p].clear();
  }
  // Outside the board the owner is 0, which matches no q from 1 to 4, so border cells need no
  // special case.
  auto owner = [&](int row, int col) -> int {
    if (row < 0 || row >= kBoardSize || col < 0 || col >= kBoardSize) return 0;
    return occupants[row * kBoardSize + col];
  };
  for (int c = 0; c < kCellCount; ++c) {
    if (occupants[c] > kPlayerCount) {
      throw InternalError("index out of range: occupant " + std::to_string(occupants[c]));
    }
    const int row = c / kBoardSize, col = c % kBoardSize;
    std::uint8_t byte = 0;
    if (occupants[c] != 0) {
      byte = static_cast<std::uint8_t>(occupants[c] | 0xF0);
    } else {
      for (int q = 1; q <= kPlayerCount; ++q) {
        if (owner(row, col - 1) == q || owner(row, col + 1) == q || owner(row - 1, col) == q ||
            owner(row + 1, col) == q) {
          byte |= static_cast<std::uint8_t>(16u << (q - 1));
        }
      }
    }
    b.cells_[c] = byte;
    for (int p = 0; p < kPlayerCount; ++p) {
      if (byte & (16u << p)) {
        b.blocked_[p].insert(c);
        continue;
      }
      const int q = p + 1;
      const bool diagonal = owner(row - 1, col - 1) == q || owner(row - 1, col + 1) == q ||
                            owner(row + 1, col - 1) == q || owner(row + 1, col + 1) == q;
      if (diagonal || static_cast<unsigned>(c) == kHomeCorner[p]) b.corners_[p].insert(c);
    }
  }
  return b;
}

std::string Board::consistency_error() const {
  std::array<std::uint8_t, kCellCount> occupants{};
  for (int c = 0; c < kCellCount; ++c) {
    occupants[c] = cells_[c] & 0x0F;
    // Checked before the rebuild, because from_occupants would throw on such a value instead of
    // letting this method return a description.
    if (occupants[c] > kPlayerCount) return "cell " + std::to_string(c) + " has occupant nibble above 4";
    if (occupants[c] != 0 && (cells_[c] & 0xF0) != 0xF0) {
      return "occupied cell " + std::to_string(c) + " lacks a blocked bit";
    }
  }
  const Board expected = from_occupants(occupants, remaining_);
  for (int c = 0; c < kCellCount; ++c) {
    if (cells_[c] != expected.cells_[c]) {
      return "cell " + std::to_string(c) + " byte " + std::to_string(cells_[c]) + ", expected " +
             std::to_string(expected.cells_[c]);
    }
  }
  for (int p = 0; p < kPlayerCount; ++p) {
    if (blocked_[p] != expected.blocked_[p]) {
      return "blocked set of player " + std::to_string(p) + " disagrees with the cell bytes";
    }
    if (corners_[p] != expected.corners_[p]) {
      return "frontier of player " + std::to_string(p) + " disagrees with the occupants";
    }
  }
  return {};
}

}  // namespace tarnex
