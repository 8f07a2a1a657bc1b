/*
 * Releases the interpreter lock around a blocking write, and turns what a signal handler raises
 * into an error that stops the game.
 */
#include "self_play/src/lib/boundary_hooks.hpp"

#include "self_play/src/lib/py_error.hpp"

namespace self_play {

void UnlockedStdoutLines::write_line(std::string_view line) {
  PyThreadState* state = PyEval_SaveThread();
  stdout_.write_line(line);
  PyEval_RestoreThread(state);
}

std::optional<EvalError> SignalCheck::check() {
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  return fetch_eval_error(/*always_stop=*/true);
}

}  // namespace self_play
