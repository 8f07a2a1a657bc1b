#pragma once
// The tree search for one move: a fresh root expanded by the network,
// Dirichlet noise on the root's priors, then a fixed number of simulations
// (copy the position, descend by the selection score, expand the leaf, back
// the values up).
#include <cstdint>
#include <optional>
#include <vector>

#include "self_play/src/simulation/config.hpp"
#include "self_play/src/simulation/evaluation.hpp"
#include "tarnex/src/game.hpp"
#include "self_play/src/simulation/line_sink.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/node.hpp"
#include "self_play/src/simulation/rng.hpp"
#include "self_play/src/simulation/stop_check.hpp"

namespace self_play {

// Simulations between two questions to the stop check.
inline constexpr std::uint32_t kStopCheckInterval = 64;

// The network's own judgement of a search root, before any noise: its value
// for the player to move and the priors of the root's children in iteration
// order.
struct RootEvaluation {
  float value = 0.0f;
  std::vector<float> priors;
};

// What a search uses besides the position, the settings and the network.
struct SearchContext {
  // Noise, the children's order (and, in the game loop, the move choice).
  Rng& rng;
  // Receives "Error evaluating root node: <debug text>"; null: not written.
  LineSink* lines = nullptr;
  // Asked after every `stop_interval` simulations (0: never); null: never.
  StopCheck* stop = nullptr;
  std::uint32_t stop_interval = kStopCheckInterval;
  // Filled once the root is evaluated, before its noise; null: not kept.
  RootEvaluation* root_evaluation = nullptr;
};

// Runs the search for `game` (precondition: at least one player left) into
// `root` (precondition: a new root). Returns the root's evaluation error of
// kind `failure`, after writing "Error evaluating root node: <debug text>".
// Throws GameStopped, writing nothing, for an evaluation error of kind
// `stop` and for any error of the stop check; tarnex::InternalError when a
// leaf evaluation fails (the message carries the error's debug text) or
// when noise is needed and dirichlet_alpha is not above 0.
std::optional<EvalError> run_search(const tarnex::Game& game, const Config& config, Network& network, Node& root,
                                    const SearchContext& context);

// Mixes one symmetric Dirichlet sample (drawn from `rng`) into the priors of
// the root's children, in iteration order; nothing with fewer than two
// children. Throws tarnex::InternalError for dirichlet_alpha not above 0.
void mix_root_noise(Node& root, float dirichlet_alpha, float exploration_fraction, Rng& rng);

// The child with the greatest selection score
//   Q + C * prior * sqrt(N) / (1 + n),  C = ln((N + c_base + 1) / c_base) + c_init,
// N the node's visits, n the child's, Q its mean value (when unvisited: 0, or
// with FirstPlay::parent the mean value of the node's visited children);
// the first of equal scores in iteration order wins, a NaN score never does,
// and with no numeric score the first child is taken.
// Precondition: the node has children.
Child& select_child(Node& node, float c_base, float c_init, FirstPlay first_play = FirstPlay::loss);

}  // namespace self_play
