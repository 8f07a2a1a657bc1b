// The players without a search: random picks only legal cells, greedy lays a
// best placement by its rule (largest piece, then the largest own frontier,
// then the smallest opponents' frontiers) over whole turns, and the game loop
// plays seats with a chooser without ever asking their (absent) network.
#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>
#include <vector>

#include "self_play/src/simulation/game_loop.hpp"
#include "tarnex/src/pieces.hpp"
#include "runner/src/search_free_players.hpp"

namespace {

// Games are played through the engine with fixed seeds and each pick is judged from outside the
// chooser. Random cells are looked up in the legal list, greedy turns are compared with keys that
// keyed_candidates works out on its own, and the game loop's record is matched with what the
// choosers returned. Failures are counted here without stopping the run, and main makes the count
// the exit code.
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL %s\n", what);
    ++failures;
  }
}

using Key = std::tuple<std::uint32_t, int, int>;

// The greedy rule's key of every candidate placement at a turn start, computed
// from the candidate list directly.
std::vector<std::pair<Key, std::set<std::uint32_t>>> keyed_candidates(const tarnex::Game& game) {
  // The player is dereferenced unchecked, so the game must not be over; the caller's loop
  // condition ensures that.
  const unsigned p = static_cast<unsigned>(*game.current_player());
  const tarnex::Board& board = game.board();
  const auto held = board.get_pieces(p);
  // A placement listed under several cells is kept once, so each is tried a single time.
  std::set<tarnex::Placement> unique;
  for (const auto& [cell, placements] : game.tile_moves()) unique.insert(placements.begin(), placements.end());
  std::vector<std::pair<Key, std::set<std::uint32_t>>> out;
  for (const tarnex::Placement& c : unique) {
    // piece_index counts within the pieces the player still holds; held turns it into the
    // catalogue's index.
    const tarnex::Piece& piece = tarnex::catalogue()[held[c.piece_index]];
    // A fresh copy for each candidate, so that one placement's squares do not change the corners
    // counted for the next.
    tarnex::Board after = board;
    std::set<std::uint32_t> cells;
    for (auto square : piece.variants[c.variant_index].squares) {
      cells.insert(static_cast<std::uint32_t>(c.offset + square));
      after.place_tile(c.offset + square, p);
    }
    int others = 0;
    for (unsigned q = 0; q < 4; ++q)
      if (q != p) others += after.corners(q).size();
    // The opponents' count is negated so that a greater tuple is better in every part: (5, 8, -12)
    // beats (5, 8, -15).
    out.push_back({Key{piece.size, after.corners(p).size(), -others}, cells});
  }
  return out;
}

void random_picks_legal_cells_and_finishes_games() {
  self_play::Rng rng(3);
  for (int g = 0; g < 20; ++g) {
    tarnex::Game game;
    std::size_t picks = 0;
    // The cap on picks turns a game that never ends into a failed check below instead of a hang.
    while (!game.over() && picks < 1000) {
      const auto tiles = game.legal_tiles();
      const std::uint32_t cell = runner::search_free_pick(runner::SearchFree::Random, game, rng);
      // binary_search relies on legal_tiles being in ascending order.
      check(std::binary_search(tiles.begin(), tiles.end(), std::uint64_t{cell}), "random: a legal cell");
      game.apply(cell);
      ++picks;
    }
    check(game.over(), "random: the game ends");
  }
}

void greedy_lays_a_best_placement_every_turn() {
  self_play::Rng rng(11);
  int turns = 0;
  for (int g = 0; g < 6; ++g) {
    tarnex::Game game;
    while (!game.over()) {
      const unsigned p = static_cast<unsigned>(*game.current_player());
      // Must be taken before the turn's first pick, since the keys describe the board as the turn
      // starts.
      const auto keyed = keyed_candidates(game);
      // The empty key is (0, 0, 0). A piece size above 0 already beats it, so the negative third
      // part does no harm.
      Key best{};
      for (const auto& [key, cells] : keyed) best = std::max(best, key);
      const std::size_t history_before = game.history().size();
      const std::size_t pieces_before = game.board().get_pieces(p).size();
      // A turn lays one cell per pick, and the loop takes it as finished when p's count of held
      // pieces drops. p stays the player who began the turn, even once the move has passed on. The
      // game may end with that last cell, hence the first condition.
      while (!game.over() && game.board().get_pieces(p).size() == pieces_before) {
        const auto tiles = game.legal_tiles();
        const std::uint32_t cell = runner::search_free_pick(runner::SearchFree::Greedy, game, rng);
        check(std::binary_search(tiles.begin(), tiles.end(), std::uint64_t{cell}), "greedy: a legal cell");
        game.apply(cell);
      }
      // The turn's cells are the history entries added since it began: with 12 before and 17
      // after, entries 12 to 16. As a set they compare equal whatever order they were laid in.
      std::set<std::uint32_t> laid;
      for (std::size_t m = history_before; m < game.history().size(); ++m)
        laid.insert(static_cast<std::uint32_t>(game.history()[m].cell));
      bool found = false;
      // Several placements may share the best key, and any of them is accepted.
      for (const auto& [key, cells] : keyed) found = found || (cells == laid && key == best);
      check(found, "greedy: the turn laid a placement with the best key");
      ++turns;
    }
  }
  // Keeps the test from passing on games that end after hardly any turns.
  check(turns > 100, "greedy: whole games were played");
}

void the_game_loop_plays_seats_with_a_chooser() {
  self_play::Config config;
  config.sims_per_move = 4;
  self_play::SeatNetworks seats{nullptr, nullptr, nullptr, nullptr};
  self_play::GameOptions options;
  self_play::Rng rng(5);
  options.rng = &rng;
  std::size_t chosen = 0;
  for (std::size_t seat = 0; seat < 4; ++seat)
    options.choosers[seat] = [&chosen, seat](const tarnex::Game& game, self_play::Rng& r) {
      ++chosen;
      // Seats 1 and 3 play greedy, 0 and 2 random, so both kinds meet in one game and draw on the
      // same generator.
      return runner::search_free_pick(seat % 2 ? runner::SearchFree::Greedy : runner::SearchFree::Random, game, r);
    };
  const auto result = self_play::play_game(config, seats, options);
  const auto* record = std::get_if<self_play::TrainingRecord>(&result);
  check(record != nullptr, "chooser game: a record");
  // Without a record the checks below would dereference null.
  if (!record) return;
  check(record->history.size() == chosen && chosen > 0, "chooser game: every move came from a chooser");
  bool one_hot = true;
  for (std::size_t m = 0; m < record->history.size(); ++m)
    one_hot = one_hot && record->policies[m].size() == 1 && record->policies[m][0].cell == record->history[m].cell &&
              record->policies[m][0].fraction == 1.0f;
  check(one_hot, "chooser game: each policy entry is the move itself");
  float total = 0.0f;
  for (float v : record->payoff) total += v;
  check(total > 0.999f && total < 1.001f, "chooser game: the payoff sums to 1");
}

}  // namespace

int main() {
  random_picks_legal_cells_and_finishes_games();
  greedy_lays_a_best_placement_every_turn();
  the_game_loop_plays_seats_with_a_chooser();
  if (failures == 0) std::printf("search_free_players: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
