#include "self_play/src/simulation/planes.hpp"

#include <array>
#include <string>

#include "tarnex/src/internal_error.hpp"

namespace self_play {

Planes get_representation(const tarnex::Game& game) {
  const auto current = game.current_player();
  if (!current) throw tarnex::InternalError("No current player");
  const unsigned p = static_cast<unsigned>(*current);

  Planes planes{};
  // Every covered cell was picked exactly once, so the history lists each of
  // them once with its occupant a: plane (a + 1 - p) mod 4.
  std::array<float*, tarnex::kPlayerCount> plane_of;
  for (unsigned a = 0; a < tarnex::kPlayerCount; ++a) plane_of[a] = planes[(a + 1 - p) & 3].data();
  for (const tarnex::Move& m : game.history()) plane_of[static_cast<unsigned>(m.player) & 3][m.cell] = 1.0f;
  game.legal_cells().for_each([&](unsigned c) {
    if (c >= static_cast<unsigned>(tarnex::kCellCount)) {
      throw tarnex::InternalError("legal cell " + std::to_string(c) + " out of range");
    }
    planes[4][c] = 1.0f;
  });
  return planes;
}

}  // namespace self_play
