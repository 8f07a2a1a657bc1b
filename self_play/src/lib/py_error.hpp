#pragma once
// Python exceptions as the search's evaluation errors, and back: an error
// made here owns the exception (class, value, traceback) in its origin, so
// that the boundary can raise exactly that exception again.
#include "self_play/src/lib/py_ref.hpp"
#include "self_play/src/simulation/eval_error.hpp"

namespace self_play {

// Takes over the Python exception currently set, leaving none set, as an
// evaluation error whose debug text is one line: the exception's class, the
// representation of its value and its traceback ("File ..., line ..., in
// ..." entries, outermost first). An exception that does not derive from
// Exception (KeyboardInterrupt, SystemExit, ...) makes an error of kind
// `stop`, any other one of kind `failure`; `always_stop` makes every
// exception one of kind `stop`.
// Precondition: an exception is set; the interpreter lock is held.
EvalError fetch_eval_error(bool always_stop = false);

// Sets the Python exception that `error` was made from by fetch_eval_error
// and returns true; false (nothing set) for an error made elsewhere.
// Needs the interpreter lock.
bool restore_python_error(const EvalError& error);

}  // namespace self_play
