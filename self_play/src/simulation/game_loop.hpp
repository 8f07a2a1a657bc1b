#pragma once
// One whole self-play game: a search for every move, the move choice
// (sampled in proportion to visits early, most visited later), the training
// record, and the summary line. Plain C++: a game may run on any thread, and
// nothing here needs or takes the Python interpreter lock.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "self_play/src/simulation/config.hpp"
#include "tarnex/src/game.hpp"
#include "self_play/src/simulation/line_sink.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/node.hpp"
#include "self_play/src/simulation/rng.hpp"
#include "self_play/src/simulation/search.hpp"
#include "self_play/src/simulation/stop_check.hpp"

namespace self_play {

// One (cell, visit fraction) pair of a move's search root.
struct PolicyEntry {
  std::int32_t cell;
  float fraction;
};

// What one root child's search found.
struct ChildSearch {
  std::int32_t cell;
  // The network's prior for the child, before the root's noise.
  float prior;
  std::uint32_t visits;
  // The mean value backed up through the child for the player to move at
  // the root (NaN without a visit).
  float q;
};

// One move's search root: the network's value there for the player to move,
// the root's visits and its children in iteration order. A move of a seat
// without a search has no children and a NaN value.
struct RootSearch {
  float value;
  std::uint32_t visits;
  std::vector<ChildSearch> children;
  // Searched with sims_per_move; false: a playout cap's cheap search with
  // fast_sims (Config::full_search_share), whose visits are no policy target.
  bool full = true;
};

struct TrainingRecord {
  // (player, cell) per move, in the order played.
  std::vector<tarnex::Move> history;
  // Per move, one pair per root child in the root's iteration order.
  std::vector<std::vector<PolicyEntry>> policies;
  // The final payoff by player number.
  std::array<float, tarnex::kPlayerCount> payoff;
  // Per move, the root's statistics; empty unless GameOptions::record_searches.
  std::vector<RootSearch> searches;
};

// The error text returned when a root evaluation fails.
inline constexpr const char* kRunError = "Error running MCTS";

using GameResult = std::variant<TrainingRecord, std::string>;

// How a game runs besides its settings and networks. The defaults play
// quietly: no lines, no progress bar, the calling thread's generator, no
// stop check.
struct GameOptions {
  // Receives the game's lines: "Error evaluating root node: ...", "Error
  // running MCTS: ..." and the summary line; null: none are written.
  LineSink* lines = nullptr;
  // Draws the progress bar on standard error (when it is a terminal).
  bool progress_bar = false;
  // The generator of the noise, the children's order and the move choice;
  // null: the calling thread's own (seeded from the operating system). A
  // seeded generator per game makes a game reproducible with a
  // deterministic network.
  Rng* rng = nullptr;
  // Asked every `stop_interval` simulations of every search; null: never.
  StopCheck* stop = nullptr;
  std::uint32_t stop_interval = kStopCheckInterval;
  // Called after every move applied (the move, the number played so far).
  std::function<void(const tarnex::Move& move, std::size_t moves_played)> on_move;
  // Seats played without a search: a seat with a chooser picks each of its
  // cells with it (given the game and the game's generator; the seat's network
  // is never asked and may be null), and the move's policy entry is the move
  // itself with fraction 1.
  std::array<std::function<std::uint32_t(const tarnex::Game& game, Rng& rng)>, tarnex::kPlayerCount> choosers;
  // Keep every root's statistics in the record (TrainingRecord::searches).
  bool record_searches = false;
};

// The network that evaluates the search trees of each seat: the search for
// a move of player p uses seats[p] for every position of its tree.
using SeatNetworks = std::array<Network*, tarnex::kPlayerCount>;

// The move played after a search: a Gumbel root's surviving action (so with
// a Gumbel root sample_moves bounds the moves whose search draws Gumbel noise,
// see move_context), else choose_move's.
//
// Plays one game, every seat searching with `network`. Returns the record,
// or kRunError after writing the two error lines (a root evaluation failed).
// Throws GameStopped (nothing written) when an evaluation error of kind
// `stop` or the stop check ends the game; tarnex::InternalError for the
// broken invariants of the search and the move choice.
GameResult play_game(const Config& config, Network& network, const GameOptions& options = {});

// The same with a network per seat. Precondition: no entry is null, except
// for the seats with a chooser in `options`. Throws tarnex::InternalError when
// a chooser picks a cell that is not legal.
GameResult play_game(const Config& config, const SeatNetworks& seats, const GameOptions& options = {});

// The visit fractions of the root's children, in iteration order (NaN when
// no child has a visit).
std::vector<PolicyEntry> visit_fractions(const Node& root);

// The statistics of a searched root, given the network's evaluation of it.
RootSearch root_search(const Node& root, const RootEvaluation& evaluation);

// Whether a move is fully searched: always with a full_search_share of 1 or
// more (nothing is drawn), else a uniform draw from `rng` below the share.
bool full_search(const Config& config, Rng& rng);

// The search of move `moves_recorded` (counting it, as choose_move does)
// with `config` and, unless `full`, with the cheap search of a playout cap:
// fast_sims simulations and no root noise. A Gumbel root draws its noise
// only while the move is in the sampling phase (moves_recorded below
// sample_moves); after it, it halves by logits and values alone.
SearchContext move_context(const SearchContext& base, const Config& config, std::uint64_t moves_recorded, bool full);

// The cell to play: with moves_recorded < sample_moves one drawn from `rng`
// in proportion to the visit counts (the last child when the walk picks
// none), else the most visited (the last of equal counts).
// Throws tarnex::InternalError when the root has no children.
std::uint32_t choose_move(const Node& root, std::uint64_t moves_recorded, std::uint64_t sample_moves, Rng& rng);

// "Game finished with payoff: [...] and score: [...]" (without newline).
std::string summary_line(const std::array<float, tarnex::kPlayerCount>& payoff,
                         const std::array<std::int32_t, tarnex::kPlayerCount>& score);

// The shortest decimal text that reads back as `value`, with a fractional
// part ("1.0", "0.33333334").
std::string format_float(float value);

}  // namespace self_play
