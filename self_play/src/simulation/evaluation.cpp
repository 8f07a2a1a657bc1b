#include "self_play/src/simulation/evaluation.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "tarnex/src/internal_error.hpp"

namespace self_play {

std::optional<EvalError> evaluate(Node& node, const tarnex::Game& game, Network& network, Values& out, Rng& rng) {
  if (game.over()) {
    out = game.get_payoff();
    return std::nullopt;
  }
  const Planes planes = get_representation(game);
  // get_representation has refused a position without a player to move.
  const auto p = static_cast<unsigned>(*game.current_player());

  NetworkReply reply;
  if (auto error = network.infer_position(game, planes, static_cast<std::uint8_t>(p), reply)) return error;

  if (reply.logit_count > kMaxLogits) {
    const std::string count = reply.logit_count == kMaxLogits + 1 ? std::to_string(kMaxLogits + 1) + " or more"
                                                                  : std::to_string(reply.logit_count);
    throw tarnex::InternalError("the network gave " + count + " move logits, more than one per cell (400)");
  }

  // The legal cells (those marked in plane 4) the logits reach, ascending.
  std::array<CellPrior, tarnex::kCellCount> pairs;
  std::size_t count = 0;
  float largest = -std::numeric_limits<float>::infinity();
  game.legal_cells().for_each([&](unsigned i) {
    if (i >= reply.logit_count) return;
    const float logit = reply.logits[i];
    pairs[count++] = CellPrior{static_cast<std::uint16_t>(i), logit};
    if (logit > largest) largest = logit;
  });
  // Softmax over those cells; subtracting the largest logit keeps the
  // exponentials in range (NaN logits still give NaN priors).
  float sum = 0.0f;
  for (std::size_t k = 0; k < count; ++k) {
    pairs[k].prior = std::exp(pairs[k].prior - largest);
    sum += pairs[k].prior;
  }
  for (std::size_t k = 0; k < count; ++k) pairs[k].prior = pairs[k].prior / sum;

  node.player = static_cast<std::uint8_t>(p);
  insert_children(node, std::span<const CellPrior>(pairs.data(), count), rng);

  if (reply.value_count < tarnex::kPlayerCount) {
    throw tarnex::InternalError("the network gave " + std::to_string(reply.value_count) +
                                " values, fewer than one per player (4)");
  }
  for (unsigned a = 0; a < tarnex::kPlayerCount; ++a) out[a] = reply.values[(a + p) % 4];
  return std::nullopt;
}

}  // namespace self_play
