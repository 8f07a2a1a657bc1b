#pragma once
// One move from any position: the tree search of the self-play games run once
// for the player to move (its root statistics and the cell it would play), or
// the pick of a player without a search. For a person's game against the
// computer, analysis of a position and hints: the position is given by the
// cells picked from the start, in order, and for a pick that ended its turn
// with a named piece (a whole piece laid that also begins a bigger one still
// held) that piece's position in the mover's remaining pieces.
#include <cstdint>
#include <optional>
#include <span>

#include "runner/src/search_free_players.hpp"
#include "self_play/src/simulation/config.hpp"
#include "self_play/src/simulation/game_loop.hpp"
#include "self_play/src/simulation/network.hpp"
#include "tarnex/src/game.hpp"

namespace runner {

// The pieces of the picks: empty, or one entry per cell, kNoPiece where the
// turn goes on as the engine decides.
inline constexpr std::int32_t kNoPiece = -1;
using PickPieces = std::span<const std::int32_t>;

// The game after `cells` were picked from the start (each with its entry of
// `pieces`, when given); std::invalid_argument naming the first cell that is
// not legal where it stands, or a piece position the mover does not have.
tarnex::Game replay_cells(std::span<const std::uint32_t> cells, PickPieces pieces = {});

struct PositionSearch {
  // The root: the network's value for the player to move, visits, children
  // (cell, prior before noise, visits, mean value for the mover).
  self_play::RootSearch root;
  // The cell the game loop would play here after `moves_played` moves.
  std::uint32_t cell = 0;
};

// Searches the position after `cells` as a self-play game's move `moves_played`
// (which decides whether the move is sampled, see self_play::choose_move).
// `noise`: the root's noise as in self-play (Dirichlet noise on a PUCT root's
// priors; a Gumbel root's Gumbel noise while the move is in the sampling
// phase); without it the root keeps the network's priors and a Gumbel root
// draws no noise (for analysis). Throws std::invalid_argument
// for a position that is over or not reachable, std::runtime_error when the
// root evaluation fails, and what the search throws otherwise.
PositionSearch search_position(std::span<const std::uint32_t> cells, const self_play::Config& config,
                               self_play::Network& network, bool noise, std::optional<std::uint64_t> seed,
                               PickPieces pieces = {});

// The next cell of a player without a search after `cells`; std::invalid_argument
// for a position that is over or not reachable.
std::uint32_t search_free_cell(SearchFree kind, std::span<const std::uint32_t> cells,
                               std::optional<std::uint64_t> seed, PickPieces pieces = {});

}  // namespace runner
