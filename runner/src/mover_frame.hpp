#pragma once
// The mover's frame, for the servers that hand a network its requests already
// turned (python/tarnex_zero/networks/frame.py is the reference, and tests hold
// the two to the same numbers): a request is turned so that the home corner of
// the player to move p is cell 0, p quarter turns counterclockwise (home
// corners 0, 19, 399, 380 for players 0..3); a network in that frame answers
// logits in it and values in mover-first order (element j: player p + j mod
// 4), which go back to the board's orientation and to the reply's order
// (element k: player k - p mod 4, that is mover-first element k - 2p mod 4).
//
// Also the checks every reply a search takes must pass (the texts of
// inference/server.py's checked_replies).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace runner {

// The board planes of a request of `format` (features.hpp): 5 or 11; the
// values after them (format 2's pieces left, mover-first already) stay as they are.
std::size_t board_planes(int format);

// Writes request (input_floats(format) floats, the board's orientation) into
// out turned to the frame of `player`.
void request_to_mover_frame(const float* request, float* out, int format, std::uint8_t player);
// The inverse: a request in the frame of `player` back to the board's orientation.
void request_from_mover_frame(const float* request, float* out, int format, std::uint8_t player);
// 400 logits in the frame of `player` back to the board's orientation.
void logits_from_mover_frame(const float* logits, float* out, std::uint8_t player);
// 4 values in mover-first order to the reply's order.
void values_to_reply(const float* mover_values, float* out, std::uint8_t player);

// What makes a batch's replies (rows x 400 logits, rows x 4 values, in the
// board's orientation and the reply's order) unusable for a search, or
// nothing: a NaN or an infinity, logits so far apart that the softmax over
// them overflows (the largest minus the smallest beyond float32), a value
// beyond +-value_limit. The text follows "the network <name> answered ".
std::optional<std::string> unusable_replies(const float* logits, const float* values, std::size_t rows,
                                            double value_limit);

}  // namespace runner
