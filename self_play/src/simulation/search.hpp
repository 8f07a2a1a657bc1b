#pragma once
// The tree search for one move: a fresh root expanded by the network,
// Dirichlet noise on the root's priors, then a fixed number of simulations
// (copy the position, descend by the selection score, expand the leaf, back
// the values up).
#include <optional>

#include "config.hpp"
#include "evaluation.hpp"
#include "game.hpp"
#include "network.hpp"
#include "node.hpp"

namespace self_play {

// Runs the search for `game` (precondition: at least one player left) into
// `root` (precondition: a new root). Returns the root's evaluation error,
// after printing "Error evaluating root node: <debug text>" on standard
// output. Throws tarnex::InternalError when a leaf evaluation fails (the
// message carries the error's debug text) or when noise is needed and
// dirichlet_alpha is not above 0.
std::optional<EvalError> run_search(const tarnex::Game& game, const Config& config, Network& network, Node& root);

// Mixes one symmetric Dirichlet sample into the priors of the root's
// children, in iteration order; nothing with fewer than two children.
// Throws tarnex::InternalError for dirichlet_alpha not above 0.
void mix_root_noise(Node& root, float dirichlet_alpha, float exploration_fraction);

// The child with the greatest selection score
//   Q + C * prior * sqrt(N) / (1 + n),  C = ln((N + c_base + 1) / c_base) + c_init,
// N the node's visits, n the child's, Q its mean value (0 when unvisited);
// the first of equal scores in iteration order wins, a NaN score never does,
// and with no numeric score the first child is taken.
// Precondition: the node has children.
Child& select_child(Node& node, float c_base, float c_init);

}  // namespace self_play
