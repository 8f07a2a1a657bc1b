#pragma once
// Asked by the search every so many simulations whether the game should end
// now (a pending interruption, a run shutting down). The search otherwise
// only hears from its caller through the network's evaluations, and a
// search whose descents end at final positions makes none for a long time.
#include <optional>

#include "self_play/src/simulation/eval_error.hpp"

namespace self_play {

class StopCheck {
 public:
  virtual ~StopCheck() = default;
  // nullopt to go on; an error to end the game (the search throws
  // GameStopped with it, whatever its kind).
  virtual std::optional<EvalError> check() = 0;
};

}  // namespace self_play
