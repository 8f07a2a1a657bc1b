#pragma once
// Reading the search configuration from the `config` argument.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <variant>

#include "self_play/src/simulation/config.hpp"
#include "self_play/src/lib/py_ref.hpp"

namespace self_play {

// Reads the six fields of Config from `obj` by attribute access, in
// declaration order, stopping at the first failure. Returns the record, or
// the exception instance of the first field that failed (the lookup's own,
// or a TypeError "failed to extract field Config.<name>" caused by the
// conversion's); no Python exception is left set. Needs the interpreter lock.
std::variant<Config, PyRef> read_config(PyObject* obj);

// Narrows a double to the nearest float; magnitudes beyond the float range
// become infinities, NaN stays NaN.
float narrow_to_float(double value);

}  // namespace self_play
