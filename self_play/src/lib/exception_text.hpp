#pragma once
// Describing a Python exception as plain text, for internal-error messages.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace self_play {

// "<class>: <text>" on the first line (the class qualified by its module
// unless it is a built-in), then, when it has a traceback, a cause or a
// context, the exception as the interpreter prints it with all of these. Parts that cannot be
// produced are left out or described as such; no Python exception is left
// set. Precondition: none is set on entry. Needs the interpreter lock.
std::string describe_exception(PyObject* exception);

}  // namespace self_play
