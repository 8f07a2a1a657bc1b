#pragma once
// The players without a search that can take a seat of a native game: they
// pick the next cell straight from the position, with the game thread's
// random generator.
//
//  * Random: a uniformly random cell among the legal ones.
//  * Greedy: a cell of the best candidate placement of the turn: the largest
//    piece; among those, the placement that leaves the player's own frontier
//    (Board::corners) largest; then the one that leaves the opponents'
//    frontiers smallest in total; remaining ties uniformly at random. Asked
//    pick by pick, it always chooses among the candidates that cover the cells
//    already picked this turn, so a turn lays one best placement.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnex/src/game.hpp"
#include "self_play/src/simulation/rng.hpp"

namespace runner {

enum class SearchFree : std::uint8_t { Random, Greedy };

// "random" / "greedy"; absent for any other name.
std::optional<SearchFree> search_free_from_name(std::string_view name);

// The cell the player picks next. Precondition: the game is not over.
std::uint32_t search_free_pick(SearchFree kind, const tarnex::Game& game, self_play::Rng& rng);

}  // namespace runner
