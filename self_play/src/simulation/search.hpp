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
  // The root's noise: Dirichlet noise on the priors of a PUCT root, Gumbel
  // noise on the logits of a Gumbel root. Off: a PUCT root keeps its priors
  // and draws nothing; a Gumbel root samples and halves by logits and values
  // alone, deterministically.
  bool root_noise = true;
  // The simulations of this search; none: config.sims_per_move.
  std::optional<std::uint64_t> sims = std::nullopt;
  // Set by a search with a Gumbel root to the cell it plays (the surviving
  // action); a PUCT search leaves it alone. Null: not kept.
  std::uint32_t* chosen = nullptr;
};

// Runs the search for `game`. A PUCT root (Config::root) descends by
// select_child from the root down. A Gumbel root (Danihelka et al., "Policy
// improvement by planning with Gumbel", 2022) instead samples
// k = min(children, gumbel_k) of its children without replacement, the top k
// of g + logit (g standard Gumbel noise when context.root_noise, else 0;
// logit = ln prior), and spends the simulations on them by sequential halving
// (gumbel_schedule): simulation s enters the sampled child whose visits equal
// the schedule's s-th entry and that has the greatest
// g + logit + sigma(completed Q); below the root the descent is select_child's.
// The cell played (context.chosen) is the sampled child of the most visits
// with the greatest such score. A Gumbel root draws no Dirichlet noise.
// Every simulation passes through a sampled child: the others keep 0 visits.
// context.sims, when set, replaces sims_per_move.
//
// Preconditions: `game` has at least one player left; `root` is a new root.
// Returns the root's evaluation error of kind `failure`, after writing
// "Error evaluating root node: <debug text>". Throws GameStopped, writing nothing, for an evaluation error of kind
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

// The visit count that sequential halving over k actions with `sims`
// simulations gives the action entered by each simulation: phases that halve
// the considered actions (never below 2) until the budget is spent, each
// phase giving every action it considers
// max(1, floor(sims / (ceil(log2 k) * considered))) more visits, cut at
// `sims` entries; for k = 1 simply 0, 1, 2, ...
std::vector<std::uint32_t> gumbel_schedule(std::uint32_t k, std::uint64_t sims);

// The value transform of the completed Q values of a node's children, in
// iteration order, in 64-bit floats: a visited child's Q is its mean value, an
// unvisited child's the mixed value
//   (value + sum N * sum_visited(prior * Q) / sum_visited(prior)) / (1 + sum N)
// (value: the network's value of the node for its mover; the node's value
// without a visited child); the completed values are rescaled to [0, 1] over
// the children (by max(high - low, 1e-8)) and multiplied by
// (kGumbelVisitOffset + most visits of a child) * kGumbelValueScale.
// The improved policy is softmax(ln prior + sigma); training computes the
// same from a record's root statistics. Priors are taken as at least the
// smallest normal double.
inline constexpr double kGumbelVisitOffset = 50.0;
inline constexpr double kGumbelValueScale = 0.1;
void completed_q_sigma(const Node& node, float value, std::vector<double>& sigma);

}  // namespace self_play
