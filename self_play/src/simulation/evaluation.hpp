#pragma once
// Evaluation of one position for the search: a final position is valued by
// its payoff; any other is sent to the network, and the reply becomes the
// node's children with their priors and a value vector by player number.
#include <array>
#include <optional>

#include "tarnex/src/game.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/node.hpp"
#include "self_play/src/simulation/rng.hpp"

namespace self_play {

// Four values indexed by absolute player number.
using Values = std::array<float, tarnex::kPlayerCount>;

// For a finished game: `out` = its payoff, no exchange, node unchanged.
// Otherwise one exchange with `network`; on success the node gets its player
// and one child per legal cell the logits reach (prior = softmax of those
// logits, computed with the largest subtracted; the children's order is
// shuffled with `rng`), and `out` the reply's values rotated to absolute
// players. On an exchange failure the error is returned and the node is
// unchanged.
// Throws tarnex::InternalError for more than 400 logits (node unchanged) or
// fewer than four values (node already expanded).
std::optional<EvalError> evaluate(Node& node, const tarnex::Game& game, Network& network, Values& out, Rng& rng);

}  // namespace self_play
