#pragma once
// One whole self-play game: a search for every move, the move choice
// (sampled in proportion to visits early, most visited later), the training
// record, and the summary line on standard output.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "game.hpp"
#include "network.hpp"
#include "node.hpp"
#include "py_ref.hpp"

namespace self_play {

// One (cell, visit fraction) pair of a move's search root.
struct PolicyEntry {
  std::int32_t cell;
  float fraction;
};

struct TrainingRecord {
  // (player, cell) per move, in the order played.
  std::vector<tarnex::Move> history;
  // Per move, one pair per root child in the root's iteration order.
  std::vector<std::vector<PolicyEntry>> policies;
  // The final payoff by player number.
  std::array<float, tarnex::kPlayerCount> payoff;
};

// The error text returned when a root evaluation fails.
inline constexpr const char* kRunError = "Error running MCTS";

using GameResult = std::variant<TrainingRecord, std::string>;

// Plays one game against `network`. Returns the record, or kRunError after
// printing the two error lines. Throws tarnex::InternalError for the broken
// invariants of the search and the move choice.
GameResult play_game(const Config& config, Network& network);

// The same through the Python exchange with the caller's queue and pipe.
// Precondition: the interpreter lock is held.
GameResult play_game(const Config& config, PyObject* inference_queue, PyObject* pipe, std::int32_t id);

// The visit fractions of the root's children, in iteration order (NaN when
// no child has a visit).
std::vector<PolicyEntry> visit_fractions(const Node& root);

// The cell to play: with moves_recorded < sample_moves one drawn in
// proportion to the visit counts (the last child when the walk picks none),
// else the most visited (the last of equal counts).
// Throws tarnex::InternalError when the root has no children.
std::uint32_t choose_move(const Node& root, std::uint64_t moves_recorded, std::uint64_t sample_moves);

// "Game finished with payoff: [...] and score: [...]" (without newline).
std::string summary_line(const std::array<float, tarnex::kPlayerCount>& payoff,
                         const std::array<std::int32_t, tarnex::kPlayerCount>& score);

// The shortest decimal text that reads back as `value`, with a fractional
// part ("1.0", "0.33333334").
std::string format_float(float value);

}  // namespace self_play
