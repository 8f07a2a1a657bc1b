/*
 * Sizes a request by input format and flattens a position into the format-2 vector: the buffer is
 * zeroed, then planes, cell sets and piece bits are laid over it at fixed offsets.
 */
#include "runner/src/features.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "tarnex/src/internal_error.hpp"

namespace runner {

namespace {

constexpr unsigned kSide = 20;
constexpr unsigned kPlayers = tarnex::kPlayerCount;

// Writes only the ones and leaves other cells as they were, so the plane must already be zero.
void write_set(const tarnex::CellSet& set, float* plane) {
  set.for_each([&](unsigned c) { plane[c] = 1.0f; });
}

}  // namespace

std::size_t input_floats(int format) {
  switch (format) {
    case kFormatPlanes:
      return static_cast<std::size_t>(self_play::kPlaneCount) * tarnex::kCellCount;
    case kFormatRich:
      return kRichFloats;
    default:
      throw std::invalid_argument("unknown input format " + std::to_string(format) + " (known: 1, 2)");
  }
}

void write_rich(const tarnex::Game& game, const self_play::Planes& planes, float* out) {
  const auto current = game.current_player();
  // Checked before out is touched, so a throw here leaves the buffer unchanged.
  if (!current) throw tarnex::InternalError("No current player");
  const auto p = static_cast<unsigned>(*current);
  constexpr std::size_t kCells = tarnex::kCellCount;
  std::fill_n(out, kRichFloats, 0.0f);
  for (std::size_t k = 0; k < planes.size(); ++k) std::copy(planes[k].begin(), planes[k].end(), out + k * kCells);
  write_set(game.picked(), out + 5 * kCells);
  const tarnex::Board& board = game.board();
  // With p = 2, planes 6 to 9 hold players 2, 3, 0, 1.
  for (unsigned j = 0; j < kPlayers; ++j) write_set(board.corners((p + j) % kPlayers), out + (6 + j) * kCells);
  write_set(board.blocked(p), out + 10 * kCells);
  float* pieces = out + kRichPlanes * kCells;
  for (unsigned j = 0; j < kPlayers; ++j) {
    const std::uint32_t held = board.remaining((p + j) % kPlayers);
    // For j = 1, bit 3 of held lands in pieces[24], which is out[4424].
    for (unsigned i = 0; i < 21; ++i) pieces[21 * j + i] = (held >> i) & 1u ? 1.0f : 0.0f;
  }
}

void write_rich(const tarnex::Game& game, float* out) { write_rich(game, self_play::get_representation(game), out); }

}  // namespace runner
