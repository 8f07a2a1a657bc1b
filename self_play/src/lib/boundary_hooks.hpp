#pragma once
// What the module gives a game besides the exchange: its lines written to
// standard output without the interpreter lock, and the check for signals
// between simulations.
#include <optional>
#include <string_view>

#include "self_play/src/lib/py_ref.hpp"
#include "self_play/src/simulation/line_sink.hpp"
#include "self_play/src/simulation/stop_check.hpp"

namespace self_play {

// Writes each line to standard output with the interpreter lock released
// for the write, so that a reader that stops reading blocks only the
// writing thread; every line is written whole, never mixed with another
// thread's. Precondition: the caller holds the lock.
class UnlockedStdoutLines final : public LineSink {
 public:
  void write_line(std::string_view line) override;

 private:
  StdoutLines stdout_;
};

// Runs the interpreter's signal handlers (PyErr_CheckSignals); whatever
// one raises ends the game and reaches the caller unchanged.
// Precondition: the caller holds the lock.
class SignalCheck final : public StopCheck {
 public:
  std::optional<EvalError> check() override;
};

}  // namespace self_play
