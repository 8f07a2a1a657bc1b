/*
 * Plays the game one cell at a time by keeping the placements that still cover every cell picked
 * this turn. The first pick fills that list from the board and later picks filter it; legal_ is
 * the union of their cells minus those picked. When no cell is left, or the caller names a piece,
 * apply removes the piece and advance_player finds the next player able to move. Placement codes
 * become list positions through the remaining mask, so they must be converted before the piece is
 * removed. consistency_error rebuilds the turn from the history to check all this.
 */
#include "tarnex/src/game.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tarnex/src/internal_error.hpp"
#include "tarnex/src/placement_gen.hpp"
#include "tarnex/src/reference_placements.hpp"

namespace tarnex {
namespace {

// The header declares candidates_ with plain 16-bit integers, while the generator functions work
// on PlacementCode, so the two must stay the same size.
static_assert(sizeof(PlacementCode) == sizeof(std::uint16_t), "candidates are stored as 16-bit codes");

// Catalogue id of the piece at list position `index` of a remaining mask.
// Precondition: index < popcount(remaining).
int piece_at(std::uint32_t remaining, std::uint64_t index) {
  // Each step clears the lowest set bit, so the next one is the wanted id: 0b1101 with index 2
  // leaves 0b1000, piece 3.
  for (std::uint64_t i = 0; i < index; ++i) remaining &= remaining - 1;
  return std::countr_zero(remaining);
}

Placement to_placement(PlacementCode code, std::uint32_t remaining) {
  const VariantInfo& info = variant_table()[code_variant(code)];
  // The list position is the number of held pieces with a smaller id. For piece 3 in mask 0b1101,
  // below is 0b0101 and the position is 2.
  const std::uint32_t below = remaining & ((std::uint32_t{1} << info.piece_id) - 1);
  return Placement{static_cast<std::uint64_t>(std::popcount(below)), info.variant_index, code_offset(code)};
}

// The index of a list of placements over the cells in `keys`.
TileMoves index_by_cell(const PlacementCode* codes, int count, std::uint32_t remaining, const CellSet& keys) {
  TileMoves moves;
  for (int i = 0; i < count; ++i) {
    const Placement placement = to_placement(codes[i], remaining);
    const VariantInfo& info = variant_table()[code_variant(codes[i])];
    for (int k = 0; k < info.square_count; ++k) {
      const unsigned cell = code_offset(codes[i]) + info.squares[k];
      if (keys.contains(cell)) moves[cell].push_back(placement);
    }
  }
  // Callers compare and expose these lists in Placement order: piece position, then variant, then
  // anchor.
  for (auto& [cell, list] : moves) std::sort(list.begin(), list.end());
  return moves;
}

}  // namespace

TileMoves get_tile_moves(const Board& board, std::uint64_t player) {
  if (player >= kPlayerCount) throw InternalError("index out of range: player " + std::to_string(player));
  const auto p = static_cast<unsigned>(player);
  std::vector<PlacementCode> codes;
  generate_placements(board, p, codes);
  CellSet all;
  // Also sets the 48 spare bits above cell 399, so this set serves for contains() alone; its
  // size() would be 448.
  all.words().fill(~std::uint64_t{0});
  return index_by_cell(codes.data(), static_cast<int>(codes.size()), board.remaining(p), all);
}

const char* apply_message(ApplyStatus status) {
  switch (status) {
    case ApplyStatus::Ok:
      return nullptr;
    case ApplyStatus::NoCurrentPlayer:
      return "No current player";
    case ApplyStatus::InvalidMove:
      return "Invalid move";
  }
  return nullptr;
}

// legal_known_ starts out true, so legal_ has to be filled here for player 0.
Game::Game() { legal_ = legal_cell_union(board_, 0); }

// Leaves candidates_ and history_ uninitialised and then copies just their used parts: ten picks
// cost 80 bytes of history instead of 3200. A new field must be added both here and in operator=.
Game::Game(const Game& other)
    : board_(other.board_),
      last_piece_size_(other.last_piece_size_),
      legal_(other.legal_),
      legal_known_(other.legal_known_),
      picked_(other.picked_),
      players_(other.players_),
      player_count_(other.player_count_),
      current_index_(other.current_index_),
      picks_in_turn_(other.picks_in_turn_),
      candidate_count_(other.candidate_count_),
      history_size_(other.history_size_) {
  std::memcpy(candidates_.data(), other.candidates_.data(), sizeof(candidates_[0]) * candidate_count_);
  std::memcpy(history_.data(), other.history_.data(), sizeof(history_[0]) * history_size_);
}

Game& Game::operator=(const Game& other) {
  // Besides saving work, this keeps memcpy from being called with overlapping ranges, which is
  // undefined.
  if (this != &other) {
    board_ = other.board_;
    last_piece_size_ = other.last_piece_size_;
    legal_ = other.legal_;
    legal_known_ = other.legal_known_;
    picked_ = other.picked_;
    players_ = other.players_;
    player_count_ = other.player_count_;
    current_index_ = other.current_index_;
    picks_in_turn_ = other.picks_in_turn_;
    candidate_count_ = other.candidate_count_;
    history_size_ = other.history_size_;
    std::memcpy(candidates_.data(), other.candidates_.data(), sizeof(candidates_[0]) * candidate_count_);
    std::memcpy(history_.data(), other.history_.data(), sizeof(history_[0]) * history_size_);
  }
  return *this;
}

std::optional<std::uint64_t> Game::current_player() const {
  // advance_player keeps the index below the count while anyone is left; with no players, 0 >= 0
  // marks the end of the game.
  if (current_index_ >= player_count_) return std::nullopt;
  return players_[current_index_];
}

bool Game::over() const { return current_index_ >= player_count_; }

std::vector<std::uint64_t> Game::players() const { return {players_.begin(), players_.begin() + player_count_}; }

CellSet Game::legal_cells() const {
  // Must come before the cache: a last turn ended by naming a piece can leave cells in legal_.
  if (over()) return CellSet{};
  if (!legal_known_) {
    legal_ = legal_cell_union(board_, players_[current_index_]);
    legal_known_ = true;
  }
  return legal_;
}

std::vector<std::uint64_t> Game::legal_tiles() const { return legal_cells().to_vector(); }

ApplyStatus Game::apply(std::uint64_t cell, std::optional<std::uint64_t> piece) {
  if (over()) return ApplyStatus::NoCurrentPlayer;
  if (cell >= kCellCount) throw InternalError("index out of range: cell " + std::to_string(cell));
  const auto c = static_cast<unsigned>(cell);
  const unsigned player = players_[current_index_];
  // A cell is legal when a candidate placement covers it. At the first pick
  // of the turn the candidates covering it are found on the board as it
  // stood at the start of the turn (into the spare room of the list, which
  // an illegal cell leaves unused); later picks narrow the turn's list.
  int covering = 0;
  if (picks_in_turn_ == 0) {
    if (legal_known_ && !legal_.contains(c)) return ApplyStatus::InvalidMove;
    // Writes into candidates_ while candidate_count_ is still 0, so returning InvalidMove
    // afterwards leaves the game's state as it was.
    covering = placements_covering(board_, player, c, candidates_.data());
    if (covering == 0) {
      if (legal_known_) throw InternalError("a legal cell has no candidate placement");
      return ApplyStatus::InvalidMove;
    }
  } else if (!legal_.contains(c)) {
    return ApplyStatus::InvalidMove;
  }
  // Checked before anything is changed, so a position beyond the list throws with the game intact.
  if (piece && *piece >= static_cast<std::uint64_t>(board_.piece_count(player))) {
    throw InternalError("index out of range: piece position " + std::to_string(*piece) + " of a list of " +
                        std::to_string(board_.piece_count(player)));
  }

  if (picks_in_turn_ == 0) {
    candidate_count_ = static_cast<std::uint16_t>(covering);
  } else {
    // Filters in place without a branch: every code is written at kept, which advances only if the
    // code covers c. If the second of three codes fails, the third overwrites it. kept never
    // passes i, so no unread code is lost.
    int kept = 0;
    for (int i = 0; i < candidate_count_; ++i) {
      const PlacementCode code = candidates_[i];
      candidates_[kept] = code;
      kept += covers(code, c) ? 1 : 0;
    }
    candidate_count_ = static_cast<std::uint16_t>(kept);
  }
  if (candidate_count_ == 0) throw InternalError("a legal cell has no candidate placement");

  // Has to follow the candidate search: placing the cell blocks it and its edge neighbours for
  // this player, and the board would then refuse the very placements being built.
  board_.place_tile(c, player);
  history_[history_size_++] = Move{static_cast<std::int32_t>(player), static_cast<std::int32_t>(c)};
  picked_.insert(c);
  ++picks_in_turn_;
  legal_ = covered_cells(candidates_.data(), candidate_count_);
  legal_.subtract(picked_);
  legal_known_ = true;
  // The turn stays open while some candidate has an unpicked cell. If a one-square piece and
  // larger ones all cover the first pick, the turn goes on unless the caller names a piece to stop
  // there.
  if (!piece && !legal_.empty()) return ApplyStatus::Ok;

  // End of the turn: the piece leaves the player's list.
  const std::uint64_t position =
      piece ? *piece : to_placement(candidates_[0], board_.remaining(player)).piece_index;
  // Position and size are read before remove_piece, which shifts the later list positions. Without
  // a named piece the first candidate will do: with no cell left to pick, every candidate covers
  // exactly the picked cells.
  last_piece_size_[player] = catalogue()[piece_at(board_.remaining(player), position)].size;
  board_.remove_piece(player, position);
  picked_.clear();
  picks_in_turn_ = 0;
  candidate_count_ = 0;
  advance_player();
  return ApplyStatus::Ok;
}

std::optional<std::uint64_t> Game::advance_player() {
  if (player_count_ == 0) throw InternalError("advance_player with no player left");
  // Steps past the player who just moved; a lone player gets the turn again.
  current_index_ = static_cast<std::uint8_t>((current_index_ + 1) % player_count_);
  for (;;) {
    const unsigned player = players_[current_index_];
    if (has_legal_placement(board_, player)) {
      // The new player's legal cells are left for legal_cells() to work out on demand.
      legal_known_ = false;
      return player;
    }
    // Closing the gap moves the next player into the current slot, so the index stays put and the
    // loop tests that player. Dropping player 3 from {0, 2, 3} at index 2 leaves {0, 2}, and the
    // modulo wraps to 0. Nothing puts a dropped player back.
    for (int i = current_index_; i + 1 < player_count_; ++i) players_[i] = players_[i + 1];
    --player_count_;
    // Returns before the modulo, which would otherwise divide by zero.
    if (player_count_ == 0) return std::nullopt;
    current_index_ = static_cast<std::uint8_t>(current_index_ % player_count_);
  }
}

std::array<std::int32_t, kPlayerCount> Game::get_score() const { return board_.get_scores(last_piece_size_); }

std::array<float, kPlayerCount> Game::get_payoff() const {
  const auto scores = get_score();
  // Starts from a real score and not from 0, since scores can be negative. A higher score resets
  // the winners and an equal one joins them: 5, 7, 7, 1 pays 0, 0.5, 0.5, 0.
  std::int32_t best = scores[0];
  std::array<bool, kPlayerCount> winner{};
  int winners = 0;
  for (int i = 0; i < kPlayerCount; ++i) {
    if (scores[i] == best) {
      winner[i] = true;
      ++winners;
    } else if (scores[i] > best) {
      winner = {};
      winner[i] = true;
      winners = 1;
      best = scores[i];
    }
  }
  std::array<float, kPlayerCount> payoff{};
  for (int i = 0; i < kPlayerCount; ++i) payoff[i] = winner[i] ? 1.0f / static_cast<float>(winners) : 0.0f;
  return payoff;
}

// The span points into this game's own array, so it must not outlive the game; its length is fixed
// when it is made.
std::span<const Move> Game::history() const { return {history_.data(), history_size_}; }

TileMoves Game::tile_moves() const {
  if (over()) return {};
  const unsigned player = players_[current_index_];
  // Before the first pick the board itself is the start of the turn. Later it holds the picks,
  // which block their own placements, so the stored list is used.
  if (picks_in_turn_ == 0) return get_tile_moves(board_, player);
  return index_by_cell(candidates_.data(), candidate_count_, board_.remaining(player), legal_);
}

std::string Game::consistency_error() const {
  if (std::string e = board_.consistency_error(); !e.empty()) return "board: " + e;
  if (player_count_ > kPlayerCount) return "more than four players";
  for (int i = 0; i < player_count_; ++i) {
    if (players_[i] >= kPlayerCount) return "player number above 3 in the turn order";
    if (i > 0 && players_[i] <= players_[i - 1]) return "turn order is not ascending player numbers";
  }
  // History agrees with the occupants.
  int occupied = 0;
  for (std::uint8_t byte : board_.cells()) occupied += (byte & 0x0F) != 0 ? 1 : 0;
  // Equal counts, together with the distinct and matching entries checked below, prove that the
  // history names exactly the occupied cells.
  if (occupied != history_size_) return "history length differs from the occupied cells";
  CellSet seen;
  for (int i = 0; i < history_size_; ++i) {
    const Move m = history_[i];
    if (m.cell < 0 || m.cell >= kCellCount || (board_.cells()[m.cell] & 0x0F) != m.player + 1 ||
        seen.contains(static_cast<unsigned>(m.cell))) {
      return "history entry " + std::to_string(i) + " disagrees with the board";
    }
    seen.insert(static_cast<unsigned>(m.cell));
  }
  // Keeps the start index of the loop over this turn's picks from going negative.
  if (picks_in_turn_ > history_size_) return "more picks in this turn than in the history";

  // A player who left the turn order has no legal placement.
  for (unsigned p = 0; p < kPlayerCount; ++p) {
    bool listed = false;
    for (int i = 0; i < player_count_; ++i) listed = listed || players_[i] == p;
    if (!listed && !reference_placements(board_, p).empty()) {
      return "dropped player " + std::to_string(p) + " has a legal placement";
    }
  }

  if (over()) {
    if (player_count_ != 0) return "current index beyond the players";
    if (picks_in_turn_ != 0 || candidate_count_ != 0) return "finished game has a turn in progress";
    return {};
  }

  // The board as it stood at the start of the turn, and its placements.
  const unsigned player = players_[current_index_];
  std::array<std::uint8_t, kCellCount> occupants{};
  for (int c = 0; c < kCellCount; ++c) occupants[c] = board_.cells()[c] & 0x0F;
  CellSet picked;
  for (int i = history_size_ - picks_in_turn_; i < history_size_; ++i) {
    if (history_[i].player != static_cast<std::int32_t>(player)) return "a pick of this turn by another player";
    // Takes this turn's picks off again. The remaining masks need no such undo, because a piece
    // leaves its mask only when the turn ends.
    occupants[history_[i].cell] = 0;
    picked.insert(static_cast<unsigned>(history_[i].cell));
  }
  if (picked != picked_) return "picked cells of the turn disagree with the history";
  std::array<std::uint32_t, kPlayerCount> remaining{};
  for (int p = 0; p < kPlayerCount; ++p) remaining[p] = board_.remaining(p);
  const Board start = Board::from_occupants(occupants, remaining);
  const std::vector<Placement> all = reference_placements(start, player);

  std::vector<Placement> expected;
  CellSet expected_cells;
  const std::vector<std::uint8_t> ids = start.get_pieces(player);
  for (const Placement& pl : all) {
    const VariantInfo& info = variant_table()[variant_base(ids[pl.piece_index]) + static_cast<int>(pl.variant_index)];
    CellSet cells;
    for (int k = 0; k < info.square_count; ++k) cells.insert(static_cast<unsigned>(pl.offset + info.squares[k]));
    // What is left after the subtraction are picks this placement doesn't cover; any such cell
    // rules it out as a candidate.
    CellSet missing = picked;
    missing.subtract(cells);
    if (!missing.empty()) continue;
    expected.push_back(pl);
    expected_cells |= cells;
  }
  expected_cells.subtract(picked);
  if (expected.empty()) return "the player to move has no candidate placement";
  if (expected_cells != legal_cells()) return "legal cells differ from the recomputed candidate index";
  if (picks_in_turn_ > 0) {
    std::vector<Placement> have;
    for (int i = 0; i < candidate_count_; ++i) have.push_back(to_placement(candidates_[i], board_.remaining(player)));
    std::sort(have.begin(), have.end());
    // Only the stored list is sorted here, so the comparison relies on reference_placements
    // returning its results in Placement order.
    if (have != expected) return "candidate placements differ from the recomputed ones";
  }
  return {};
}

}  // namespace tarnex
