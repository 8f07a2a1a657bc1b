#pragma once
// A deliberately plain placement generator that applies the legality rule
// literally: every remaining piece, every variant, every anchor cell of the
// board, the byte-wise fit test and a frontier lookup per covered cell. It is
// the from-scratch oracle of the consistency checks and the baseline of the
// benchmark; the game itself uses the bit-parallel generator.
#include <cstdint>
#include <vector>

#include "tarnex/src/board.hpp"
#include "tarnex/src/game.hpp"

namespace tarnex {

// Every legal placement of the player, sorted. Throws InternalError for player > 3.
std::vector<Placement> reference_placements(const Board& board, std::uint64_t player);

}  // namespace tarnex
