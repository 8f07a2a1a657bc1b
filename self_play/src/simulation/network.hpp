#pragma once
// The narrow interface between the search and a network: given the input
// planes of a position and the player to move, deliver move logits by cell
// and values by seat, or an evaluation error. The search knows nothing else
// of the network; the Python queue/pipe exchange of tarnex_self_play is one
// implementation, a native runner's transport slot can be another.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarnex/src/cell_set.hpp"
#include "tarnex/src/game.hpp"
#include "self_play/src/simulation/eval_error.hpp"
#include "self_play/src/simulation/planes.hpp"

namespace self_play {

// The most logits a reply may have: one per cell.
inline constexpr std::size_t kMaxLogits = tarnex::kCellCount;

struct NetworkReply {
  // logits[i] belongs to cell i.
  std::array<float, kMaxLogits> logits;
  // Number of logits the network gave. A network may stop counting past
  // kMaxLogits: any count above it is refused by the search.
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
  // One evaluation of the position whose input planes are `planes` (seen
  // from the player to move, `player`, 0..3), read into `reply`. Returns the
  // evaluation error when the exchange fails (the reply is then
  // unspecified). An error of kind `stop` ends the whole game: the search
  // passes it on unchanged in GameStopped.
  virtual std::optional<EvalError> infer(const Planes& planes, std::uint8_t player, NetworkReply& reply) = 0;
  // The same evaluation given the position itself as well (`planes` are its
  // planes), for a network whose input shows more of the game than the
  // planes do. The search always asks this one; by default it is infer.
  virtual std::optional<EvalError> infer_position(const tarnex::Game& game, const Planes& planes,
                                                  std::uint8_t player, NetworkReply& reply) {
    static_cast<void>(game);
    return infer(planes, player, reply);
  }
};

}  // namespace self_play
