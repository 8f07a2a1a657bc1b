/*
 * Turns 20 x 20 planes between the board's orientation and the frame of the player to move,
 * reorders the four values to match and checks a network's replies. The turns read one table built
 * at compile time: player p's frame takes p quarter turns, and the way back takes the turns that
 * complete the circle. No state is kept between calls, and the caller provides output buffers that
 * must not overlap the input.
 */
#include "runner/src/mover_frame.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runner/src/features.hpp"

namespace runner {

namespace {

constexpr std::size_t kSide = 20;
constexpr std::size_t kCells = kSide * kSide;
constexpr std::size_t kLogitCount = kCells;
constexpr std::size_t kValueCount = 4;

using CellMap = std::array<std::uint16_t, kCells>;

// kTurned[k][c]: the cell of a plane that cell c of the plane turned k quarter
// turns counterclockwise shows (numpy's rot90(plane, k)).
constexpr std::array<CellMap, 4> make_turns() {
  std::array<CellMap, 4> turns{};
  for (std::size_t i = 0; i < kSide; ++i) {
    for (std::size_t j = 0; j < kSide; ++j) {
      const std::size_t c = i * kSide + j;
      turns[0][c] = static_cast<std::uint16_t>(c);
      // At c = 0, where i = j = 0, one turn reads cell 19, two turns read 399 and three read 380:
      // the home corners of players 1, 2 and 3.
      turns[1][c] = static_cast<std::uint16_t>(j * kSide + (kSide - 1 - i));
      turns[2][c] = static_cast<std::uint16_t>((kSide - 1 - i) * kSide + (kSide - 1 - j));
      turns[3][c] = static_cast<std::uint16_t>((kSide - 1 - j) * kSide + i);
    }
  }
  return turns;
}

constexpr std::array<CellMap, 4> kTurned = make_turns();

void turn_plane(const float* in, float* out, unsigned quarter_turns) {
  const CellMap& from = kTurned[quarter_turns % 4];
  // Every output cell is fetched from its source, so in and out must be different buffers; in
  // place, a cell would be overwritten before a later step reads it.
  for (std::size_t c = 0; c < kCells; ++c) out[c] = in[from[c]];
}

void turn_request(const float* request, float* out, int format, unsigned quarter_turns) {
  const std::size_t planes = board_planes(format);
  const std::size_t floats = input_floats(format);
  if (quarter_turns % 4 == 0) {
    std::memcpy(out, request, floats * sizeof(float));
    return;
  }
  for (std::size_t k = 0; k < planes; ++k) turn_plane(request + k * kCells, out + k * kCells, quarter_turns);
  // What follows the planes is not laid out on the board and is copied as it is; for a format of
  // planes alone the length is 0.
  std::memcpy(out + planes * kCells, request + planes * kCells, (floats - planes * kCells) * sizeof(float));
}

// format must hold one conversion that takes a double; a text longer than 63 characters is cut.
std::string number_text(const char* format, double x) {
  char text[64];
  std::snprintf(text, sizeof text, format, x);
  return text;
}

std::string where(std::size_t row, std::size_t rows) {
  return " (row " + std::to_string(row) + " of a batch of " + std::to_string(rows) + ")";
}

}  // namespace

std::size_t board_planes(int format) { return format == kFormatRich ? kRichPlanes : 5; }

void request_to_mover_frame(const float* request, float* out, int format, std::uint8_t player) {
  turn_request(request, out, format, player % 4u);
}

void request_from_mover_frame(const float* request, float* out, int format, std::uint8_t player) {
  // Player 1's request was turned once, so three more turns bring it back. The outer % 4 gives
  // player 0 no turn instead of four.
  turn_request(request, out, format, (4u - player % 4u) % 4u);
}

void logits_from_mover_frame(const float* logits, float* out, std::uint8_t player) {
  turn_plane(logits, out, (4u - player % 4u) % 4u);
}

void values_to_reply(const float* mover_values, float* out, std::uint8_t player) {
  // shift is at most 6, so adding 8 keeps the unsigned index from wrapping below zero. For player
  // 1 shift is 2 and out takes the mover's elements 2, 3, 0, 1; for player 2 it is 4, which leaves
  // the order as it was.
  const unsigned shift = 2u * (player % 4u);
  for (unsigned k = 0; k < kValueCount; ++k) out[k] = mover_values[(k + 4u * 2u - shift) % 4u];
}

std::optional<std::string> unusable_replies(const float* logits, const float* values, std::size_t rows,
                                            double value_limit) {
  struct Part {
    const char* what;
    const float* data;
    std::size_t width;
  };
  // This pass comes first because fmin and fmax below skip a NaN and would hide it. The position
  // gives the row: logit 850 lies in row 850 / 400 = 2.
  for (const Part& part : {Part{"logits", logits, kLogitCount}, Part{"values", values, kValueCount}}) {
    for (std::size_t i = 0; i < rows * part.width; ++i) {
      const float x = part.data[i];
      if (std::isfinite(x)) [[likely]]
        continue;
      const std::string number = std::isnan(x) ? "NaN" : x > 0 ? "+inf" : "-inf";
      return number + " among its " + part.what + where(i / part.width, rows);
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = logits + r * kLogitCount;
    float low = row[0], high = row[0];
    for (std::size_t c = 1; c < kLogitCount; ++c) {
      low = std::fmin(low, row[c]);
      high = std::fmax(high, row[c]);
    }
    // In float32, as the search's softmax takes them.
    const float spread = high - low;
    // Finite logits can still lie too far apart: 3e38 - (-3e38) is 6e38, more than a float holds,
    // so the difference becomes infinity.
    if (!std::isfinite(spread))
      return "logits from " + number_text("%.3g", low) + " to " + number_text("%.3g", high) +
             ", beyond what a softmax over them can hold" + where(r, rows);
  }
  for (std::size_t i = 0; i < rows * kValueCount; ++i) {
    // The limit itself is allowed: with value_limit 2, both 2 and -2 pass.
    if (std::fabs(static_cast<double>(values[i])) > value_limit)
      return "the value " + number_text("%.3g", values[i]) + ", beyond +-" + number_text("%g", value_limit) +
             " for a payoff in [0, 1]" + where(i / kValueCount, rows);
  }
  return std::nullopt;
}

}  // namespace runner
