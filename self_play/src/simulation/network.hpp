#pragma once
// The narrow interface between the search and a network: given the input
// planes of a position, deliver move logits by cell and values by seat, or
// an evaluation error. The search itself never touches Python; the Python
// queue/pipe exchange is one implementation.
#include <array>
#include <cstddef>
#include <optional>

#include "cell_set.hpp"
#include "eval_error.hpp"
#include "planes.hpp"

namespace self_play {

struct NetworkReply {
  // logits[i] belongs to cell i; only the first min(logit_count, 400) are kept.
  std::array<float, tarnex::kCellCount> logits;
  // Number of logits the network gave (may exceed 400).
  std::size_t logit_count = 0;
  // values[k] is the value of player (k - p) mod 4 for p the player to move;
  // only the first min(value_count, 4) are kept.
  std::array<float, 4> values;
  // Number of values the network gave (may be below or above 4).
  std::size_t value_count = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // One evaluation request and its reply, read into `reply`. Returns the
  // evaluation error when the exchange fails (the reply is then unspecified).
  virtual std::optional<EvalError> infer(const Planes& planes, NetworkReply& reply) = 0;
};

}  // namespace self_play
