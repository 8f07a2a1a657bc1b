/*
 * Picks a cell straight from the position, either by a uniform draw or by trying placements one
 * turn deep. The greedy player gathers the turn's placements, keeps those of the largest piece,
 * lays each on a copy of the board and compares the frontiers. Nothing is remembered between
 * picks: a placement begun earlier in the turn continues only through what the game still lists.
 * States that should not occur throw InternalError.
 */
#include "runner/src/search_free_players.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "tarnex/src/internal_error.hpp"
#include "tarnex/src/pieces.hpp"

namespace runner {

std::optional<SearchFree> search_free_from_name(std::string_view name) {
  if (name == "random") return SearchFree::Random;
  if (name == "greedy") return SearchFree::Greedy;
  return std::nullopt;
}

namespace {

std::uint32_t random_pick(const tarnex::Game& game, self_play::Rng& rng) {
  const std::vector<std::uint64_t> tiles = game.legal_tiles();
  if (tiles.empty()) throw tarnex::InternalError("random player: no legal cell");
  return static_cast<std::uint32_t>(tiles[rng.below(static_cast<std::uint32_t>(tiles.size()))]);
}

struct Choice {
  std::array<std::uint32_t, tarnex::kMaxPieceSquares> cells{};
  std::uint32_t count = 0;
};

std::uint32_t greedy_pick(const tarnex::Game& game, self_play::Rng& rng) {
  const auto player = game.current_player();
  if (!player) throw tarnex::InternalError("greedy player: the game is over");
  const unsigned p = static_cast<unsigned>(*player);
  const tarnex::Board& board = game.board();
  const std::vector<std::uint8_t> held = board.get_pieces(p);
  const auto& pieces = tarnex::catalogue();

  // The turn's candidates, each once (a placement is listed under every cell it covers).
  std::vector<tarnex::Placement> candidates;
  for (const auto& [cell, placements] : game.tile_moves())
    candidates.insert(candidates.end(), placements.begin(), placements.end());
  // std::unique drops only adjacent duplicates, hence the sort. A placement left in several times
  // would enter the tie list several times and be drawn more often.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) throw tarnex::InternalError("greedy player: no candidate placement");

  std::uint32_t largest = 0;
  // piece_index counts within the pieces the player holds, so it goes through held before the
  // catalogue is asked.
  for (const tarnex::Placement& c : candidates) largest = std::max(largest, pieces.at(held.at(c.piece_index)).size);

  // key: (own frontier after, minus the opponents' frontiers after); larger is better.
  using Key = std::tuple<int, int>;
  std::optional<Key> best_key;
  std::vector<Choice> best;
  for (const tarnex::Placement& c : candidates) {
    const tarnex::Piece& piece = pieces.at(held.at(c.piece_index));
    if (piece.size != largest) continue;
    Choice choice;
    // A fresh copy per candidate keeps one trial placement from affecting the next.
    tarnex::Board after = board;
    for (std::uint64_t square : piece.variants.at(c.variant_index).squares) {
      const auto cell = static_cast<std::uint32_t>(c.offset + square);
      choice.cells[choice.count++] = cell;
      after.place_tile(cell, p);
    }
    int others = 0;
    for (unsigned q = 0; q < tarnex::kPlayerCount; ++q)
      if (q != p) others += after.corners(q).size();
    // Negated so that fewer opposing corners compare as larger: with 12 own corners, totals of 20
    // and 25 give (12, -20) > (12, -25).
    const Key key{after.corners(p).size(), -others};
    if (!best_key || key > *best_key) {
      best_key = key;
      best.clear();
    }
    // Also takes in the candidate that has just set a new best, so best is never empty after the
    // loop.
    if (key == *best_key) best.push_back(choice);
  }
  const Choice& chosen = best[rng.below(static_cast<std::uint32_t>(best.size()))];
  // Its first cell that may still be picked (the cells picked before are not legal any more).
  const std::vector<std::uint64_t> tiles = game.legal_tiles();
  // The binary search relies on legal_tiles() being in ascending order.
  for (std::uint32_t i = 0; i < chosen.count; ++i)
    if (std::binary_search(tiles.begin(), tiles.end(), std::uint64_t{chosen.cells[i]})) return chosen.cells[i];
  throw tarnex::InternalError("greedy player: the chosen placement has no legal cell left");
}

}  // namespace

std::uint32_t search_free_pick(SearchFree kind, const tarnex::Game& game, self_play::Rng& rng) {
  switch (kind) {
    case SearchFree::Random:
      return random_pick(game, rng);
    case SearchFree::Greedy:
      return greedy_pick(game, rng);
  }
  throw tarnex::InternalError("unknown search-free player");
}

}  // namespace runner
