#include "game_run.hpp"

#include "internal_error.hpp"

namespace self_play {

PyObject* run_game(const Config&, PyObject*, PyObject*, std::int32_t) {
  // The game loop is not wired in yet.
  throw tarnex::InternalError("play is not available yet");
}

}  // namespace self_play
