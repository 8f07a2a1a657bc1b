#pragma once
// The expected failure of an evaluation: it owns the Python exception that
// was raised while talking to the queue, the pipe or the reply, and renders
// it as one line of debug text (class, value representation, traceback).
#include <string>

#include "py_ref.hpp"

namespace self_play {

class EvalError {
 public:
  // Takes over the Python exception currently set, leaving none set.
  // Precondition: an exception is set; the interpreter lock is held.
  static EvalError fetch_python_error();
  // A failure that did not come from Python, described by `message`.
  explicit EvalError(std::string message) : message_(std::move(message)) {}

  EvalError(EvalError&&) noexcept = default;
  EvalError& operator=(EvalError&&) noexcept = default;

  // One line: the exception's class, the representation of its value and its
  // traceback ("File ..., line ..., in ..." entries, outermost first), or the
  // message of a non-Python failure. Needs the interpreter lock; never leaves
  // a Python exception set.
  std::string debug_text() const;

  // The owned exception (borrowed pointers, null for a non-Python failure).
  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  PyObject* traceback() const { return traceback_.get(); }

 private:
  EvalError() = default;
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
  std::string message_;
};

}  // namespace self_play
