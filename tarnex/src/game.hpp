#pragma once
// Legal placement generation and the game: cell-by-cell picks that narrow
// the candidate placements of the player to move, turn passing, dropping of
// players without a legal placement, scores and payoff.
//
// A Game is a plain value; copying it copies everything in depth. The search
// copies it once per simulation, so it is kept small and flat. Like a
// standard container, one Game may be read from several threads only while
// none uses it otherwise: legal_cells() may fill a cache of its own.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnex/src/board.hpp"
#include "tarnex/src/cell_set.hpp"

namespace tarnex {

// A placement as the rules name it: piece position in the player's remaining
// list, variant index within that piece, anchor cell of the variant's grid.
struct Placement {
  std::uint64_t piece_index = 0;
  std::uint64_t variant_index = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
  friend auto operator<=>(const Placement&, const Placement&) = default;
};

// Index from a cell to the placements covering it; each vector is sorted and
// holds each placement once. An empty map: no legal placement.
using TileMoves = std::map<std::uint64_t, std::vector<Placement>>;

// Every legal placement of the player's remaining pieces, indexed by cell.
// Throws InternalError for player > 3.
TileMoves get_tile_moves(const Board& board, std::uint64_t player);

struct Move {
  std::int32_t player;
  std::int32_t cell;
  friend bool operator==(const Move&, const Move&) = default;
};

enum class ApplyStatus : std::uint8_t { Ok, NoCurrentPlayer, InvalidMove };
// "No current player" / "Invalid move"; nullptr for Ok.
const char* apply_message(ApplyStatus status);

class Game {
 public:
  // The start position: empty board, players 0..3, player 0 to move.
  Game();
  static Game reset() { return Game(); }
  // Copies are deep and flat; only the used parts of the lists are copied.
  Game(const Game& other);
  Game& operator=(const Game& other);

  // The player to move, absent once the game is over.
  std::optional<std::uint64_t> current_player() const;
  // True when no player is left.
  bool over() const;
  // Players still in the game, in turn order.
  std::vector<std::uint64_t> players() const;

  // The cells the player to move may pick next (the keys of the candidate
  // index); empty when the game is over.
  CellSet legal_cells() const;
  // legal_cells() as an ascending list.
  std::vector<std::uint64_t> legal_tiles() const;
  // Cells picked so far in the current turn; 0 at a turn start.
  int picks_in_turn() const { return picks_in_turn_; }
  // The cells picked so far in the current turn (those of the piece in progress).
  const CellSet& picked() const { return picked_; }

  // Picks one cell for the player to move. With `piece` given, the turn ends
  // after this pick with the piece at that list position.
  // Returns NoCurrentPlayer on a finished game and InvalidMove for a cell
  // that is not legal now; in both cases the game is unchanged.
  // Throws InternalError for cell >= 400 or a piece position beyond the list.
  ApplyStatus apply(std::uint64_t cell, std::optional<std::uint64_t> piece = std::nullopt);

  std::array<std::int32_t, kPlayerCount> get_score() const;
  // 1.0 shared equally among the best scores, 0.0 for the others.
  std::array<float, kPlayerCount> get_payoff() const;

  // One (player, cell) pair per successful pick, in order.
  std::span<const Move> history() const;
  const Board& board() const { return board_; }
  const std::array<std::uint32_t, kPlayerCount>& last_piece_size() const { return last_piece_size_; }

  // The current (narrowed) candidate index as a sorted map, for tests and Python.
  TileMoves tile_moves() const;

  // Empty when the board is consistent and the candidate index equals the
  // placements of get_tile_moves narrowed by the picks of this turn.
  std::string consistency_error() const;

 private:
  // Hands the turn to the next player with a legal placement, dropping every
  // player found without one; absent when none is left.
  // Throws InternalError when no player is left to start from.
  std::optional<std::uint64_t> advance_player();

  Board board_;
  std::array<std::uint32_t, kPlayerCount> last_piece_size_{};
  // Keys of the current candidate index: the cells that may be picked next.
  // At a turn start they are worked out only when asked for (legal_known_
  // false until then): the first pick of a turn finds its candidates without
  // them, so a position that is only passed through never pays for them.
  mutable CellSet legal_;
  mutable bool legal_known_ = true;
  // Cells picked so far in this turn.
  CellSet picked_;
  std::array<std::uint8_t, kPlayerCount> players_{0, 1, 2, 3};
  std::uint8_t player_count_ = kPlayerCount;
  std::uint8_t current_index_ = 0;
  std::uint8_t picks_in_turn_ = 0;
  std::uint16_t candidate_count_ = 0;
  std::uint16_t history_size_ = 0;
  // The turn's candidates (every legal placement covering all cells picked in
  // this turn), in compact form (see placement_gen.hpp). Filled at the first
  // pick of a turn; before it, the candidates are all legal placements of the
  // player to move and only their cells (legal_) are kept. Only the first
  // candidate_count_ entries are meaningful (and copied).
  std::array<std::uint16_t, kVariantSquareCount> candidates_;
  // Every pick occupies an empty cell, so 400 entries always suffice; only the
  // first history_size_ entries are meaningful (and copied).
  std::array<Move, kCellCount> history_;
};

}  // namespace tarnex
