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

void write_set(const tarnex::CellSet& set, float* plane) {
  set.for_each([&](unsigned c) { plane[c] = 1.0f; });
}

// The cells of `from` edge-connected to `seeds` through `from` (seeds excluded).
tarnex::CellSet flood(const tarnex::CellSet& seeds, const tarnex::CellSet& from) {
  tarnex::CellSet reached;
  std::array<unsigned, tarnex::kCellCount> stack;
  std::size_t top = 0;
  seeds.for_each([&](unsigned c) { stack[top++] = c; });
  tarnex::CellSet seen = seeds;
  while (top > 0) {
    const unsigned c = stack[--top];
    const unsigned row = c / kSide, col = c % kSide;
    const unsigned next[4] = {row > 0 ? c - kSide : c, row + 1 < kSide ? c + kSide : c, col > 0 ? c - 1 : c,
                              col + 1 < kSide ? c + 1 : c};
    for (unsigned n : next) {
      if (n == c || seen.contains(n) || !from.contains(n)) continue;
      seen.insert(n);
      reached.insert(n);
      stack[top++] = n;
    }
  }
  return reached;
}

// What the search's position shows besides its squares: its player to move and legal cells.
struct Target {
  unsigned mover;
  tarnex::CellSet legal;
};

bool others_empty(const std::array<tarnex::CellSet, kPlayers>& left, unsigned m) {
  for (unsigned a = 0; a < kPlayers; ++a)
    if (a != m && !left[a].empty()) return false;
  return true;
}

// Picks every cell of `cells` in `game` (ascending); false when one is not legal.
bool pick_all(tarnex::Game& game, const tarnex::CellSet& cells) {
  bool ok = true;
  cells.for_each([&](unsigned c) {
    if (ok) ok = game.apply(c) == tarnex::ApplyStatus::Ok;
  });
  return ok;
}

bool is_target(const tarnex::Game& game, const Target& target) {
  const auto p = game.current_player();
  return p && *p == target.mover && game.legal_cells() == target.legal;
}

// Depth-first over the turns from `game`: left[a] are a's squares still to lay.
bool descend(const tarnex::Game& game, const std::array<tarnex::CellSet, kPlayers>& left, const Target& target,
             tarnex::Game& found) {
  const auto current = game.current_player();
  if (!current) return false;
  const auto m = static_cast<unsigned>(*current);
  if (others_empty(left, m) && left[m].empty()) {
    if (!is_target(game, target)) return false;
    found = game;
    return true;
  }
  if (left[m].empty()) return false;
  // The mover's piece in progress, the last turn.
  if (m == target.mover && others_empty(left, m)) {
    tarnex::Game t = game;
    if (pick_all(t, left[m]) && t.picks_in_turn() > 0 && is_target(t, target)) {
      found = std::move(t);
      return true;
    }
  }
  // A whole piece: the squares joined to this turn's picks, or one piece of the new squares.
  auto lay = [&](const tarnex::CellSet& piece) {
    tarnex::Game t = game;
    if (!pick_all(t, piece) || t.picks_in_turn() != 0) return false;
    auto rest = left;
    rest[m].subtract(piece);
    return descend(t, rest, target, found);
  };
  if (game.picks_in_turn() > 0) return lay(flood(game.picked(), left[m]));
  tarnex::CellSet todo = left[m];
  while (!todo.empty()) {
    unsigned first = tarnex::kCellCount;
    todo.for_each([&](unsigned c) { first = std::min(first, c); });
    tarnex::CellSet seed;
    seed.insert(first);
    tarnex::CellSet piece = flood(seed, left[m]);
    piece.insert(first);
    todo.subtract(piece);
    if (lay(piece)) return true;
  }
  return false;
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
  if (!current) throw tarnex::InternalError("No current player");
  const auto p = static_cast<unsigned>(*current);
  constexpr std::size_t kCells = tarnex::kCellCount;
  std::fill_n(out, kRichFloats, 0.0f);
  for (std::size_t k = 0; k < planes.size(); ++k) std::copy(planes[k].begin(), planes[k].end(), out + k * kCells);
  write_set(game.picked(), out + 5 * kCells);
  const tarnex::Board& board = game.board();
  for (unsigned j = 0; j < kPlayers; ++j) write_set(board.corners((p + j) % kPlayers), out + (6 + j) * kCells);
  write_set(board.blocked(p), out + 10 * kCells);
  float* pieces = out + kRichPlanes * kCells;
  for (unsigned j = 0; j < kPlayers; ++j) {
    const std::uint32_t held = board.remaining((p + j) % kPlayers);
    for (unsigned i = 0; i < 21; ++i) pieces[21 * j + i] = (held >> i) & 1u ? 1.0f : 0.0f;
  }
}

void write_rich(const tarnex::Game& game, float* out) { write_rich(game, self_play::get_representation(game), out); }

tarnex::Game position_from_planes(const tarnex::Game& root, const self_play::Planes& planes, unsigned mover) {
  if (mover >= kPlayers) throw tarnex::InternalError("player " + std::to_string(mover) + " out of range");
  Target target{mover, {}};
  for (unsigned c = 0; c < tarnex::kCellCount; ++c)
    if (planes[4][c] != 0.0f) target.legal.insert(c);
  // The squares of each player that the root does not have yet.
  std::array<tarnex::CellSet, kPlayers> left;
  const auto& cells = root.board().cells();
  for (unsigned a = 0; a < kPlayers; ++a) {
    const auto& plane = planes[(a + 1 + kPlayers - mover) % kPlayers];
    for (unsigned c = 0; c < tarnex::kCellCount; ++c) {
      const unsigned occupant = cells[c] & 0x0F;
      if (plane[c] != 0.0f && occupant != a + 1) {
        if (occupant != 0) throw tarnex::InternalError("the planes uncover a square of the search's root");
        left[a].insert(c);
      }
    }
  }
  tarnex::Game found;
  if (!descend(root, left, target, found))
    throw tarnex::InternalError("no sequence of turns from the search's root reaches the position asked for");
  return found;
}

}  // namespace runner
