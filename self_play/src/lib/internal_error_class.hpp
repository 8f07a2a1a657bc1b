#pragma once
// The Python side of internal errors: the exception class Python sees when a
// broken invariant stops a call, and the one place that turns a C++ failure
// escaping from any layer into a Python exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace self_play {

// The class tarnex_self_play.InternalError, derived directly from
// BaseException and created once per process on first use; borrowed.
// Needs the interpreter lock. Returns nullptr with a Python exception set if
// the class cannot be created.
PyObject* internal_error_class();

// Sets the internal-error exception whose single argument is `message`
// (UTF-8; invalid bytes are replaced). Needs the interpreter lock.
void raise_internal_error(std::string_view message);

// Call only inside a catch block, never for a foreign exception such as
// the forced unwind of a thread (std::current_exception() is empty then:
// rethrow it). Turns the exception being handled into the Python exception:
// GameStopped raises the exception it carries again; std::bad_alloc becomes
// MemoryError; tarnex::InternalError,
// any other std::exception and anything else become the internal-error class.
// Needs the interpreter lock. Always returns nullptr, for `return` in an
// entry function.
PyObject* set_python_error_from_current_exception() noexcept;

}  // namespace self_play
