#pragma once
// What a network sees of a position: its input format, in one place.
//
// Format 1 is the five planes of the self-play module (self_play/src/simulation/planes.hpp).
// Format 2 adds what the five planes cannot show, all of it 0.0 or 1.0, in the
// board's orientation (the network turns the board planes to the mover's
// frame itself, as it does the five), p the player to move and "mover-first"
// the players p, p+1, p+2, p+3 (mod 4):
//
//   planes  0..4   the five planes as they are;
//   plane   5      the cells picked so far in this turn (the piece in progress;
//                  in plane 1 they sit among p's finished pieces);
//   planes  6..9   the corner cells of each player, mover-first: empty cells
//                  diagonal to one of its squares and edge-adjacent to none
//                  (the engine's frontier sets);
//   plane  10      the cells p may not cover: covered, or edge-adjacent to p's squares;
//   then 84 values: the pieces left of each player, mover-first, 21 each
//                  (element 21 * j + i: player p + j still holds piece id i).
//
// A request of format 2 is those 11 * 400 + 84 floats back to back.
#include <cstddef>
#include <cstdint>

#include "self_play/src/simulation/planes.hpp"
#include "tarnex/src/game.hpp"

namespace runner {

inline constexpr int kFormatPlanes = 1;  // the five planes
inline constexpr int kFormatRich = 2;    // the five planes and the game's own features
inline constexpr int kNewestFormat = kFormatRich;

inline constexpr std::size_t kRichPlanes = 11;
inline constexpr std::size_t kPieceValues = 4 * 21;
inline constexpr std::size_t kRichFloats = kRichPlanes * 400 + kPieceValues;

// The floats of one request of `format`; throws std::invalid_argument for an unknown format.
std::size_t input_floats(int format);

// Writes the format-2 input of `game` (which has a player to move) into out
// (kRichFloats floats); `planes` are its five planes (get_representation).
void write_rich(const tarnex::Game& game, const self_play::Planes& planes, float* out);
// The same, the five planes made here.
void write_rich(const tarnex::Game& game, float* out);

}  // namespace runner
