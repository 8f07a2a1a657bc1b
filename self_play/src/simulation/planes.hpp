#pragma once
// The network input of a position: five planes of 400 floats, each 0.0 or
// 1.0. Planes 0..3 show covered cells seen from the player to move p
// (a cell of player a goes to plane (a + 1 - p) mod 4, so p's own cells are
// plane 1); plane 4 marks the cells p may pick now.
#include <array>

#include "tarnex/src/game.hpp"

namespace self_play {

inline constexpr int kPlaneCount = 5;
using Plane = std::array<float, tarnex::kCellCount>;
using Planes = std::array<Plane, kPlaneCount>;

// Precondition: the game has a player to move; throws tarnex::InternalError
// "No current player" otherwise.
Planes get_representation(const tarnex::Game& game);

}  // namespace self_play
