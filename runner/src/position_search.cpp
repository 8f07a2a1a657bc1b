/*
 * Rebuilds a position by replaying its picks from a new game, then picks a cell for the player to
 * move, either with one full search or with a search-free player. Both entry points go through
 * open_position, so a finished game is refused before any generator or search is set up. Nothing
 * is kept between calls.
 */
#include "runner/src/position_search.hpp"

#include <stdexcept>
#include <string>

#include "self_play/src/simulation/node.hpp"
#include "self_play/src/simulation/search.hpp"

namespace runner {

// An empty pieces means that no pick names a piece; otherwise there is one entry per pick, and
// kNoPiece leaves that pick's piece unset. The returned game may be over.
tarnex::Game replay_cells(std::span<const std::uint32_t> cells, PickPieces pieces) {
  if (!pieces.empty() && pieces.size() != cells.size())
    throw std::invalid_argument(std::to_string(pieces.size()) + " piece entries for " + std::to_string(cells.size()) +
                                " picks");
  tarnex::Game game;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::optional<std::uint64_t> piece;
    if (!pieces.empty() && pieces[i] != kNoPiece) {
      const auto player = game.current_player();
      // The order matters: the sign is tested before the cast to unsigned below, and player before
      // it is dereferenced. With a piece_count of 3, entries 0 to 2 pass.
      if (pieces[i] < 0 || !player || pieces[i] >= game.board().piece_count(static_cast<unsigned>(*player)))
        throw std::invalid_argument("pick " + std::to_string(i) + " names piece position " +
                                    std::to_string(pieces[i]) + ", which the mover does not have");
      piece = static_cast<std::uint64_t>(pieces[i]);
    }
    if (game.apply(cells[i], piece) != tarnex::ApplyStatus::Ok)
      throw std::invalid_argument("pick " + std::to_string(i) + " (cell " + std::to_string(cells[i]) +
                                  ") is not legal there");
  }
  return game;
}

namespace {

tarnex::Game open_position(std::span<const std::uint32_t> cells, PickPieces pieces) {
  tarnex::Game game = replay_cells(cells, pieces);
  if (game.over()) throw std::invalid_argument("the game is over: nobody is to move");
  return game;
}

}  // namespace

PositionSearch search_position(std::span<const std::uint32_t> cells, const self_play::Config& config,
                               self_play::Network& network, bool noise, std::optional<std::uint64_t> seed,
                               PickPieces pieces) {
  const tarnex::Game game = open_position(cells, pieces);
  // A copy, so that switching the noise off leaves the caller's config untouched.
  self_play::Config search = config;
  if (!noise) search.exploration_fraction = 0.0f;
  // The search and choose_move draw from this one generator in turn, so a seeded result depends on
  // that order.
  self_play::Rng rng = seed ? self_play::Rng(*seed) : self_play::Rng();
  self_play::RootEvaluation evaluation;
  const self_play::SearchContext base{.rng = rng, .root_evaluation = &evaluation};
  // A full search; without noise a Gumbel root draws none either.
  self_play::SearchContext context = self_play::move_context(base, config, cells.size() + 1, true);
  if (!noise && config.root == self_play::RootRule::gumbel) context.root_noise = false;
  std::uint32_t chosen = 0;
  // The search writes through this pointer, so chosen has to outlive run_search; its value is used
  // only under the Gumbel rule.
  context.chosen = &chosen;
  self_play::Node root;
  if (auto error = self_play::run_search(game, search, network, root, context))
    throw std::runtime_error("the network failed on this position: " + error->debug_text());
  PositionSearch out;
  out.root = self_play::root_search(root, evaluation);
  // Move numbers start at 1: with no picks yet, this is move 1, the same number move_context was
  // given.
  out.cell = config.root == self_play::RootRule::gumbel
                 ? chosen
                 : self_play::choose_move(root, cells.size() + 1, config.sample_moves, rng);
  return out;
}

// Needs no network or config; the generator is handed to the player for whatever it draws.
std::uint32_t search_free_cell(SearchFree kind, std::span<const std::uint32_t> cells,
                               std::optional<std::uint64_t> seed, PickPieces pieces) {
  const tarnex::Game game = open_position(cells, pieces);
  self_play::Rng rng = seed ? self_play::Rng(*seed) : self_play::Rng();
  return search_free_pick(kind, game, rng);
}

}  // namespace runner
