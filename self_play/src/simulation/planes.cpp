#include "planes.hpp"

#include <string>

#include "internal_error.hpp"

namespace self_play {

Planes get_representation(const tarnex::Game& game) {
  const auto current = game.current_player();
  if (!current) throw tarnex::InternalError("No current player");
  const unsigned p = static_cast<unsigned>(*current);

  Planes planes{};
  const auto& cells = game.board().cells();
  for (int c = 0; c < tarnex::kCellCount; ++c) {
    const unsigned b = cells[c];
    // The byte minus p keeps (occupant + 1 - p) mod 4 in its low two bits:
    // the blocked bits above add a multiple of 16.
    if (b & 0x0F) planes[(b - p) & 3][c] = 1.0f;
  }
  game.legal_cells().for_each([&](unsigned c) {
    if (c >= static_cast<unsigned>(tarnex::kCellCount)) {
      throw tarnex::InternalError("legal cell " + std::to_string(c) + " out of range");
    }
    planes[4][c] = 1.0f;
  });
  return planes;
}

}  // namespace self_play
