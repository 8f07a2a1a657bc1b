/*
 * Plays the game from a map that links each legal cell to the placements still covering it. A pick
 * keeps just the placements that contain the picked cell, and a turn ends when no further cell is
 * left to fill. The map is then rebuilt for the next player who can place something, and players
 * without a placement drop out. The game is over once no players remain.
 */
#pragma once
// The benchmark's baseline: the game written the straightforward way, with
// the candidate index as an ordered map from cell to a sorted list of
// placements, narrowed by set intersection, and the placements of each turn
// found by the plain all-anchors generator. Same rules, same results.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include "tarnex/src/board.hpp"
#include "tarnex/src/game.hpp"
#include "tarnex/src/reference_placements.hpp"

namespace engine_bench {

// Lists each placement under every cell it covers. Placements are appended in generator order, and
// apply's set intersection relies on that order being sorted.
inline tarnex::TileMoves naive_tile_moves(const tarnex::Board& board, std::uint64_t player) {
  tarnex::TileMoves moves;
  const std::vector<std::uint8_t> ids = board.get_pieces(player);
  for (const tarnex::Placement& pl : tarnex::reference_placements(board, player)) {
    const int v = tarnex::variant_base(ids[pl.piece_index]) + static_cast<int>(pl.variant_index);
    const tarnex::VariantInfo& info = tarnex::variant_table()[v];
    for (int k = 0; k < info.square_count; ++k) moves[pl.offset + info.squares[k]].push_back(pl);
  }
  return moves;
}

struct NaiveGame {
  tarnex::Board board;
  std::vector<tarnex::Move> history;
  std::vector<std::uint64_t> players{0, 1, 2, 3};
  // Built from board, which must stay declared above it because members are initialised in
  // declaration order.
  tarnex::TileMoves tile_moves = naive_tile_moves(board, 0);
  std::uint64_t current_index = 0;
  std::array<std::uint32_t, tarnex::kPlayerCount> last_piece_size{};

  bool over() const { return current_index >= players.size(); }

  tarnex::ApplyStatus apply(std::uint64_t cell) {
    if (over()) return tarnex::ApplyStatus::NoCurrentPlayer;
    const std::uint64_t player = players[current_index];
    auto entry = tile_moves.find(cell);
    if (entry == tile_moves.end()) return tarnex::ApplyStatus::InvalidMove;
    board.place_tile(cell, player);
    history.push_back({static_cast<std::int32_t>(player), static_cast<std::int32_t>(cell)});
    // Moved out before the entry is erased, since the list is needed for narrowing and for finding
    // the finished piece.
    const std::vector<tarnex::Placement> picked = std::move(entry->second);
    tile_moves.erase(entry);
    for (auto it = tile_moves.begin(); it != tile_moves.end();) {
      std::vector<tarnex::Placement> both;
      std::set_intersection(it->second.begin(), it->second.end(), picked.begin(), picked.end(),
                            std::back_inserter(both));
      if (both.empty()) {
        it = tile_moves.erase(it);
      } else {
        it->second = std::move(both);
        ++it;
      }
    }
    // Cells left in the map mean the piece is unfinished and the same player picks again.
    if (!tile_moves.empty()) return tarnex::ApplyStatus::Ok;
    const std::uint64_t position = picked.front().piece_index;
    // Read before remove_piece, because position indexes the list of pieces that still includes
    // this one.
    last_piece_size[player] = tarnex::catalogue()[board.get_pieces(player)[position]].size;
    board.remove_piece(player, position);
    advance_player();
    return tarnex::ApplyStatus::Ok;
  }

  void advance_player() {
    current_index = (current_index + 1) % players.size();
    for (;;) {
      tile_moves = naive_tile_moves(board, players[current_index]);
      if (!tile_moves.empty()) return;
      // Erasing moves the next player into current_index, so the index is not advanced, just
      // wrapped. With players {0, 1, 3} and index 2, erasing 3 leaves {0, 1} and 2 % 2 = 0. An
      // empty list makes over() true.
      players.erase(players.begin() + static_cast<std::ptrdiff_t>(current_index));
      if (players.empty()) return;
      current_index %= players.size();
    }
  }

  std::vector<std::uint64_t> legal_tiles() const {
    std::vector<std::uint64_t> cells;
    for (const auto& [cell, list] : tile_moves) cells.push_back(cell);
    return cells;
  }
};

}  // namespace engine_bench
