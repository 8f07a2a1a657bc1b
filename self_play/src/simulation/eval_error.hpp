#pragma once
// The expected failure of an evaluation, as the search sees it: a message
// (the one-line debug text that the error lines print), a kind, and an
// opaque owner of whatever the failure came from. Only the code that made
// the error knows what the owner holds (the Python boundary keeps the
// exception there, to raise it again); the search just carries it along.
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace self_play {

// The base of what an error may carry for the code that made it. Released
// with the last copy of the error.
class ErrorOrigin {
 public:
  virtual ~ErrorOrigin() = default;
};

class EvalError {
 public:
  enum class Kind {
    // One evaluation failed: at the root the game ends with the run error,
    // inside a simulation with an internal error.
    failure,
    // The caller wants the game to end now (an interruption): the search
    // and the game loop print nothing and throw GameStopped with this error.
    stop,
  };

  explicit EvalError(std::string message, Kind kind = Kind::failure,
                     std::shared_ptr<const ErrorOrigin> origin = nullptr)
      : message_(std::move(message)), origin_(std::move(origin)), kind_(kind) {}

  // One line of text describing the failure.
  const std::string& debug_text() const { return message_; }
  Kind kind() const { return kind_; }
  bool stops_game() const { return kind_ == Kind::stop; }
  // What the failure came from, or null; see ErrorOrigin.
  const ErrorOrigin* origin() const { return origin_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorOrigin> origin_;
  Kind kind_;
};

// Thrown out of run_search and play_game when an evaluation or the stop
// check returned an error of kind `stop`; carries it unchanged.
class GameStopped : public std::exception {
 public:
  explicit GameStopped(EvalError error) : error_(std::move(error)) {}
  const EvalError& error() const { return error_; }
  const char* what() const noexcept override { return error_.debug_text().c_str(); }

 private:
  EvalError error_;
};

}  // namespace self_play
